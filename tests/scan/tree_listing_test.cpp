// The tree's listing and the thread that takes it ahead of the walk.
#include "scan/tree_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "scan/drive_walk.h"
#include "scan/listing_ahead.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/scan_fixture.h"

namespace tk {
namespace {

using test::ScanFixture;

// A step as one comparable line.
std::string Line(const TreeStep& step) {
  switch (step.kind) {
    case TreeStep::Kind::kEnterFolder:
      return "enter " + step.text;
    case TreeStep::Kind::kLeaveFolder:
      return "leave";
    case TreeStep::Kind::kFile:
      return "file " + step.text;
    case TreeStep::Kind::kNotExamined:
      return "not examined " + step.text + " (" + std::string(step.why) + ")";
  }
  return "?";
}

template <typename Source>
std::vector<std::string> AllSteps(Source& source) {
  std::vector<std::string> lines;
  TreeStep step;
  while (source.Next(step)) lines.push_back(Line(step));
  return lines;
}

// The host's files, listed from any thread, with one folder that cannot be
// listed.
class ListableFiles final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  bool CanListAlongside() const override { return true; }
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override {
    if (pattern.find("locked") != std::string_view::npos) return nullptr;
    return real().Enumerate(pattern);
  }
};

class SkipFilter final : public PathFilter {
 public:
  bool Excludes(std::string_view path, bool isDirectory) override {
    return isDirectory ? path.ends_with("\\skip") : path.ends_with(".tmp");
  }
};

TEST(TreeListingTest, TheListingTakenAheadGivesTheSameStepsInTheSameOrder) {
  ScanFixture f;
  f.Write("C", "top.txt", "x");
  // A folder of several segments with subfolders among them, and a wide
  // part of small folders for the threads to share.
  for (int i = 0; i < 1500; ++i) f.Write("C", "big/f" + std::to_string(i) + ".txt", "x");
  for (int i = 0; i < 12; ++i) f.Write("C", "big/sub" + std::to_string(i) + "/inner/g.txt", "x");
  for (int i = 0; i < 60; ++i) {
    for (int j = 0; j < 3; ++j) f.Write("C", "wide/w" + std::to_string(i) + "/h" + std::to_string(j) + ".txt", "x");
  }
  f.Write("C", "a/b/c/deep.exe", "MZ");
  f.Write("C", "a/left.tmp", "x");
  f.Write("C", "skip/hidden.txt", "x");
  f.Write("C", "locked/never.txt", "x");
#ifndef _WIN32
  // Names no Windows path can hold: a page the scan would have read, and a
  // file it would have passed over by its name.
  f.Write("C", "a/back\\slash.htm", "x");
  f.Write("C", "a/back\\slash.txt", "x");
#endif
  ListableFiles files(*f.files);
  SkipFilter filter;

  TreeListing listing(files, &filter, "C:\\");
  const std::vector<std::string> expected = AllSteps(listing);
  // The walk's thread alone, one helper, and more threads than cores; each
  // a few times over, since which thread lists what differs from run to run.
  for (unsigned helpers : {0u, 1u, 3u}) {
    for (int round = 0; round < 5; ++round) {
      ListingAhead ahead(files, &filter, "C:\\", helpers);
      ASSERT_EQ(AllSteps(ahead), expected) << helpers << " helpers, round " << round;
    }
  }

  // What the steps must hold, whatever order the host lists in.
  auto count = [&](const std::string& line) { return std::count(expected.begin(), expected.end(), line); };
  EXPECT_EQ(expected.front(), "enter C:\\");
  EXPECT_EQ(expected.back(), "leave");
  EXPECT_EQ(count("leave"), 5 + 24 + 61);  // C:\, big, a, a\b, a\b\c; big's subfolders; wide
  EXPECT_EQ(count("file deep.exe"), 1);
  EXPECT_EQ(count("file f1499.txt"), 1);
  EXPECT_EQ(count("file left.tmp") + count("file hidden.txt"), 0);
  EXPECT_EQ(count("not examined C:\\locked (the folder cannot be listed)"), 1);
#ifndef _WIN32
  EXPECT_EQ(count("not examined " + f.Host("C", "a") + "/back\\slash.htm (the name cannot stand in a Windows path)"),
            1);
  EXPECT_EQ(std::count_if(expected.begin(), expected.end(),
                          [](const std::string& line) { return line.find("slash.txt") != std::string::npos; }),
            0);
#endif
}

TEST(TreeListingTest, AnUnlistableRootIsOneStep) {
  ScanFixture f;
  ListableFiles files(*f.files);
  ListingAhead ahead(files, nullptr, "C:\\locked");
  EXPECT_EQ(AllSteps(ahead), std::vector<std::string>{"not examined C:\\locked (the folder cannot be listed)"});
}

// The host's files, counting the listings open at once.
class CountedListings final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::atomic<int> open{0};
  std::atomic<int> most{0};

