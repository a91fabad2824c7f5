// The injected-frame search as a byte-at-a-time state machine.
//
// For each "<iframe " tag the frame reaches to the first ">" after it, and on
// to the ">" of "</iframe>" when that closing tag follows after nothing but
// white space; the frame counts when an address occurs whole between the tag's
// "<" and that end. No address holds a ">", so an occurrence inside a frame
// ends before the opening tag's ">", and none fits in the white space and the
// closing tag. The decision is therefore made at the ">": the tag counts when
// the latest address occurrence completed so far starts at or after it. Three
// small matchers (the tag, the addresses over the last bytes, the closing
// tag) run side by side over every byte, so each byte is looked at a fixed
// number of times whatever the page holds.
#include "scan/injected_frame_scanner.h"

#include "common/ascii_lower.h"

namespace tk {
namespace {

constexpr std::string_view kOpenTag = "<iframe ";
constexpr std::string_view kCloseTag = "</iframe>";

bool IsFrameSpace(uint8_t c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

constexpr bool AddressesFitHistory() {
  for (std::string_view address : kInjectedFrameAddresses) {
    if (address.empty() || address.size() > InjectedFrameScanner::kHistory) return false;
  }
  return true;
}
static_assert(AddressesFitHistory());

// Which bytes end some address: most bytes of a page end none and skip the test.
constexpr std::array<bool, 256> kEndsAnAddress = [] {
  std::array<bool, 256> ends{};
  for (std::string_view address : kInjectedFrameAddresses) ends[static_cast<uint8_t>(address.back())] = true;
  return ends;
}();

}  // namespace

void InjectedFrameScanner::Feed(std::span<const uint8_t> bytes, FrameSink found) {
  for (uint8_t b : bytes) {
    if (b != 0) Step(AsciiLower(b), offset_, found);
    ++offset_;
  }
}

void InjectedFrameScanner::Finish(FrameSink found) {
  if (pending_) found(InjectedFrame{pending_->first, pending_->openingEnd});
  pending_.reset();
  openTag_.reset();
}

// Every address that ends with this byte moves the latest start forward.
void InjectedFrameScanner::NoteAddressEndingAt(uint8_t c, uint64_t index) {
  for (std::string_view address : kInjectedFrameAddresses) {
    if (static_cast<uint8_t>(address.back()) != c || index + 1 < address.size()) continue;
    const uint64_t start = index + 1 - address.size();
    bool whole = true;
    for (size_t k = 0; k + 1 < address.size() && whole; ++k) {
      whole = history_[(start + k) % kHistory] == static_cast<uint8_t>(address[k]);
    }
    if (whole && (!latestAddressStart_ || start > *latestAddressStart_)) latestAddressStart_ = start;
  }
}

void InjectedFrameScanner::Step(uint8_t c, uint64_t offset, FrameSink found) {
  const uint64_t index = index_++;
  history_[index % kHistory] = c;

  if (kEndsAnAddress[c]) NoteAddressEndingAt(c, index);

  // A frame waiting for its end: white space, then "</iframe>" or not.
  if (pending_) {
    if (pending_->closeMatched == 0 && IsFrameSpace(c)) {
      // still between the tags
    } else if (c == static_cast<uint8_t>(kCloseTag[pending_->closeMatched])) {
      if (++pending_->closeMatched == kCloseTag.size()) {
        found(InjectedFrame{pending_->first, offset});
        pending_.reset();
      }
    } else {
      found(InjectedFrame{pending_->first, pending_->openingEnd});
      pending_.reset();
    }
  }

  // "<iframe " tags; "<" occurs only at the tag's start, so a mismatch
  // starts over.
  if (c == '<') {
    tagMatched_ = 1;
    tagStartIndex_ = index;
    tagStartOffset_ = offset;
  } else if (tagMatched_ > 0 && c == static_cast<uint8_t>(kOpenTag[tagMatched_])) {
    if (++tagMatched_ == kOpenTag.size()) {
      if (!openTag_) openTag_ = OpenTag{tagStartIndex_, tagStartOffset_};
      tagMatched_ = 0;
    }
  } else {
    tagMatched_ = 0;
  }

  // The ">" that ends every open tag.
  if (c == '>' && openTag_) {
    if (latestAddressStart_ && *latestAddressStart_ >= openTag_->index) {
      pending_ = PendingFrame{openTag_->offset, offset, 0};
    }
    openTag_.reset();
  }
}

}  // namespace tk
