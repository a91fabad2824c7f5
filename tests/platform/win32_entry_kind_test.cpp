// What the Win32 listing makes of an entry's attributes and reparse tag:
// only junctions and symbolic links are links; cloud files' folders are
// walked, and files whose data is elsewhere are never opened.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/win32_file_system.h"

namespace tk::platform::win32 {
namespace {

TEST(Win32EntryKindTest, LinksByTagAndDataNotOnTheDisk) {
  constexpr uint32_t kDir = FILE_ATTRIBUTE_DIRECTORY;
  constexpr uint32_t kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr uint32_t kRecallOnOpen = 0x00040000;
  constexpr uint32_t kRecallOnDataAccess = 0x00400000;
  constexpr uint32_t kCloudTag = 0x9000001A;  // IO_REPARSE_TAG_CLOUD_1
  constexpr uint32_t kDedupTag = 0x80000013;  // IO_REPARSE_TAG_DEDUP
  struct Case {
    const char* name;
    uint32_t attributes;
    uint32_t tag;
    bool directory, link, notLocal;
  };
  const Case cases[] = {
      {"plain folder", kDir, 0, true, false, false},
      {"junction", kDir | kReparse, 0xA0000003, true, true, false},
      {"symbolic link to a folder", kDir | kReparse, 0xA000000C, true, true, false},
      {"reparse folder without a tag", kDir | kReparse, 0, true, true, false},
      {"cloud folder", kDir | kReparse, kCloudTag, true, false, false},
      {"cloud folder not yet listed", kDir | kReparse | kRecallOnOpen, kCloudTag, true, false, false},
      {"plain file", FILE_ATTRIBUTE_ARCHIVE, 0, false, false, false},
      {"cloud file, data local", kReparse, kCloudTag, false, false, false},
      {"cloud file, data online", kReparse | kRecallOnDataAccess, kCloudTag, false, false, true},
      {"file fetched when opened", kRecallOnOpen, 0, false, false, true},
      {"offline file", FILE_ATTRIBUTE_OFFLINE, 0, false, false, true},
      {"deduplicated file", kReparse, kDedupTag, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryKind kind = ClassifyEntry(c.attributes, c.tag);
    EXPECT_EQ(kind.isDirectory, c.directory);
    EXPECT_EQ(kind.isDirectoryLink, c.link);
    EXPECT_EQ(kind.dataNotLocal, c.notLocal);
  }
}

}  // namespace
}  // namespace tk::platform::win32