  bool CanListAlongside() const override { return true; }
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override {
    auto inner = real().Enumerate(pattern);
    if (!inner) return nullptr;
    const int now = ++open;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    return std::make_unique<Listing>(*this, std::move(inner));
  }

 private:
  class Listing final : public platform::DirectoryEnumeration {
   public:
    Listing(CountedListings& files, std::unique_ptr<platform::DirectoryEnumeration> inner)
        : files_(files), inner_(std::move(inner)) {}
    ~Listing() override { --files_.open; }
    bool Next(platform::DirEntry& entry) override { return inner_->Next(entry); }

   private:
    CountedListings& files_;
    std::unique_ptr<platform::DirectoryEnumeration> inner_;
  };
};

// Folders of more than one segment each: a folder's continuation comes
// before any folder after it, so few folders are open at once however many
// there are, as in a recursive walk.
TEST(TreeListingTest, FewFoldersAreOpenAtOnce) {
  ScanFixture f;
  constexpr int kFolders = 20;
  for (int d = 0; d < kFolders; ++d) {
    for (int i = 0; i < 300; ++i) f.Write("C", "d" + std::to_string(d) + "/f" + std::to_string(i), "x");
  }
  CountedListings files(*f.files);
  for (unsigned helpers : {1u, 3u}) {
    files.most = 0;
    ListingAhead ahead(files, nullptr, "C:\\", helpers);
    TreeStep step;
    size_t steps = 0;
    while (ahead.Next(step)) ++steps;
    EXPECT_EQ(steps, 2 + kFolders * 302u);
    // A folder is open past a later one's opening only while a thread lists
    // it, so each thread (the walk's included) keeps at most one open; the
    // bound leaves room for their parent.
    EXPECT_LE(files.most.load(), static_cast<int>(2 * (helpers + 1))) << helpers << " helpers";
  }
}

// A tree given by the test, entry by entry, whose folder C:\d fails part
// way: after `failAt` of its entries it throws an allocation failure or ends
// with a read error. Any thread may list it.
class FailingListingFiles final : public test::ForwardingFileSystem {
 public:
  enum class Failure { kReadError, kOutOfMemory };
  struct Entry {
    std::string name;
    bool isDirectory = false;
  };
  std::map<std::string, std::vector<Entry>> folders;  // by the walk's prefix, "C:\\d\\"
  size_t failAt = 0;
  Failure failure = Failure::kReadError;
  std::string throwsOnOpen;  // a folder whose opening throws an allocation failure

  using ForwardingFileSystem::ForwardingFileSystem;
  bool CanListAlongside() const override { return true; }
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override {
    const std::string prefix(pattern.substr(0, pattern.size() - 3));  // less "*.*"
    if (prefix == throwsOnOpen) throw std::bad_alloc();
    auto it = folders.find(prefix);
    if (it == folders.end()) return nullptr;
    const bool fails = prefix == "C:\\d\\";
    return std::make_unique<Listing>(it->second, fails ? failAt : SIZE_MAX, failure);
  }

 private:
  class Listing final : public platform::DirectoryEnumeration {
   public:
    Listing(const std::vector<Entry>& entries, size_t failAt, Failure failure)
        : entries_(entries), failAt_(failAt), failure_(failure) {}
    bool Next(platform::DirEntry& entry) override {
      if (at_ == failAt_) {
        if (failure_ == Failure::kOutOfMemory) throw std::bad_alloc();
        failed_ = true;
        return false;
      }
      if (at_ == entries_.size()) return false;
      entry = platform::DirEntry{};
      entry.name = entries_[at_].name;
      entry.isDirectory = entries_[at_].isDirectory;
      ++at_;
      return true;
    }
    bool Failed() const override { return failed_; }

   private:
    const std::vector<Entry>& entries_;
    size_t at_ = 0;
    size_t failAt_;
    Failure failure_;
    bool failed_ = false;
  };
};

