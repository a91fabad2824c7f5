// The list file: what a run reads from it and writes back.
#include "scan/list_file.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/text_codec.h"
#include "scan/sample_records.h"
#include "tests/support/test_platform.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

struct ListFileFixture {
  test::TempTree tree;
  std::unique_ptr<platform::FileSystem> filesOwner =
      test::NewHostFileSystem({}, tree.Folder("tmp").string(), tree.Folder("state").string());
  platform::FileSystem& files = *filesOwner;
  ScanEngine engine{platform::Services{&files}};
  std::string ListPath() const { return (tree.root() / "state" / "~QNTNLST.TXT").string(); }
};

TEST(ListFileTest, ReadsTrimmedPiecesAndWritesThemBack) {
  ListFileFixture f;
  const std::string longLine(1100, 'x');
  f.tree.Write("state/~QNTNLST.TXT", "  C:\\a.exe \t\r\n\r\n" + longLine + "\nC:\\b.exe\r\n\x1A" "C:\\after-end.exe\n");
  ReadListFile(f.engine);
  const DetectionList expected = {"C:\\a.exe", "", std::string(510, 'x'), std::string(510, 'x'),
                                  std::string(80, 'x'), "C:\\b.exe"};
  EXPECT_EQ(f.engine.reporter.detections(), expected);

  f.engine.reporter.detections().push_back("C:\\new.exe");
  WriteListFile(f.engine);
  auto text = f.tree.Read("state/~QNTNLST.TXT");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "C:\\a.exe\r\n\r\n" + std::string(510, 'x') + "\r\n" + std::string(510, 'x') + "\r\n" +
                       std::string(80, 'x') + "\r\nC:\\b.exe\r\nC:\\new.exe\r\n");
  EXPECT_FALSE(f.tree.Exists("state/~QNTNLST.TXT.tk~"));
}

TEST(ListFileTest, TheListAndTheSamplesFoundLiveInTheStateFolderNotTheTemporaryOne) {
  ListFileFixture f;
  f.tree.Write("tmp/~QNTNLST.TXT", "C:\\left-in-temp.exe\r\n");
  f.engine.reporter.detections().push_back("C:\\w.exe");
  f.engine.foundSamples = {{"C:\\w.exe", {0x4400, 0x1234ABCD}}};
  WriteListFile(f.engine);
  EXPECT_EQ(f.tree.Read("state/~QNTNLST.TXT"), "C:\\w.exe\r\n");
  EXPECT_EQ(f.tree.Read("state/~QNTNSUM.TXT"), "17408 1234abcd C:\\w.exe\n");
  EXPECT_EQ(f.tree.Read("tmp/~QNTNLST.TXT"), "C:\\left-in-temp.exe\r\n");

  // The next program start reads both back.
  ScanEngine next{platform::Services{&f.files}};
  ReadListFile(next);
  EXPECT_EQ(next.reporter.detections(), DetectionList{"C:\\w.exe"});
  EXPECT_EQ(next.rememberedSamples, f.engine.foundSamples);
}

TEST(ListFileTest, NothingIsWrittenForAnEmptyListOrOverAnOversizedFile) {
  ListFileFixture f;
  ReadListFile(f.engine);
  WriteListFile(f.engine);
  EXPECT_FALSE(f.tree.Exists("state/~QNTNLST.TXT"));

  // An oversized file is never rewritten.
  f.tree.Write("state/~QNTNLST.TXT", "C:\\old.exe\n");
  std::filesystem::resize_file(f.ListPath(), kMaxListFileSize + 1);
  f.engine.reporter.detections().push_back("C:\\new.exe");
  WriteListFile(f.engine);
  EXPECT_EQ(std::filesystem::file_size(f.ListPath()), kMaxListFileSize + 1);

  // At exactly the limit it is rewritten.
  std::filesystem::resize_file(f.ListPath(), kMaxListFileSize);
  WriteListFile(f.engine);
  EXPECT_LT(std::filesystem::file_size(f.ListPath()), kMaxListFileSize);
}

// A single-byte code page that spells U+0000 to U+00FF (Latin-1), standing in
// for the system's own.
class Latin1Codec final : public platform::TextCodec {
 public:
  size_t AnsiToUtf16(std::span<const uint8_t>, std::span<char16_t>) override { return 0; }
  std::string PathFromSystemCodePage(std::string_view text) override {
    std::string out;
    for (char c : text) {
      const auto byte = static_cast<uint8_t>(c);
      if (byte < 0x80) {
        out += c;
      } else {
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
      }
    }
    return out;
  }
  std::optional<std::string> PathToSystemCodePage(std::string_view path) override {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
      const auto byte = static_cast<uint8_t>(path[i]);
      if (byte < 0x80) {
        out += path[i];
      } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < path.size()) {
        out += static_cast<char>(((byte & 0x03) << 6) | (static_cast<uint8_t>(path[++i]) & 0x3F));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }
};

