// A tree's listing taken on a thread of its own, a bounded number of steps
// ahead of the walk, so that the file system's listing runs while the walk
// works on the files already listed. The walk sees the same steps in the same
// order as from the listing itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "scan/tree_listing.h"

namespace tk {

class ListingAhead {
 public:
  // Starts listing at once. The listing's file system must allow Enumerate
  // and its listings on another thread (FileSystem::CanListAlongside).
  explicit ListingAhead(TreeListing listing);
  // Stops the listing where it is and waits for its thread.
  ~ListingAhead();
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  // TreeListing::Next, in the walk's thread. What the listing threw (an
  // allocation failure) is thrown here, where the walk would have met it.
  bool Next(TreeStep& step);

  // Steps listed and not yet taken stay below this, so the memory held ahead
  // is bounded whatever the tree.
  static constexpr size_t kBatchSteps = 256;
  static constexpr size_t kMaxBatchesAhead = 16;

 private:
  using Batch = std::vector<TreeStep>;

  void List();
  // Hands a filled batch over; false when the walk has stopped.
  bool Deliver(Batch& batch);

  TreeListing listing_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> listed_;  // filled, in order
  std::vector<Batch> spare_;  // emptied by the walk, for reuse with their names' storage
  bool finished_ = false;     // the listing has delivered its last batch
  bool stopped_ = false;      // the walk wants no more
  std::exception_ptr failure_;

  // The walk's side: the batch being taken and the position in it.
  Batch taking_;
  size_t taken_ = 0;

  std::thread thread_;  // last, so that it starts once every member exists
};

}  // namespace tk
