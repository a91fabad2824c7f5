// The segments of a tree's listing, listed on several threads and taken by
// the walk in depth-first order.
#include "scan/listing_ahead.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <utility>

namespace tk {

bool ListingAhead::ByPlace::operator()(const Segment* a, const Segment* b) const { return a->key < b->key; }

unsigned ListingAhead::DefaultHelpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) return 1;  // not known
  return std::min(cores - 1, 3u);
}

ListingAhead::ListingAhead(platform::FileSystem& files, PathFilter* excluded, std::string directory, unsigned helpers)
    : files_(files), excluded_(excluded) {
  Segment& root = segments_.emplace_back();
  root.self = std::prev(segments_.end());
  root.directory = std::move(directory);
  free_.insert(&root);
  path_.push_back(Cursor{&root});
  // The walk's thread lists whatever no helper takes, so the listing is
  // whole even where no thread can be started.
  try {
    helpers_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back([this] { Help(); });
  } catch (...) {
    // Fewer helpers, or none: the walk's thread lists the rest.
  }
}

ListingAhead::~ListingAhead() {
  abandoned_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  work_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void ListingAhead::List(Segment& segment) {
  std::vector<Piece>& pieces = segment.pieces;
  bool filling = false;  // the last piece is not filled yet
  try {
    if (segment.opening) {
      pieces.emplace_back();
      filling = true;
      if (!segment.folder.Open(files_, segment.directory, pieces.back().step)) return;
      filling = false;
    }
    // Each entry and the continuation have an index in their folder, which
    // places the subfolders' and the continuation's segments in the order.
    // A segment is made whole before it joins the ones found, so a failure
    // leaves none that no piece leads to.
    const size_t folderDepth = segment.opening ? segment.key.size() : segment.key.size() - 1;
    auto found = [&](uint64_t index, bool subfolder) -> Segment& {
      std::list<Segment> one(1);
      Segment& made = one.front();
      made.key.assign(segment.key.begin(), segment.key.begin() + static_cast<std::ptrdiff_t>(folderDepth));
      made.key.push_back(index);
      made.opening = subfolder;
      made.self = one.begin();
      segment.made.splice(segment.made.end(), one);
      return made;
    };
    uint64_t index = segment.firstIndex;
    for (size_t read = 0; read < kSegmentSteps; ++read, ++index) {
      if (abandoned_.load(std::memory_order_relaxed)) return;  // left unfinished: never taken
      Piece& piece = pieces.emplace_back();
      filling = true;
      switch (segment.folder.Next(files_, excluded_, piece.step)) {
        case FolderListing::Entry::kStep:
          break;
        case FolderListing::Entry::kSubfolder: {
          Segment& subfolder = found(index, true);
          subfolder.directory = std::move(piece.step.text);
          piece.next = &subfolder;
          break;
        }
        case FolderListing::Entry::kEnd:
          segment.folder = FolderListing{};  // closes the folder
          return;
      }
      filling = false;
    }
    pieces.emplace_back();
    filling = true;
    Segment& continuation = found(index, false);
    continuation.firstIndex = index + 1;
    continuation.folder = std::move(segment.folder);
    pieces.back().next = &continuation;
  } catch (...) {
    // What was listed before the failure stays, and the failure is met
    // after it, where a walk listing by itself would have met it.
    segment.failure = std::current_exception();
    if (filling) pieces.pop_back();
    segment.folder = FolderListing{};
  }
}

void ListingAhead::Publish(Segment& segment, bool ahead) {
  for (Segment& made : segment.made) {
    try {
      free_.insert(&made);
    } catch (...) {
      // Nobody will list it: the walk meets the failure there.
      made.failure = std::current_exception();
      made.state = Segment::State::kListed;
    }
  }
  segments_.splice(segments_.end(), segment.made);
  segment.state = Segment::State::kListed;
  segment.listedAhead = ahead;
  if (ahead) stepsAhead_ += segment.pieces.size();
}

void ListingAhead::ListTaken(Segment& segment, std::unique_lock<std::mutex>& lock, bool ahead) {
  segment.state = Segment::State::kListing;
  lock.unlock();
  List(segment);
  lock.lock();
  Publish(segment, ahead);
}

bool ListingAhead::ListFirstFree(std::unique_lock<std::mutex>& lock) {
  if (free_.empty() || stepsAhead_ >= kMaxStepsAhead) return false;
  Segment& segment = **free_.begin();
  free_.erase(free_.begin());
  ListTaken(segment, lock, true);
  return true;
}

void ListingAhead::Wake() {
  if (walkWaiting_) listed_.notify_one();
  if (helpersWaiting_ > 0 && !free_.empty() && stepsAhead_ < kMaxStepsAhead) work_.notify_all();
}

void ListingAhead::Help() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (ListFirstFree(lock)) {
      Wake();
      continue;
    }
    ++helpersWaiting_;
    work_.wait(lock);
    --helpersWaiting_;
  }
}

void ListingAhead::Ready(Segment& segment) {
  std::unique_lock lock(mutex_);
  for (;;) {
    switch (segment.state) {
      case Segment::State::kListed:
        if (segment.listedAhead) stepsAhead_ -= segment.pieces.size();
        segment.listedAhead = false;
        Wake();
        return;
      case Segment::State::kFree:
        // Nobody has taken it: the walk lists it itself.
        free_.erase(&segment);
        ListTaken(segment, lock, false);
        Wake();
        return;
      case Segment::State::kListing:
        // Another thread lists it: list the next free segment meanwhile
        // rather than wait.
        if (ListFirstFree(lock)) {
          Wake();
          continue;
        }
        walkWaiting_ = true;
        listed_.wait(lock);
        walkWaiting_ = false;
        continue;
    }
  }
}

void ListingAhead::Leave() {
  const std::list<Segment>::iterator done = path_.back().segment->self;
  path_.pop_back();
  std::lock_guard lock(mutex_);
  segments_.erase(done);
}

bool ListingAhead::Next(TreeStep& step) {
  while (!path_.empty()) {
    Cursor& cursor = path_.back();
    Segment& segment = *cursor.segment;
    if (!cursor.ready) {
      Ready(segment);
      cursor.ready = true;
    }
    if (cursor.at == segment.pieces.size()) {
      if (segment.failure) std::rethrow_exception(std::exchange(segment.failure, nullptr));
      Leave();
      continue;
    }
    Piece& piece = segment.pieces[cursor.at];
    if (piece.next != nullptr) {
      path_.reserve(path_.size() + 1);  // nothing below can fail
      const size_t at = ++path_.back().at;
      Segment* next = piece.next;
      // A continuation takes the place of the segment it ends.
      if (at == segment.pieces.size() && !segment.failure) Leave();
      path_.push_back(Cursor{next});
      continue;
    }
    ++cursor.at;
    std::swap(step, piece.step);
    return true;
  }
  return false;
}

}  // namespace tk
