// The web-page cleaner: which frames are blanked, and how the page is rewritten.
#include "scan/web_page_cleaner.h"

#include <gtest/gtest.h>

#include "scan/status_texts.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/recording_owner.h"
#include "tests/support/scan_fixture.h"

namespace tk {
namespace {

using test::ScanFixture;

// Spaces of the same length as what they replace, so a cleaned page keeps its size and every byte
// after the frame keeps its offset.
std::string Blanks(size_t n) { return std::string(n, ' '); }

TEST(WebPageCleanerTest, BlanksInjectedFramesExactly) {
  const std::string empty = "<iframe src=http://tarnstat.example/count/index.html width=0></iframe>";
  const std::string emptyWithBreaks = "<iframe src=\"http://tarn-counter.example/index.htm\">\r\n\t </iframe>";
  const std::string opening = "<iframe src=mm.tarnads.example/b.htm>";
  // Each case runs BlankInjectedFrames on its own copy of `page` and checks both the returned flag
  // and the bytes left behind, so a case that changes nothing must also return false.
  const struct {
    const char* name;
    std::string page;
    std::string expected;
    // What BlankInjectedFrames must return: true only when at least one byte was blanked.
    bool modified;
  } cases[] = {
      {"empty element", "a" + empty + "b", "a" + Blanks(empty.size()) + "b", true},
      {"white space between the tags", emptyWithBreaks + "\n", Blanks(emptyWithBreaks.size()) + "\n", true},
      {"element with content loses its opening tag only", opening + "hi</iframe>",
       Blanks(opening.size()) + "hi</iframe>", true},
      {"upper-case tag and address", "<IFRAME SRC=HTTP://TARNPOP.EXAMPLE/POP.ASP></IFRAME>",
       Blanks(52), true},
      {"tab after the word is not a tag", "<iframe\tsrc=tarnpop.example/pop.asp></iframe>",
       "<iframe\tsrc=tarnpop.example/pop.asp></iframe>", false},
      {"address only in content of an element with content",
       "<iframe src=a.htm>x tarnpop.example/pop.asp</iframe>",
       "<iframe src=a.htm>x tarnpop.example/pop.asp</iframe>", false},
      {"address in the closing tag's text of an empty element",
       "<iframe src=a.htm> </iframe tarnpop.example/pop.asp>", "<iframe src=a.htm> </iframe tarnpop.example/pop.asp>",
       false},
      {"longer host name matched from inside", "<iframe src=http://tarnworm.example/index.html>",
       Blanks(47), true},
      {"unlisted address", "<iframe src=http://example.org/></iframe>", "<iframe src=http://example.org/></iframe>",
       false},
      {"no closing angle bracket", "<iframe src=tarnpop.example/pop.asp", "<iframe src=tarnpop.example/pop.asp",
       false},
      {"zero bytes stay", std::string("<\0iframe src=tarnpop.example/pop.asp>", 37),
       std::string(" \0", 2) + Blanks(35), true},
  };
  // The copy matters: `c.page` stays intact so a failure message can be tied to the case by its
  // name alone.
  for (const auto& c : cases) {
    std::string page = c.page;
    EXPECT_EQ(BlankInjectedFrames(page), c.modified) << c.name;
    EXPECT_EQ(page, c.expected) << c.name;
  }
}

// Two opening tags where the first has no ">" of its own: its text runs on through the second tag
// to the listed address, so both are matched and blanked, and only the trailing "x" survives.
TEST(WebPageCleanerTest, TwoFramesAndOverlappingTags) {
  std::string page = "<iframe <iframe src=tarnview.example/view/index.jsp>x";
  EXPECT_TRUE(BlankInjectedFrames(page));
  // The first tag's text also reaches the address, so both are blanked to the one ">".
  EXPECT_EQ(page, Blanks(page.size() - 1) + "x");
}

// Through the engine rather than the bare function: the file on disk is rewritten, and one row is
// reported for it.
TEST(WebPageCleanerTest, CleanedPageKeepsItsZeroBytesAndIsReported) {
  ScanFixture f;
  f.engine->reporter.SetTarget(&f.owner);
  const std::string frame = "<iframe src=http://tarnstat.example/count/index.html></iframe>";
  f.Write("C", "Site/Index.HTM", std::string("<p>\0Hi</p>", 10) + frame + "<P>Bye</P>");
  // The page is made read-only for its owner before cleaning; the expected rewrite shows the
  // cleaner still changes it, and the zero byte in the first paragraph comes through unchanged.
  std::filesystem::permissions(f.Host("C", "Site/Index.HTM"), std::filesystem::perms::owner_read);

  CleanWebPage(*f.engine, "C:\\Site\\Index.HTM", "c:\\site\\index.htm");

  EXPECT_EQ(f.Read("C", "Site/Index.HTM"), std::string("<p>\0Hi</p>", 10) + Blanks(frame.size()) + "<P>Bye</P>");
  ASSERT_EQ(f.owner.rows.size(), 1u);
  EXPECT_EQ(f.owner.rows[0].text, "c:\\site\\index.htm");  // the window's row: the lowered path
  EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleaned);
}

// A UTF-16 page must be blanked with UTF-16 spaces, two bytes each, in the page's own byte order,
// or the text after the frame would shift by a byte.
TEST(WebPageCleanerTest, Utf16PagesAreBlankedInTheirOwnEncoding) {
  auto utf16 = [](std::u16string_view text, bool little) {
    // The byte-order mark comes first: FF FE for little-endian, FE FF for big-endian; each code
    // unit is then split into its low and high byte in that order.
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t unit : text) {
      char low = static_cast<char>(unit & 0xFF);
      char high = static_cast<char>(unit >> 8);
      bytes += little ? std::string{low, high} : std::string{high, low};
    }
    return bytes;
  };
  // The title holds a character outside ASCII, so a frame whose text is not plain ASCII still
  // matches and its whole length in code units is blanked.
  const std::u16string frame = u"<iframe title=\u4E2D src=tarnpop.example/pop.asp></iframe>";
  for (bool little : {true, false}) {
    std::string page = utf16(u"<p>\u6587</p>" + frame + u"<p>end</p>", little);
    EXPECT_TRUE(BlankInjectedFrames(page));
    EXPECT_EQ(page, utf16(u"<p>\u6587</p>" + std::u16string(frame.size(), u' ') + u"<p>end</p>", little))
        << (little ? "UTF-16LE" : "UTF-16BE");
  }
}