const std::string kCafe = "C:\\caf\xC3\xA9\\w.exe";             // café: the code page spells it
const std::string kChinese = "C:\\\xE6\xB5\x8B\xE8\xAF\x95\\w.exe";  // 测试: it does not
const std::string kKorean = "C:\\\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\\w.exe";  // 한국어

TEST(ListFileTest, PathsTheCodePageCannotSpellAreKeptInUtf8AndOlderFilesStillLoad) {
  ListFileFixture f;
  Latin1Codec codec;
  f.engine.services.text = &codec;
  // A file an earlier version wrote: its paths are in the code page.
  const std::string old = "C:\\caf\xE9\\w.exe\r\n";
  f.tree.Write("state/~QNTNLST.TXT", old);
  ReadListFile(f.engine);
  EXPECT_EQ(f.engine.reporter.detections(), DetectionList{kCafe});
  // While the code page spells every path, the file keeps its form.
  WriteListFile(f.engine);
  EXPECT_EQ(f.tree.Read("state/~QNTNLST.TXT"), old);

  // A path it cannot spell turns the whole file to UTF-8 after the mark.
  f.engine.reporter.detections().push_back(kChinese);
  WriteListFile(f.engine);
  EXPECT_EQ(f.tree.Read("state/~QNTNLST.TXT"), "\xEF\xBB\xBF" + kCafe + "\r\n" + kChinese + "\r\n");

  // A long line of such characters is cut between characters, never inside one.
  ScanEngine next{platform::Services{&f.files}};
  next.services.text = &codec;
  f.tree.Write("state/~QNTNLST.TXT", "\xEF\xBB\xBF" + kCafe + "\r\n" + kKorean + "\r\n");
  ReadListFile(next);
  EXPECT_EQ(next.reporter.detections(), (DetectionList{kCafe, kKorean}));
  std::string longKorean;
  for (int i = 0; i < 200; ++i) longKorean += "\xED\x95\x9C";
  f.tree.Write("state/~QNTNLST.TXT", "\xEF\xBB\xBF" + longKorean + longKorean + longKorean + "\r\n");
  ScanEngine third{platform::Services{&f.files}};
  ReadListFile(third);
  std::string first;
  for (size_t i = 0; i < kListLinePiece; ++i) first += "\xED\x95\x9C";
  EXPECT_EQ(third.reporter.detections(), (DetectionList{first, longKorean.substr(0, (600 - kListLinePiece) * 3)}));
}

TEST(ListFileTest, TheSamplesFileTurnsToUtf8ForAPathTheCodePageCannotSpell) {
  ListFileFixture f;
  Latin1Codec codec;
  const std::string old = "17408 1234abcd C:\\caf\xE9\\w.exe\n";
  f.tree.Write("state/~QNTNSUM.TXT", old);
  const SampleRecord cafe{kCafe, {0x4400, 0x1234ABCD}};
  EXPECT_EQ(ReadSampleRecords(f.files, &codec), std::vector<SampleRecord>{cafe});
  // Paths it spells are added in the code page.
  ASSERT_TRUE(AppendSampleRecords(f.files, std::vector<SampleRecord>{cafe}, &codec));
  EXPECT_EQ(f.tree.Read("state/~QNTNSUM.TXT"), old + old);
  // One it cannot spell: the file is rewritten in UTF-8 and keeps every record.
  const SampleRecord korean{kKorean, {100, 0xDEADBEEF}};
  ASSERT_TRUE(AppendSampleRecords(f.files, std::vector<SampleRecord>{korean}, &codec));
  const std::string utf8Line = "17408 1234abcd " + kCafe + "\n";
  EXPECT_EQ(f.tree.Read("state/~QNTNSUM.TXT"), "\xEF\xBB\xBF" + utf8Line + utf8Line + "100 deadbeef " + kKorean + "\n");
  EXPECT_FALSE(f.tree.Exists("state/~QNTNSUM.TXT.tk~"));
  EXPECT_EQ(ReadSampleRecords(f.files, &codec), (std::vector<SampleRecord>{cafe, cafe, korean}));
  // A new file for such a path starts in UTF-8.
  std::filesystem::remove(f.tree.root() / "state" / "~QNTNSUM.TXT");
  ASSERT_TRUE(AppendSampleRecords(f.files, std::vector<SampleRecord>{korean}, &codec));
  EXPECT_EQ(ReadSampleRecords(f.files, &codec), std::vector<SampleRecord>{korean});
  EXPECT_EQ(f.tree.Read("state/~QNTNSUM.TXT")->substr(0, 3), "\xEF\xBB\xBF");
}

}  // namespace
}  // namespace tk
