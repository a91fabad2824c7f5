// The listing thread and the hand-over of its steps.
#include "scan/listing_ahead.h"

#include <utility>

namespace tk {

ListingAhead::ListingAhead(TreeListing listing) : listing_(std::move(listing)), thread_([this] { List(); }) {}

ListingAhead::~ListingAhead() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ListingAhead::List() {
  Batch batch;
  bool more = true;
  while (more) {
    // Steps are filled in place, so a reused batch's names keep their storage.
    size_t filled = 0;
    try {
      while (filled < kBatchSteps) {
        if (filled == batch.size()) batch.emplace_back();
        more = listing_.Next(batch[filled]);
        if (!more) break;
        ++filled;
      }
    } catch (...) {
      // The steps before the failure go to the walk first, as they would
      // have without this thread.
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      more = false;
    }
    batch.resize(filled);
    try {
      if (!Deliver(batch)) return;
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      more = false;
    }
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool ListingAhead::Deliver(Batch& batch) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopped_ || listed_.size() < kMaxBatchesAhead; });
  if (stopped_) return false;
  if (!batch.empty()) listed_.push_back(std::move(batch));
  batch.clear();
  if (!spare_.empty()) {
    batch = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  changed_.notify_all();
  return true;
}

bool ListingAhead::Next(TreeStep& step) {
  if (taken_ == taking_.size()) {
    std::unique_lock lock(mutex_);
    if (!taking_.empty()) spare_.push_back(std::move(taking_));
    taking_.clear();
    taken_ = 0;
    changed_.wait(lock, [this] { return !listed_.empty() || finished_; });
    if (listed_.empty()) {
      if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
      return false;
    }
    taking_ = std::move(listed_.front());
    listed_.pop_front();
    lock.unlock();
    changed_.notify_all();
  }
  std::swap(step, taking_[taken_++]);
  return true;
}

}  // namespace tk