// A page with no frame is left byte for byte, zero byte included; then, with a stop already
// requested, an infected page is found and reported but not rewritten.
TEST(WebPageCleanerTest, UntouchedPagesAndStopBeforeRewrite) {
  ScanFixture f;
  f.engine->reporter.SetTarget(&f.owner);
  const std::string clean = std::string("<p>\0no frames</p>", 17);
  f.Write("C", "clean.htm", clean);
  CleanWebPage(*f.engine, "C:\\clean.htm", "c:\\clean.htm");
  EXPECT_EQ(f.Read("C", "clean.htm"), clean);  // zero bytes kept: the page is not rewritten

  const std::string infected = "<iframe src=tarnpop.example/pop.asp>";
  f.Write("C", "infected.htm", infected);
  f.owner.context.stopRequested = true;
  CleanWebPage(*f.engine, "C:\\infected.htm", "c:\\infected.htm");
  EXPECT_EQ(f.Read("C", "infected.htm"), infected);  // shown, not removed
  ASSERT_EQ(f.owner.rows.size(), 1u);
  // The single row belongs to the infected page; its empty state shows that no cleaning outcome
  // was recorded for it.
  EXPECT_EQ(f.owner.rows[0].state, "");
}

// A file already sitting at the page's name plus "tk~" neither stops the cleaning nor is
// overwritten or removed by it.
TEST(WebPageCleanerTest, APlantedSiblingNeverBlocksCleaning) {
  ScanFixture f;
  f.engine->reporter.SetTarget(&f.owner);
  const std::string infected = "<iframe src=tarnpop.example/pop.asp>";
  f.Write("C", "p.htm", infected);
  f.Write("C", "p.htm.tk~", "someone else's file");
  CleanWebPage(*f.engine, "C:\\p.htm", "c:\\p.htm");
  EXPECT_EQ(f.Read("C", "p.htm"), Blanks(infected.size()));
  EXPECT_EQ(f.Read("C", "p.htm.tk~"), "someone else's file");
  ASSERT_EQ(f.owner.rows.size(), 1u);
  EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleaned);
}

