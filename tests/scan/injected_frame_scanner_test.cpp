// The one-pass frame search against the search it replaces, whole and split.
#include "scan/injected_frame_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/ascii_lower.h"
#include "scan/web_page_cleaner.h"

namespace tk {
namespace {

// The search as first written: for each "<iframe " tag, find its ">", look
// for the closing tag after it, then for each address in between. Quadratic
// on hostile pages, but plainly right; it runs on pages without zero bytes.
std::vector<InjectedFrame> ReferenceFrames(std::string_view page) {
  const std::string match = AsciiLowerCopy(page);
  std::vector<InjectedFrame> blanked;
  auto isSpace = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
  for (size_t p = match.find("<iframe "); p != std::string::npos; p = match.find("<iframe ", p + 1)) {
    size_t gt = match.find('>', p);
    if (gt == std::string::npos) continue;
    size_t end = gt;
    size_t close = match.find("</iframe>", gt);
    if (close != std::string::npos) {
      bool onlySpace = true;
      for (size_t i = gt + 1; i < close; ++i) onlySpace = onlySpace && isSpace(match[i]);
      if (onlySpace) end = close + 8;
    }
    std::string_view text = std::string_view(match).substr(p, end - p);
    bool named = false;
    for (std::string_view address : kInjectedFrameAddresses) named = named || text.find(address) != text.npos;
    if (!named) continue;
    // Overlapping tags blank one joined range, as writing spaces twice would.
    if (!blanked.empty() && p <= blanked.back().last + 1) {
      blanked.back().last = std::max<uint64_t>(blanked.back().last, end);
    } else {
      blanked.push_back({p, end});
    }
  }
  return blanked;
}

std::vector<InjectedFrame> ScannedFrames(std::string_view page, size_t pieceSize) {
  std::vector<InjectedFrame> frames;
  auto keep = [&](InjectedFrame frame) {
    if (!frames.empty() && frame.first <= frames.back().last + 1) {
      frames.back().last = std::max(frames.back().last, frame.last);
    } else {
      frames.push_back(frame);
    }
  };
  InjectedFrameScanner scanner;
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(page.data()), page.size());
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    scanner.Feed(bytes.subspan(at, std::min(pieceSize, bytes.size() - at)), keep);
  }
  scanner.Finish(keep);
  return frames;
}

// Pages made of the pieces that decide the search: tags whole and cut, ">",
// white space, closing tags whole and cut, addresses whole and cut, text.
std::string RandomPage(std::mt19937& random) {
  static const std::vector<std::string> kPieces = {
      "<iframe ", "<IFRAME ", "<iframe", "<ifr", ">", " ", "\r\n", "\t", "</iframe>", "</IFRAME>", "</iframe",
      "</if", "<", "x", "src=", "tarnpop.example/pop.asp", "TARNPOP.EXAMPLE/POP.ASP", "tarnpop.example/pop",
      "http://tarnworm.example/index.html", "stat.tarnhost.example/iframe.htm", "tarn-cn.example/images/",
      "<p>", "\xD6\xD0", "iframe ",
  };
  std::uniform_int_distribution<size_t> count(0, 24);
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::string page;
  for (size_t n = count(random); n > 0; --n) page += kPieces[pick(random)];
  return page;
}

TEST(InjectedFrameScannerTest, FindsWhatTheQuadraticSearchFinds) {
  std::mt19937 random(12);
  size_t pagesWithFrames = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string page = RandomPage(random);
    const auto expected = ReferenceFrames(page);
    pagesWithFrames += expected.empty() ? 0 : 1;
    ASSERT_EQ(ScannedFrames(page, page.size() + 1), expected) << page;
    ASSERT_EQ(ScannedFrames(page, 1), expected) << page;  // fed byte by byte
  }
  EXPECT_GT(pagesWithFrames, 1000u);  // the table reaches both outcomes often
}

TEST(InjectedFrameScannerTest, FrameOffsetsCountZeroBytes) {
  // The search skips zero bytes; the frame is reported where it lies in the file.
  const std::string page("\xFF\xFE<\0i\0f\0r\0a\0m\0e\0 \0t\0a\0r\0n\0p\0o\0p\0.\0e\0x\0a\0m\0p\0l\0e\0/\0p\0o\0p\0.\0a\0s\0p\0>\0",
                         2 + 2 * 32);
  const auto frames = ScannedFrames(page, 3);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 2u);
  EXPECT_EQ(frames[0].last, 2u + 2 * 31);
}

TEST(InjectedFrameScannerTest, PageOfUnclosedTagsIsSearchedInOnePass) {
  // The quadratic search took minutes on such a page; the scanner's work per
  // byte is fixed, so this is a plain run (its speed is in page_clean_bench).
  std::string page;
  while (page.size() < (size_t{1} << 20)) page += "<iframe <iframe src=tarnpop.example/pop.as ";
  page += "<iframe src=tarnpop.example/pop.asp>";
  const auto frames = ScannedFrames(page, size_t{1} << 16);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0u);  // every tag's ">" is the last byte, and the address is in all of them
  EXPECT_EQ(frames[0].last, page.size() - 1);
}

}  // namespace
}  // namespace tk
