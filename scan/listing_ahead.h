// A tree's listing taken by several threads at once, ahead of the walk, so
// that the file system lists folders on every core while the walk works on
// the files already listed. The walk sees the same steps in the same order
// as from TreeListing.
//
// The tree is listed in segments: the opening of a folder with up to
// kSegmentSteps of its entries, or the next kSegmentSteps entries of a folder
// already open. A segment's subfolders and its continuation become segments
// of their own, each keyed by its place in the depth-first order; every
// thread lists the first segment nobody has taken. The walk's thread lists
// too: the segment it needs next when nobody has taken it, and the first one
// free while it waits for another thread's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scan/tree_listing.h"

namespace tk {

class ListingAhead {
 public:
  // Starts listing the tree under `directory` at once, as TreeListing would
  // (same arguments, same lifetimes). The file system must allow Enumerate
  // and its listings on several threads at once (CanListAlongside).
  ListingAhead(platform::FileSystem& files, PathFilter* excluded, std::string directory,
               unsigned helpers = DefaultHelpers());
  // Stops the listing where it is and waits for its threads.
  ~ListingAhead();
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  // TreeListing::Next, in the walk's thread. What a listing threw (an
  // allocation failure) is thrown here, where the walk would have met it.
  bool Next(TreeStep& step);

  // Threads listing beside the walk's: one for each other core, at most 3
  // (one where the number of cores is not known).
  static unsigned DefaultHelpers();

  // Entries read into one segment.
  static constexpr size_t kSegmentSteps = 256;
  // Steps listed by other threads and not yet reached by the walk stay below
  // this (plus the segments being listed), so the memory held ahead is
  // bounded whatever the tree.
  static constexpr size_t kMaxStepsAhead = 16 * kSegmentSteps;

 private:
  struct Segment;
  // A segment's place in the depth-first order: compared element by element.
  using Key = std::vector<uint64_t>;
  struct ByPlace {
    bool operator()(const Segment* a, const Segment* b) const;
  };

  struct Piece {
    TreeStep step;
    // A subfolder's opening or the folder's continuation, in place of a step.
    Segment* next = nullptr;
  };

  struct Segment {
    enum class State { kFree, kListing, kListed };
    // An opening's key is its folder's; a continuation's is its folder's
    // with the continuation's index after it.
    Key key;
    uint64_t firstIndex = 0;  // the folder's entries (and continuations) before this segment
    std::string directory;    // an opening: the folder to open
    FolderListing folder;     // a continuation: the open folder
    bool opening = true;
    State state = State::kFree;
    bool listedAhead = false;  // counted in stepsAhead_ until the walk takes it
    std::vector<Piece> pieces;
    std::exception_ptr failure;  // thrown once the walk has taken every piece
    std::list<Segment> made;     // the segments its listing found, until published
    std::list<Segment>::iterator self;
  };

  // Reads a segment's pieces; outside the lock.
  void List(Segment& segment);
  // Marks a segment listed and makes the segments it found free to take.
  void Publish(Segment& segment, bool ahead);
  // Lists a segment just taken from the free ones, with the lock held on
  // entry and on return.
  void ListTaken(Segment& segment, std::unique_lock<std::mutex>& lock, bool ahead);
  // Takes the first free segment and lists it; false when none may be taken.
  bool ListFirstFree(std::unique_lock<std::mutex>& lock);
  // Wakes the threads that wait for what has just changed.
  void Wake();
  // Waits until the walk's next segment is listed, listing what it can.
  void Ready(Segment& segment);
  void Help();
  // The walk is done with its innermost segment.
  void Leave();

  platform::FileSystem& files_;
  PathFilter* excluded_;

  std::mutex mutex_;
  std::condition_variable listed_;  // the walk waits for a segment
  std::condition_variable work_;    // the helpers wait for a free segment or room
  // Every segment not yet done with; a list, so that a deep tree's
  // segments are freed one after another, never recursively.
  std::list<Segment> segments_;
  std::set<Segment*, ByPlace> free_;
  size_t stepsAhead_ = 0;
  unsigned helpersWaiting_ = 0;
  bool walkWaiting_ = false;
  bool stopped_ = false;
  // Set without the lock when the walk is done: a segment being listed ends
  // at its next entry, since nobody will take it.
  std::atomic<bool> abandoned_{false};

  // The walk's side: the segments it is in, innermost last.
  struct Cursor {
    Segment* segment = nullptr;
    size_t at = 0;
    bool ready = false;
  };
  std::vector<Cursor> path_;

  std::vector<std::thread> helpers_;  // last, so that they start once every member exists
};

}  // namespace tk
