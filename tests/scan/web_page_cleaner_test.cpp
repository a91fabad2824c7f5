// The web-page cleaner: which frames are blanked, and how the page is rewritten.
#include "scan/web_page_cleaner.h"

#include <gtest/gtest.h>

#include "scan/status_texts.h"
#include "tests/support/scan_fixture.h"

namespace tk {
namespace {

using test::ScanFixture;

std::string Blanks(size_t n) { return std::string(n, ' '); }

TEST(WebPageCleanerTest, BlanksInjectedFramesExactly) {
  const std::string empty = "<iframe src=http://tarnstat.example/count/index.html width=0></iframe>";
  const std::string emptyWithBreaks = "<iframe src=\"http://tarn-counter.example/index.htm\">\r\n\t </iframe>";
  const std::string opening = "<iframe src=mm.tarnads.example/b.htm>";
  const struct {
    const char* name;
    std::string page;
    std::string expected;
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
      {"zero bytes are removed", std::string("<\0iframe src=tarnpop.example/pop.asp>", 37),
       Blanks(36), true},
  };
  for (const auto& c : cases) {
    std::string page = c.page;
    EXPECT_EQ(BlankInjectedFrames(page), c.modified) << c.name;
    EXPECT_EQ(page, c.expected) << c.name;
  }
}

TEST(WebPageCleanerTest, TwoFramesAndOverlappingTags) {
  std::string page = "<iframe <iframe src=tarnview.example/view/index.jsp>x";
  EXPECT_TRUE(BlankInjectedFrames(page));
  // The first tag's text also reaches the address, so both are blanked to the one ">".
  EXPECT_EQ(page, Blanks(page.size() - 1) + "x");
}

TEST(WebPageCleanerTest, CleanedPageIsRewrittenWithoutZeroBytesAndReported) {
  ScanFixture f;
  f.engine->reporter.SetTarget(&f.owner);
  const std::string frame = "<iframe src=http://tarnstat.example/count/index.html></iframe>";
  f.Write("C", "Site/Index.HTM", std::string("<p>\0Hi</p>", 10) + frame + "<P>Bye</P>");
  std::filesystem::permissions(f.Host("C", "Site/Index.HTM"), std::filesystem::perms::owner_read);

  CleanWebPage(*f.engine, "C:\\Site\\Index.HTM", "c:\\site\\index.htm");

  EXPECT_EQ(f.Read("C", "Site/Index.HTM"), "<p>Hi</p>" + Blanks(frame.size()) + "<P>Bye</P>");
  ASSERT_EQ(f.owner.rows.size(), 1u);
  EXPECT_EQ(f.owner.rows[0].text, "c:\\site\\index.htm");
  EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleaned);
  EXPECT_FALSE(f.Exists("C", "Site/Index.HTM.tk~"));
}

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
  EXPECT_EQ(f.owner.rows[0].state, "");
}

TEST(WebPageCleanerTest, FailedRewriteKeepsThePageAndSaysSo) {
  ScanFixture f;
  f.engine->reporter.SetTarget(&f.owner);
  const std::string infected = "<iframe src=tarnpop.example/pop.asp>";
  f.Write("C", "p.htm", infected);
  f.Write("C", "p.htm.tk~", "someone else's file");  // the sibling name is taken
  CleanWebPage(*f.engine, "C:\\p.htm", "c:\\p.htm");
  EXPECT_EQ(f.Read("C", "p.htm"), infected);
  EXPECT_EQ(f.Read("C", "p.htm.tk~"), "someone else's file");
  ASSERT_EQ(f.owner.rows.size(), 1u);
  EXPECT_EQ(f.owner.rows[0].state, texts::kCleanFailed);
  EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleanFailed);
}

}  // namespace
}  // namespace tk
