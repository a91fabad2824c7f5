// The tree's listing and the thread that takes it ahead of the walk.
#include "scan/tree_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

// The host's files, where listing one folder fails for want of memory.
class FolderFailingToOpen final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  bool CanListAlongside() const override { return true; }
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override {
    if (pattern.find("\\fails\\") != std::string_view::npos) throw std::bad_alloc();
    return real().Enumerate(pattern);
  }
};

// The steps a listing gives before it throws an allocation failure, which
// it must throw.
template <typename Source>
std::vector<std::string> StepsBeforeFailure(Source& source) {
  std::vector<std::string> lines;
  TreeStep step;
  try {
    while (source.Next(step)) lines.push_back(Line(step));
  } catch (const std::bad_alloc&) {
    return lines;
  }
  ADD_FAILURE() << "the listing ended without the failure";
  return lines;
}

TEST(TreeListingTest, AFolderFailingToOpenStopsTheListingWhereTheWalkMeetsIt) {
  ScanFixture f;
  for (const char* folder : {"a", "fails", "c", "a/deeper"}) {
    for (int i = 0; i < 300; ++i) f.Write("C", std::string(folder) + "/f" + std::to_string(i), "x");
  }
  FolderFailingToOpen files(*f.files);
  TreeListing listing(files, nullptr, "C:\\");
  const std::vector<std::string> expected = StepsBeforeFailure(listing);
  for (unsigned helpers : {0u, 1u, 3u}) {
    ListingAhead ahead(files, nullptr, "C:\\", helpers);
    EXPECT_EQ(StepsBeforeFailure(ahead), expected) << helpers << " helpers";
  }
}

// A folder that lists files without end, counting what it has given.
class EndlessFiles final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::atomic<uint64_t> given{0};
  // Throws an allocation failure at this entry; 0: never.
  uint64_t failAt = 0;
  // Each entry takes this long, as on a slow disk.
  std::chrono::microseconds pause{0};
  // Set when the walk stops; entries given after it are counted.
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> givenAfterStop{0};

  bool CanListAlongside() const override { return true; }
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view) override {
    return std::make_unique<Listing>(*this);
  }

 private:
  class Listing final : public platform::DirectoryEnumeration {
   public:
    explicit Listing(EndlessFiles& files) : files_(files) {}
    bool Next(platform::DirEntry& entry) override {
      if (files_.pause.count() != 0) std::this_thread::sleep_for(files_.pause);
      if (files_.stopping) ++files_.givenAfterStop;
      const uint64_t n = ++files_.given;
      if (n == files_.failAt) throw std::bad_alloc();
      entry = platform::DirEntry{};
      entry.name = "f" + std::to_string(n);
      return true;
    }

   private:
    EndlessFiles& files_;
  };
};

TEST(TreeListingTest, AWalkThatStopsEndsTheListingWhichNeverRanFarAhead) {
  ScanFixture f;
  EndlessFiles files(*f.files);
  {
    ListingAhead ahead(files, nullptr, "C:\\");
    TreeStep step;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(ahead.Next(step));
    EXPECT_EQ(step.text, "f9");
  }  // must return although the folder has no end
  // Below the bound, one more segment for each thread and one for the walk.
  EXPECT_LE(files.given.load(),
            ListingAhead::kMaxStepsAhead + (ListingAhead::DefaultHelpers() + 2) * ListingAhead::kSegmentSteps);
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

TEST(TreeListingTest, AFailureInTheListingReachesTheWalkAfterTheStepsBeforeIt) {
  ScanFixture f;
  EndlessFiles files(*f.files);
  files.failAt = 601;  // past two batches
  ListingAhead ahead(files, nullptr, "C:\\");
  TreeStep step;
  size_t files_seen = 0;
  auto takeAll = [&] {
    while (ahead.Next(step)) files_seen += step.kind == TreeStep::Kind::kFile ? 1 : 0;
  };
  EXPECT_THROW(takeAll(), std::bad_alloc);
  EXPECT_EQ(files_seen, 600u);
}

}  // namespace
}  // namespace tk
