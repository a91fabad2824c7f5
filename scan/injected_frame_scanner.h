// The search for the worm's injected frames, one pass over a page's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/function_ref.h"

namespace tk {

// Lower-case fragments of the addresses the worm's frames load. The reserved
// ".example" names keep real hosts out of the program.
inline constexpr std::array<std::string_view, 11> kInjectedFrameAddresses = {
    "http://tarn-counter.example/index.htm",
    "http://tarnstat.example/count/index.html",
    "ad.tarnmedia.example/index.asp",
    "www.tarnlink.example/index.php",
    "tarnfriend.example/a/index.htm",
    "stat.tarnhost.example/iframe.htm",
    "tarn-cn.example/images/",
    "arnworm.example/index.html",  // begins inside its host name: matches tarnworm.example too
    "mm.tarnads.example/b.htm",
    "tarnpop.example/pop.asp",
    "tarnview.example/view/index.jsp",
};

// One injected frame: the offsets in the page of its first and last byte.
struct InjectedFrame {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const InjectedFrame&) const = default;
};

// Finds the injected frames of a page fed to it in pieces of any size, in
// time linear in the page's length and in constant memory. The frames are
// those of a search on the page's bytes without their zero bytes, with ASCII
// letters lowered: an "<iframe " tag whose element (up to the ">" of the
// opening tag, or of its closing tag when only white space lies between)
// names a listed address. Offsets count every byte, zero bytes included.
class InjectedFrameScanner {
 public:
  using FrameSink = FunctionRef<void(InjectedFrame)>;

  // Feeds the page's next bytes; `found` gets each frame, in page order, as
  // soon as its extent is known.
  void Feed(std::span<const uint8_t> bytes, FrameSink found);
  // The page has ended: hands out a frame still waiting for its end.
  void Finish(FrameSink found);

  // Bytes of searched text kept for the address test: at least the longest address.
  static constexpr size_t kHistory = 64;

 private:
  void Step(uint8_t c, uint64_t offset, FrameSink found);
  void NoteAddressEndingAt(uint8_t c, uint64_t index);

  uint64_t offset_ = 0;  // of the next byte fed, zero bytes counted
  uint64_t index_ = 0;   // of the next nonzero byte in the searched text
  std::array<uint8_t, kHistory> history_{};  // the last nonzero bytes, lowered
  // Start (searched-text index) of the latest address occurrence seen whole.
  std::optional<uint64_t> latestAddressStart_;

  size_t tagMatched_ = 0;  // bytes of "<iframe " matched so far
  uint64_t tagStartIndex_ = 0;
  uint64_t tagStartOffset_ = 0;

  // The earliest "<iframe " tag whose ">" has not been seen yet. Later tags
  // share its ">", and a tag's element names an address whenever a later
  // one's does, so only the earliest matters.
  struct OpenTag {
    uint64_t index;
    uint64_t offset;
  };
  std::optional<OpenTag> openTag_;

  // A frame whose opening tag's ">" was seen, waiting to learn whether white
  // space and a closing tag follow.
  struct PendingFrame {
    uint64_t first;
    uint64_t openingEnd;  // offset of the opening tag's ">"
    size_t closeMatched;  // bytes of "</iframe>" matched so far
  };
  std::optional<PendingFrame> pending_;
};

}  // namespace tk
