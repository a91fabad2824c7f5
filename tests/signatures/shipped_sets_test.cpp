// The sets built into the program: they load, their test markers are found
// by the right pass only, and they find nothing in ordinary programs or in
// the program itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "tests/support/test_platform.h"
#include "scan/scan_context.h"
#include "signatures/load_signatures.h"
#include "signatures/scramble.h"
#include "infect/pe_resources.h"
#include "tests/support/fsg_builder.h"
#include "tests/support/infect_fixtures.h"
#include "tests/support/pe_builder.h"
#include "tests/support/signature_sets.h"
#include "tests/support/test_marker.h"

namespace tk {
namespace {

using Bytes = std::vector<uint8_t>;

// The text and a line end behind it.
Bytes Line(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back('\n');
  return bytes;
}

int Match(SignatureMatcher* matcher, const Bytes& bytes) {
  return MatchSignatures(matcher, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The two passes of the scan: B over the bytes, then A over them flipped.
struct Passes {
  int b;
  int a;
};
Passes MatchBoth(const LoadedSignatures& s, const Bytes& bytes) {
  return {Match(s.matcherB.get(), bytes), Match(s.matcherA.get(), test::FlipTopBits(bytes))};
}

TEST(ShippedSetsTest, LoadAndAttach) {
  LoadedSignatures s = test::LoadShippedSignatures();
  ASSERT_TRUE(s.complete());
  ScanContext context;
  context.UseSignatures(s);
  EXPECT_TRUE(context.HasMatchers());
  EXPECT_EQ(context.signatureSetA, s.signatureSetA.get());
  EXPECT_EQ(context.matcherB, s.matcherB.get());
}

TEST(ShippedSetsTest, TestMarkersAreFoundByTheirOwnPass) {
  LoadedSignatures s = test::LoadShippedSignatures();
  ASSERT_TRUE(s.complete());
  const Bytes fileB = test::SetBTestFile();
  const Bytes fileA = test::SetATestFile();
  const std::string markerB = test::SetBMarkerText();
  const std::string markerA = test::SetAMarkerText();

  const Passes b = MatchBoth(s, fileB);
  EXPECT_EQ(b.b, 1);
  const Passes a = MatchBoth(s, fileA);
  EXPECT_EQ(a.b, 0);  // only the flipped pass finds set A's marker
  EXPECT_EQ(a.a, 1);
  // Set A's marker in clear is nothing; set B's marker flipped is nothing.
  EXPECT_EQ(MatchBoth(s, Line(markerA)).a, 0);
  EXPECT_EQ(MatchBoth(s, test::FlipTopBits(fileB)).b, 0);
  // A marker that ends the file has no byte after it.
  EXPECT_EQ(Match(s.matcherB.get(), Bytes(markerB.begin(), markerB.end())), 0);
  // The marker is case-sensitive.
  std::string lower = markerB;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Match(s.matcherB.get(), Line(lower)), 0);
}

TEST(ShippedSetsTest, LoadStopsAtTheFirstBadResource) {
  const uint32_t key = ShippedSignatureKey();
  const ByteView goodA = *ShippedSignatureResource(130);
  Bytes badB(ShippedSignatureResource(131)->begin(), ShippedSignatureResource(131)->end());
  badB[200 % badB.size()] ^= 0x01;
  std::vector<int> asked;
  auto lookup = [&](int id) -> std::optional<ByteView> {
    asked.push_back(id);
    if (id == 130) return goodA;
    return ByteView(badB.data(), badB.size());
  };
  auto codec = test::NewHostTextCodec();
  LoadedSignatures s;
  EXPECT_FALSE(LoadSignatures(s, lookup, key, codec.get()));
  EXPECT_NE(s.signatureSetA, nullptr);
  EXPECT_NE(s.matcherA, nullptr);
  EXPECT_EQ(s.matcherB, nullptr);

  // A missing first resource: the second is not read.
  asked.clear();
  LoadedSignatures none;
  EXPECT_FALSE(LoadSignatures(none, [&](int id) -> std::optional<ByteView> {
    asked.push_back(id);
    return std::nullopt;
  }, key, codec.get()));
  EXPECT_EQ(asked, std::vector<int>{130});
  // Another key: nothing loads.
  LoadedSignatures wrongKey;
  EXPECT_FALSE(LoadSignatures(wrongKey, lookup, key ^ 0x01010101u, codec.get()));
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) bytes.clear();
  return bytes;
}

// The program and the tests carry no marker in clear, or a scan would find
// the program itself.
TEST(ShippedSetsTest, ProgramBinariesAreClean) {
  LoadedSignatures s = test::LoadShippedSignatures();
  ASSERT_TRUE(s.complete());
  for (const std::string& path : {std::string(TK_CLI_BINARY), test::OwnProgramPath()}) {
    const Bytes bytes = ReadFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    const Passes p = MatchBoth(s, bytes);
    EXPECT_EQ(p.b, 0) << path;
    EXPECT_EQ(p.a, 0) << path;
  }
}

// Ordinary programs, a fixed corpus: files the test builders make (plain
// programs, one with icon resources, packed ones) and, when the shared
// fixtures are there, the real programs among them, each named.
TEST(ShippedSetsTest, FindNothingInOrdinaryPrograms) {
  LoadedSignatures s = test::LoadShippedSignatures();
  ASSERT_TRUE(s.complete());
  std::vector<std::pair<std::string, Bytes>> corpus;
  for (uint32_t seed : {1u, 2u, 3u}) corpus.emplace_back("plain " + std::to_string(seed), test::PlainPe(0x4000 * seed, seed));
  test::ResourceBuilder icons;
  icons.Add(kResourceTypeGroupIcon, test::ResourceKey::Named(u"MAINICON"), test::MakeIconGroupDirectory({1}))
      .Add(kResourceTypeIcon, test::ResourceKey::Numbered(1), test::MakeIconBitmap(32, 64, 8));
  corpus.emplace_back("with icons", test::MakeModule(icons));
  for (int variant : {133, 200, 131}) {
    test::FsgPackSpec packing;
    packing.variant = variant;
    packing.program = test::MakeProgramBytes(0x3000, static_cast<uint32_t>(variant));
    packing.libraries = {{"KERNEL32.dll", 0x3000, {{"ExitProcess", 0}}}};
    corpus.emplace_back("fsg " + std::to_string(variant), test::BuildFsgPacked(packing).file);
  }
  const std::string shared = TK_SHARED_FIXTURES "/packed/";
  for (const char* name : {"fsg133-unpackme.exe", "upx-nrv2b-small.exe", "upx-filters/original.exe",
                           "upx-filters/nrv2b-filter11.exe", "upx-filters/nrv2b-filter14.exe",
                           "upx-filters/nrv2b-filter16.exe"}) {
    Bytes bytes = ReadFile(shared + name);
    if (bytes.empty()) {
      std::cerr << "shared fixture absent, left out of the corpus: " << shared << name << "\n";
      continue;
    }
    corpus.emplace_back(name, std::move(bytes));
  }
  for (const auto& [name, bytes] : corpus) {
    ASSERT_FALSE(bytes.empty()) << name;
    const Passes p = MatchBoth(s, bytes);
    EXPECT_EQ(p.b, 0) << name;
    EXPECT_EQ(p.a, 0) << name;
  }
}

}  // namespace
}  // namespace tk