// A listing that fails part way, wherever it fails (before a subfolder's
// entry, just after it, at a segment's edge, after its last entry), ends
// with the folder said as not examined in full, after every entry it gave
// and before the rest of the tree, which is still listed: alone and on
// several threads, for an I/O error and for memory that cannot be had.
TEST(TreeListingTest, AFolderWhoseListingFailsPartWayIsSaidAndTheRestOfTheTreeIsListed) {
  ScanFixture f;
  FailingListingFiles files(*f.files);
  constexpr size_t kEntries = 2 * ListingAhead::kSegmentSteps + 10;
  std::vector<FailingListingFiles::Entry>& d = files.folders["C:\\d\\"];
  for (size_t i = 0; i < kEntries; ++i) d.push_back({"f" + std::to_string(i)});
  d[1] = {"sub", true};
  files.folders["C:\\"] = {{"d", true}, {"z", true}};
  files.folders["C:\\d\\sub\\"] = {{"inner"}};
  files.folders["C:\\z\\"] = {{"last"}};

  const size_t seg = ListingAhead::kSegmentSteps;
  for (const auto failure : {FailingListingFiles::Failure::kReadError, FailingListingFiles::Failure::kOutOfMemory}) {
    for (size_t failAt : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, seg - 1, seg, seg + 1, 2 * seg, kEntries}) {
      files.failure = failure;
      files.failAt = failAt;
      std::vector<std::string> expected = {"enter C:\\", "enter C:\\d\\"};
      for (size_t i = 0; i < failAt; ++i) {
        if (i == 1) {
          expected.insert(expected.end(), {"enter C:\\d\\sub\\", "file inner", "leave"});
        } else {
          expected.push_back("file f" + std::to_string(i));
        }
      }
      expected.insert(expected.end(), {"not examined C:\\d (the folder could not be listed in full)", "leave",
                                       "enter C:\\z\\", "file last", "leave", "leave"});
      const std::string trace = std::string(failure == FailingListingFiles::Failure::kReadError ? "read error"
                                                                                              : "out of memory") +
                                " after " + std::to_string(failAt) + " entries";
      TreeListing listing(files, nullptr, "C:\\");
      EXPECT_EQ(AllSteps(listing), expected) << trace << ", one thread";
      for (unsigned helpers : {0u, 1u, 3u}) {
        ListingAhead ahead(files, nullptr, "C:\\", helpers);
        EXPECT_EQ(AllSteps(ahead), expected) << trace << ", " << helpers << " helpers";
      }
    }
  }

  // A folder whose opening fails for want of memory is one that cannot be
  // listed; its parent's listing goes on.
  files.failAt = SIZE_MAX;
  files.throwsOnOpen = "C:\\d\\sub\\";
  TreeListing listing(files, nullptr, "C:\\");
  const std::vector<std::string> steps = AllSteps(listing);
  ASSERT_EQ(steps.size(), 2 + kEntries + 5);
  EXPECT_EQ(steps[3], "not examined C:\\d\\sub (the folder cannot be listed)");
  EXPECT_EQ(steps[4], "file f2");
  for (unsigned helpers : {0u, 1u, 3u}) {
    ListingAhead ahead(files, nullptr, "C:\\", helpers);
    EXPECT_EQ(AllSteps(ahead), steps) << helpers << " helpers";
  }
}

// Through the walk, with and without the listing ahead: the folder listed
// in part is a place not examined, counted as one that leaves the run
// incomplete, and the files after it are still examined.
TEST(TreeListingTest, TheWalkCountsAFolderListedInPartAsNotExamined) {
  for (bool alongside : {false, true}) {
    SCOPED_TRACE(alongside ? "listing ahead" : "listing on the walk's thread");
    ScanFixture f;
    test::UseStandInMatchers(f.owner.context);
    f.engine->reporter.SetTarget(&f.owner);
    f.Write("C", "z/last.txt", "x");
    class Files final : public test::ForwardingFileSystem {
     public:
      Files(platform::FileSystem& real, bool alongside) : ForwardingFileSystem(real), alongside_(alongside) {}
      bool CanListAlongside() const override { return alongside_; }
      std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override {
        if (pattern == "C:\\*.*") return std::make_unique<RootListing>();
        return real().Enumerate(pattern);
      }

     private:
      // "z", then a read error.
      class RootListing final : public platform::DirectoryEnumeration {
       public:
        bool Next(platform::DirEntry& entry) override {
          if (given_) return false;
          given_ = true;
          entry = platform::DirEntry{};
          entry.name = "z";
          entry.isDirectory = true;
          return true;
        }
        bool Failed() const override { return given_; }

       private:
        bool given_ = false;
      };
      bool alongside_;
    } files(*f.files, alongside);
    f.engine->services.files = &files;

    WalkDirectory(*f.engine, f.owner, "C:\\");

    EXPECT_EQ(f.owner.ExaminedPaths(), std::vector<std::string>{"C:\\z\\last.txt"});
    const std::vector<test::RecordingOwner::Unexamined> expected = {{NotExaminedReason::kUnreadable, "C:\\", 0}};
    EXPECT_EQ(f.owner.unexamined, expected);
    EXPECT_EQ(f.owner.notExamined, std::vector<std::string>{"C:\\: the folder could not be listed in full"});
    EXPECT_EQ(f.engine->reporter.notExaminedCount(), 1u);
  }
}