// The real file services, except that one write (counted from 1) writes
// nothing, as a disk that fails would.
class FailingWriteFileSystem final : public test::ForwardingFileSystem {
 public:
  // Every file opened through this system shares one write counter, so `failingWrite` counts
  // writes across all of them, not per file.
  FailingWriteFileSystem(platform::FileSystem& real, int failingWrite)
      : ForwardingFileSystem(real), failingWrite_(failingWrite) {}

  class FailingFile final : public test::ForwardingFile {
   public:
    FailingFile(std::unique_ptr<platform::File> real, FailingWriteFileSystem& owner)
        : ForwardingFile(std::move(real)), owner_(owner) {}
    size_t Write(std::span<const uint8_t> bytes) override {
      // The counter is bumped before the comparison, so the first write is number 1; the failing
      // write returns 0 without reaching the real file.
      return ++owner_.writes_ == owner_.failingWrite_ ? 0 : real().Write(bytes);
    }

   private:
    FailingWriteFileSystem& owner_;
  };

  std::unique_ptr<platform::File> Open(std::string_view path, platform::OpenMode mode) override {
    auto file = real().Open(path, mode);
    if (!file) return file;
    return std::make_unique<FailingFile>(std::move(file), *this);
  }

 private:
  int failingWrite_;
  int writes_ = 0;
};

TEST(WebPageCleanerTest, AFailedWriteLeavesTheWholePageAndSaysSo) {
  ScanFixture f;
  const std::string page =
      "<iframe src=tarnpop.example/pop.asp>a<b>text</b><iframe src=mm.tarnads.example/b.htm></iframe>z";
  for (int failing : {1, 2}) {  // the first frame's write, then the second's after the first was written
    f.Write("C", "p.htm", page);
    // A fresh file system per round restarts the counter, and the page is written again first, so
    // the second round starts from the same original bytes.
    FailingWriteFileSystem files(*f.files, failing);
    // The engine is built over the failing file system rather than the fixture's, so every file
    // the cleaner opens goes through the counted writes.
    ScanEngine engine(platform::Services{&files});
    test::RecordingOwner owner;
    engine.reporter.SetTarget(&owner);
    CleanWebPage(engine, "C:\\p.htm", "c:\\p.htm");
    EXPECT_EQ(f.Read("C", "p.htm"), page) << "write " << failing;
    ASSERT_EQ(owner.rows.size(), 1u);
    EXPECT_EQ(owner.rows[0].outcome, ReportCode::kCleanFailed);
  }
}

// A page of `size` bytes made up as it is read: spaces, with one injected
// frame at its end. Nothing is stored; reads and patches are recorded.
class EndlessPageFileSystem final : public platform::FileSystem {
 public:
  // 45 bytes, placed at the very end of the made-up page.
  static constexpr std::string_view kFrame = "<iframe src=tarnpop.example/pop.asp></iframe>";
  explicit EndlessPageFileSystem(uint64_t size) : size_(size) {}

