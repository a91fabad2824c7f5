// Tests of locating the compressed data from the stub's first instructions.
#include "unpack/upx/upx_stub.h"

#include <gtest/gtest.h>

#include "tests/support/upx_fixture.h"
#include "unpack/upx/upx_pipeline.h"

namespace tk::upx {
namespace {

using test::UpxSource;

// Each case packs the same payload with a stub that gives the compressed data's location in one
// form. It then checks that the pipeline read that location and the destination the fixture
// recorded, and that the payload landed there.
TEST(UpxStubTest, LocatesTheDataInEitherSourceForm) {
  struct Case {
    const char* name;
    UpxSource source;
    bool unpacks;
  };
  // Only the kNone case is expected to fail. The two-form case and the case with the pop sequence
  // ahead of the call still unpack.
  const Case cases[] = {
      {"absolute addresses", UpxSource::kAbsolute, true},
      {"call and pop", UpxSource::kCallPop, true},
      {"the pop sequence is searched from the start of the window", UpxSource::kPopBeforeCall, true},
      {"with both forms present the absolute one wins", UpxSource::kBoth, true},
      {"neither form", UpxSource::kNone, false},
  };
  // One payload serves every case, so each EqualsAt check compares the destination against the
  // same bytes.
  const auto payload = test::CodeLikeBytes(5000, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::UpxFixtureOptions options;
    options.source = c.source;
    options.payload = payload;
    options.patchOffset = 0x2800;  // past the payload, inside UPX0
    // The fixture asks the stub to patch this value at payload offset 0x2800; the last check reads
    // it back at destination + 0x2800.
    options.patchValue = 0xBEEF;
    const auto fixture = test::BuildUpxFixture(options);
    const auto unpacked = UnpackUpxImage(ByteView(fixture.file));
    // A failing case must report kNoSourceForm rather than a later error. The continue skips the
    // checks that dereference the result.
    if (!c.unpacks) {
      ASSERT_FALSE(unpacked);
      EXPECT_EQ(unpacked.error().code, UpxError::kNoSourceForm);
      continue;
    }
    // The error code is streamed so that a failing case shows which step refused the file.
    ASSERT_TRUE(unpacked) << static_cast<int>(unpacked.error().code);
    EXPECT_EQ(unpacked->stub.source, fixture.streamRva);
    EXPECT_EQ(unpacked->stub.destination, fixture.destinationRva);
    EXPECT_TRUE(unpacked->context.ImageView().EqualsAt(fixture.destinationRva, payload));
    // Only the two call-and-pop forms are expected to apply the patch. For kAbsolute and kBoth,
    // the word at destination + 0x2800 stays zero.
    const bool patched = c.source == UpxSource::kCallPop || c.source == UpxSource::kPopBeforeCall;
    EXPECT_EQ(unpacked->context.ImageView().U16At(fixture.destinationRva + 0x2800), patched ? 0xBEEF : 0);
  }
}

// A call-and-pop stub whose patch offset 0x10000000 lies far outside the image is refused as
// having no usable source form.
TEST(UpxStubTest, PatchOutsideTheImageFails) {
  test::UpxFixtureOptions options;
  options.source = UpxSource::kCallPop;
  options.payload = test::CodeLikeBytes(100, 5);
  options.patchOffset = 0x10000000;
  const auto unpacked = UnpackUpxImage(ByteView(test::BuildUpxFixture(options).file));
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().code, UpxError::kNoSourceForm);
}

// Without a section after the stub's, the stub sits in the image's last page
// and its 4096-byte window reaches past the image; the window is cut at the
// image's end instead of refusing the file.
TEST(UpxStubTest, StubInTheLastPageOfTheImageIsRead) {
  const auto payload = test::CodeLikeBytes(3000, 6);
  // With trailing 0 no section follows the stub; with 0x800 one does, which moves imageSize beyond
  // stubRva + kStubWindowSize.
  for (const uint32_t trailing : {0u, 0x800u}) {
    SCOPED_TRACE(trailing == 0 ? "no section after the stub" : "a section after the stub");
    test::UpxFixtureOptions options;
    options.payload = payload;
    options.trailingSectionSize = trailing;
    const auto fixture = test::BuildUpxFixture(options);
    // This guards the premise of the test: the window overruns the image exactly when there is no
    // trailing section. Without it, a fixture change could let the first run pass without
    // exercising the cut window.
    ASSERT_EQ(fixture.stubRva + kStubWindowSize > fixture.imageSize, trailing == 0);
    const auto unpacked = UnpackUpxImage(ByteView(fixture.file));
    ASSERT_TRUE(unpacked);
    EXPECT_TRUE(unpacked->context.ImageView().EqualsAt(fixture.destinationRva, payload));
  }
}

}  // namespace
}  // namespace tk::upx
