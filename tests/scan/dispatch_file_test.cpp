// Per-file dispatch: classification by path, marker and autorun cleanup.
#include "scan/dispatch_file.h"

#include <gtest/gtest.h>

#include <new>
#include <random>
#include <string>

#include "common/ascii_lower.h"

#include "tests/support/forwarding_file_system.h"
#include "tests/support/scan_fixture.h"

namespace tk {
namespace {

using test::ScanFixture;

TEST(DispatchFileTest, ClassifiesByLoweredPath) {
  const struct {
    const char* path;
    FileKind kind;
  } cases[] = {
      {"c:\\dir\\_desktop.ini", FileKind::kMarker},
      {"c:\\dir\\desktop_.ini", FileKind::kMarker},
      {"c:\\dir\\desktop.ini", FileKind::kOther},  // the folder settings file
      {"c:\\autorun.inf", FileKind::kAutorun},
      {"c:\\sub\\autorun.inf", FileKind::kOther},  // not in a drive root
      {"c:\\a.html.txt", FileKind::kWebPage},      // anywhere in the path
      {"c:\\page.html.exe", FileKind::kWebPage},   // pages are tested first
      {"c:\\x.aspx", FileKind::kWebPage},
      {"c:\\x.mspx", FileKind::kWebPage},
      {".htm", FileKind::kOther},                  // only after the first character
      {"c:\\tool.exe", FileKind::kExecutable},
      {"c:\\saver.scr", FileKind::kExecutable},
      {"c:\\a.exe\\readme.txt", FileKind::kExecutable},  // below a folder named .exe
      {".exe", FileKind::kExecutable},             // anywhere, even at the start
      {"c:\\notes.txt", FileKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyPath(c.path), c.kind) << c.path;
}

// A folder's classifier must give, name by name, what the whole lower-cased
// path gives: the names looked for may lie in the folder's path, straddle the
// separator before the name, or lie in the name.
TEST(DispatchFileTest, AFoldersClassifierAgreesWithTheWholePath) {
  const struct {
    const char* folder;
    const char* name;
    FileKind kind;
  } cases[] = {
      {"C:\\Dir\\", "_Desktop.INI", FileKind::kMarker},        // straddles the separator
      {"C:\\", "AUTORUN.inf", FileKind::kAutorun},             // ":\" from the folder
      {"C:\\Sub\\", "autorun.inf", FileKind::kOther},
      {"C:\\Site.HTML\\", "readme.txt", FileKind::kWebPage},   // from the folder alone
      {"C:\\a.exe\\", "b.htm", FileKind::kWebPage},            // the better of folder and name
      {"C:\\pages.htm\\", "_desktop.ini", FileKind::kMarker},
      {"C:\\x\\", ".htm", FileKind::kWebPage},                 // past the path's first character
      {"C:\\x\\", "tool.ExE.txt", FileKind::kExecutable},
      {"C:\\x\\", "notes", FileKind::kOther},
      {"C:\\\x81\\", "_desktop.ini", FileKind::kMarker},      // a trail-byte backslash
      {"C:\\\xB0\x5A.\\", "\x81.HTM", FileKind::kWebPage},
  };
  for (const auto& c : cases) {
    FolderClassifier folder(c.folder);
    EXPECT_EQ(folder.Classify(c.name), c.kind) << c.folder << c.name;
    std::string whole = std::string(c.folder) + c.name;
    LowerPathInPlace(whole);
    EXPECT_EQ(ClassifyPath(whole), c.kind) << whole;
  }

  // The same over random paths built from the characters the names are made
  // of, one classifier used for many names in turn.
  std::mt19937 random(7);
  const std::string alphabet = ".\\:_-htmlaspxjecrinfodkAUTHMLEXI\x81\xB0";
  auto text = [&](size_t most) {
    std::string made(random() % (most + 1), ' ');
    for (char& c : made) c = alphabet[random() % alphabet.size()];
    return made;
  };
  for (int round = 0; round < 400; ++round) {
    const std::string folder = (round % 3 == 0 ? std::string("C:\\") : "C:\\" + text(12) + "\\");
    FolderClassifier classifier(folder);
    for (int i = 0; i < 50; ++i) {
      const std::string name = text(16);
      std::string whole = folder + name;
      LowerPathInPlace(whole);
      ASSERT_EQ(classifier.Classify(name), ClassifyPath(whole)) << folder << name;
    }
  }
}

TEST(DispatchFileTest, MarkerFilesWithADateAreDeleted) {
  const struct {
    const char* content;
    bool deleted;
  } cases[] = {
      {"2007-03-12", true},
      {"2007/3/12", true},
      {"2009-", true},      // bytes 3 and 5 are not looked at
      {"2107-03-12", false},  // year beginning with 21
      {"20070312", false},    // fifth byte a digit
      {"2007", false},        // four bytes: the fifth is the zero fill
      {"", false},
      {"2007\r\n", false},    // text mode: the fifth byte is the line feed
      {"200\r\n-", true},     // CR LF reads as one byte, moving '-' to the fifth place
  };
  for (const auto& c : cases) {
    ScanFixture f;
    test::UseStandInMatchers(f.owner.context);
    f.engine->reporter.SetTarget(&f.owner);
    f.Write("C", "Dir/_Desktop.ini", c.content);
    f.Write("C", "Dir/desktop_.ini", c.content);
    DispatchFile(*f.engine, f.owner, "C:\\Dir\\_Desktop.ini");
    DispatchFile(*f.engine, f.owner, "C:\\Dir\\desktop_.ini");
    EXPECT_EQ(!f.Exists("C", "Dir/_Desktop.ini"), c.deleted) << c.content;
    EXPECT_EQ(!f.Exists("C", "Dir/desktop_.ini"), c.deleted) << c.content;
    // Each deleted file is a detection with its reason and outcome.
    ASSERT_EQ(f.owner.rows.size(), c.deleted ? 2u : 0u) << c.content;
    for (const auto& row : f.owner.rows) {
      EXPECT_EQ(row.reason, "marker-file");
      EXPECT_EQ(row.action, RemovalAction::kDelete);
      EXPECT_EQ(row.outcome, ReportCode::kCleaned);
    }
  }
}

TEST(DispatchFileTest, DriveRootAutorunFilesUpTo256BytesNamingOpenAreDeleted) {
  auto padded = [](std::string text, size_t size) {
    text.resize(size, ' ');
    return text;
  };
  const struct {
    std::string content;
    bool deleted;
  } cases[] = {
      {padded("[AutoRun]\r\nOPEN=x.exe\r\n", 256), true},
      {padded("[AutoRun]\r\nOPEN=x.exe\r\n", 257), false},
      {"[autorun]\r\nshell\\Open\\command=x.exe", true},
      {"[autorun]\r\nicon=x.ico", false},
      {std::string("[autorun]\0open=x", 16), false},  // the text ends at its first zero byte
  };
  for (const auto& c : cases) {
    ScanFixture f;
    test::UseStandInMatchers(f.owner.context);
    f.engine->reporter.SetTarget(&f.owner);
    f.Write("C", "AUTORUN.INF", c.content);
    f.Write("C", "sub/autorun.inf", c.content);
    DispatchFile(*f.engine, f.owner, "C:\\AUTORUN.INF");
    DispatchFile(*f.engine, f.owner, "C:\\sub\\autorun.inf");
    EXPECT_EQ(!f.Exists("C", "AUTORUN.INF"), c.deleted) << c.content.size();
    EXPECT_TRUE(f.Exists("C", "sub/autorun.inf"));
    ASSERT_EQ(f.owner.rows.size(), c.deleted ? 1u : 0u);
    if (c.deleted) {
      EXPECT_EQ(f.owner.rows[0].reason, "autorun-file");
    }
  }
}

TEST(DispatchFileTest, ReadOnlyMarkerIsDeletedAndStopSkipsTheFile) {
  ScanFixture f;
  test::UseStandInMatchers(f.owner.context);
  f.engine->reporter.SetTarget(&f.owner);
  f.Write("C", "_desktop.ini", "2008-01-01");
  std::filesystem::permissions(f.Host("C", "_desktop.ini"), std::filesystem::perms::owner_read);
  f.owner.context.stopRequested = true;
  DispatchFile(*f.engine, f.owner, "C:\\_desktop.ini");
  EXPECT_TRUE(f.Exists("C", "_desktop.ini"));  // its status report said stop
  f.owner.context.stopRequested = false;
  DispatchFile(*f.engine, f.owner, "C:\\_desktop.ini");
  EXPECT_FALSE(f.Exists("C", "_desktop.ini"));
}

TEST(DispatchFileTest, RowTextKeepsTheTrailBytesOfDoubleByteCharacters) {
  // 0x81 0x41 and 0xB0 0x5A are characters of code page 936 whose trail bytes
  // are the letters A and Z; only the ASCII letters around them are lowered.
#ifdef _WIN32
  GTEST_SKIP() << "the file name's bytes depend on the ANSI code page of the Windows host";
#endif
  ScanFixture f;
  test::UseStandInMatchers(f.owner.context);
  f.engine->reporter.SetTarget(&f.owner);
  f.Write("C", "\x81\x41\xB0\x5A/Index.HTM", "<iframe src=tarnpop.example/pop.asp>");
  DispatchFile(*f.engine, f.owner, "C:\\\x81\x41\xB0\x5A\\Index.HTM");
  ASSERT_EQ(f.owner.rows.size(), 1u);
  EXPECT_EQ(f.owner.rows[0].text, "c:\\\x81\x41\xB0\x5A\\index.htm");
  EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleaned);
}

// The real file services, except that opening one file fails for want of memory.
class OutOfMemoryFileSystem final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::unique_ptr<platform::File> Open(std::string_view path, platform::OpenMode mode) override {
    if (path.find("huge") != std::string_view::npos) throw std::bad_alloc();
    return real().Open(path, mode);
  }
};

TEST(DispatchFileTest, AnAllocationFailureEndsOnlyThatFilesWork) {
  ScanFixture f;
  OutOfMemoryFileSystem files(*f.files);
  ScanEngine engine(platform::Services{&files});
  test::UseStandInMatchers(f.owner.context);
  engine.reporter.SetTarget(&f.owner);
  const std::string page = "<iframe src=tarnpop.example/pop.asp>";
  f.Write("C", "huge.htm", page);
  f.Write("C", "next.htm", page);
  DispatchFile(engine, f.owner, "C:\\huge.htm");
  DispatchFile(engine, f.owner, "C:\\next.htm");
  EXPECT_EQ(f.Read("C", "huge.htm"), page);
  EXPECT_EQ(f.Read("C", "next.htm"), std::string(page.size(), ' '));
}

}  // namespace
}  // namespace tk