  class PageFile final : public platform::File {
   public:
    explicit PageFile(EndlessPageFileSystem& owner) : owner_(owner) {}
    std::optional<uint64_t> Length() override { return owner_.size_; }
    // Bytes before `frameAt` are spaces and the last kFrame.size() bytes are the frame; for the 8
    // MiB page the frame starts at 8388608 - 45 = 8388563. A read is clipped to what is left, so
    // at the end it returns 0.
    size_t Read(std::span<uint8_t> out) override {
      owner_.largestRead = std::max(owner_.largestRead, out.size());
      const uint64_t frameAt = owner_.size_ - kFrame.size();
      size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), owner_.size_ - position_));
      for (size_t i = 0; i < n; ++i, ++position_) {
        out[i] = position_ < frameAt ? ' ' : static_cast<uint8_t>(kFrame[position_ - frameAt]);
      }
      return n;
    }
    // Nothing is stored: the write is only recorded at its offset and reported as written in full,
    // so a later read still sees the frame.
    size_t Write(std::span<const uint8_t> bytes) override {
      owner_.writes.emplace_back(position_, std::string(bytes.begin(), bytes.end()));
      position_ += bytes.size();
      return bytes.size();
    }
    // The position moves even past the end, but only offsets within the page report success.
    bool Seek(uint64_t offset) override {
      position_ = offset;
      return offset <= owner_.size_;
    }
    bool Truncate(uint64_t) override { return false; }
    bool Flush() override { return true; }

   private:
    EndlessPageFileSystem& owner_;
    uint64_t position_ = 0;
  };

  std::string TempFolder() override { return {}; }
  std::string StateFolder() override { return {}; }
  platform::DriveType DriveTypeOf(std::string_view) override { return platform::DriveType::kNoRootDir; }
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view) override { return nullptr; }
  // Whatever the path or mode, the same made-up page is opened.
  std::unique_ptr<platform::File> Open(std::string_view, platform::OpenMode) override {
    return std::make_unique<PageFile>(*this);
  }
  bool SetNormalAttributes(std::string_view, const platform::FileIdentity*) override { return true; }
  bool CopyMetadata(std::string_view, std::string_view, const platform::FileIdentity*) override { return false; }
  bool Remove(std::string_view, const platform::FileIdentity*) override { return false; }
  bool Copy(std::string_view, std::string_view, bool) override { return false; }
  bool Move(std::string_view, std::string_view) override { return false; }
  bool Replace(std::string_view, std::string_view, const platform::FileIdentity*) override { return false; }
  bool Exists(std::string_view) override { return true; }
  std::string DisplayPath(std::string_view path) override { return std::string(path); }

  // The largest buffer any Read was handed, the measure of how much the cleaner holds at once.
  size_t largestRead = 0;
  // Each write's starting offset and bytes, in the order they came.
  std::vector<std::pair<uint64_t, std::string>> writes;

 private:
  uint64_t size_;
};

// Built over the made-up page, so no 8 MiB file is ever stored and every read and write the
// cleaner makes is recorded.
TEST(WebPageCleanerTest, ALargePageIsCleanedInBoundedMemory) {
  // Whole-page copies of a page this size would be 3 x 8 MiB; the cleaner
  // reads it in pieces and writes only the frame.
  const uint64_t size = uint64_t{8} << 20;
  EndlessPageFileSystem files(size);
  ScanEngine engine(platform::Services{&files});
  test::RecordingOwner owner;
  engine.reporter.SetTarget(&owner);
  CleanWebPage(engine, "C:\\big.htm", "c:\\big.htm");
  // No single read may ask for more than 1 MiB, so the page cannot have been read whole.
  EXPECT_LE(files.largestRead, size_t{1} << 20);
  ASSERT_EQ(files.writes.size(), 1u);
  // Exactly one write, at 8388608 - 45: the frame alone is patched, not the whole page rewritten.
  EXPECT_EQ(files.writes[0].first, size - EndlessPageFileSystem::kFrame.size());
  EXPECT_EQ(files.writes[0].second, Blanks(EndlessPageFileSystem::kFrame.size()));
  ASSERT_EQ(owner.rows.size(), 1u);
  EXPECT_EQ(owner.rows[0].outcome, ReportCode::kCleaned);
}

}  // namespace
}  // namespace tk