// A folder that lists files without end, counting what it has given.
class EndlessFiles final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::atomic<uint64_t> given{0};
  // Each entry takes this long, as on a slow disk.
  std::chrono::microseconds pause{0};
  // Set when the walk stops; entries given after it are counted.
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> givenAfterStop{0};

  bool CanListAlongside() const override { return true; }
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view) override {
    return std::make_unique<Listing>(*this);
  }

  // Waits until no entry has been given for a while, and returns the count
  // then; gives up (and returns it) after a few seconds of steady listing.
  uint64_t GivenOnceStill() const {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint64_t seen = given.load();
    while (std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const uint64_t now = given.load();
      if (now == seen) return now;
      seen = now;
    }
    return seen;
  }

 private:
  class Listing final : public platform::DirectoryEnumeration {
   public:
    explicit Listing(EndlessFiles& files) : files_(files) {}
    bool Next(platform::DirEntry& entry) override {
      if (files_.pause.count() != 0) std::this_thread::sleep_for(files_.pause);
      if (files_.stopping) ++files_.givenAfterStop;
      const uint64_t n = ++files_.given;
      entry = platform::DirEntry{};
      entry.name = "f" + std::to_string(n);
      return true;
    }

   private:
    EndlessFiles& files_;
  };
};

// A walk that does not take the steps (a slow scan): the listing runs ahead
// until it holds its bound of steps, stops there, and goes on once the walk
// has taken some; however long the folder, the steps held stay bounded.
TEST(TreeListingTest, TheListingAheadRunsToItsBoundStopsAndResumes) {
  for (unsigned helpers : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    ScanFixture f;
    EndlessFiles files(*f.files);
    // The bound, plus one segment for each thread that may be listing one
    // when the bound is reached, the walk's among them.
    const uint64_t most = ListingAhead::kMaxStepsAhead + (helpers + 1) * ListingAhead::kSegmentSteps;
    ListingAhead ahead(files, nullptr, "C:\\", helpers);
    TreeStep step;
    ASSERT_TRUE(ahead.Next(step));

    const uint64_t held = files.GivenOnceStill();
    EXPECT_GE(held, ListingAhead::kMaxStepsAhead) << "the listing stopped short of its bound";
    EXPECT_LE(held, most) << "the listing went past its bound";

    // Taking steps makes room, and the listing goes on, within the bound of
    // what the walk has not taken.
    uint64_t taken = 1;
    for (; taken < ListingAhead::kMaxStepsAhead; ++taken) ASSERT_TRUE(ahead.Next(step));
    const uint64_t resumed = files.GivenOnceStill();
    EXPECT_GE(resumed, taken + ListingAhead::kMaxStepsAhead) << "the listing did not resume";
    EXPECT_LE(resumed, taken + most);
    EXPECT_EQ(step.text, "f" + std::to_string(taken - 1));  // the steps come in order past the stop
  }
}

TEST(TreeListingTest, AStopEndsTheSegmentsBeingListedAtTheirNextEntry) {
  // A stop must not wait for the helpers to fill segments the walk will never
  // take: on a slow disk that is seconds.
  ScanFixture f;
  EndlessFiles files(*f.files);
  files.pause = std::chrono::milliseconds(1);
  {
    ListingAhead ahead(files, nullptr, "C:\\", 2);
    TreeStep step;
    ASSERT_TRUE(ahead.Next(step));
    while (files.given < 3 * ListingAhead::kSegmentSteps / 2) std::this_thread::yield();
    files.stopping = true;
  }
  // At most the entry each helper was reading when the stop came.
  EXPECT_LE(files.givenAfterStop.load(), 2u);
}

}  // namespace
}  // namespace tk
