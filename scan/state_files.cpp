// The paths of the files a scan remembers between runs, and their rewrite.
#include "scan/state_files.h"

#include <algorithm>
#include <random>
#include <string_view>

#include "common/temp_names.h"
#include "scan/restored_hosts.h"
#include "scan/sample_records.h"
#include "scan/sibling_journal.h"

namespace tk {

std::vector<std::string> ScanStateFiles(platform::FileSystem& files) {
  const std::string state = files.StateFolder();
  return {ListFileName(state), RestoredHostsFileName(state), SampleRecordsFileName(state), SiblingJournalName(state)};
}

namespace {

// Whether `name` is a rewrite's sibling of the file named `base`:
// "<base>.<six digits>.tk~".
bool IsRewriteSibling(std::string_view name, std::string_view base) {
  constexpr std::string_view kEnd = ".tk~";
  if (name.size() != base.size() + 1 + 6 + kEnd.size() || !name.starts_with(base) || !name.ends_with(kEnd)) {
    return false;
  }
  const std::string_view digits = name.substr(base.size() + 1, 6);
  return name[base.size()] == '.' &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the siblings a rewrite of `path` left when a run was stopped
// between writing one and renaming it: in the state folder, under the run
// lock, a name of that form can only be a run's own.
void RemoveLeftSiblings(platform::FileSystem& files, const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return;
  const std::string folder = path.substr(0, slash + 1);
  const std::string_view base = std::string_view(path).substr(slash + 1);
  auto listing = files.Enumerate(folder + "*.*");
  if (!listing) return;
  std::vector<std::string> left;
  platform::DirEntry entry;
  while (listing->Next(entry)) {
    if (!entry.isDirectory && IsRewriteSibling(entry.name, base)) left.push_back(folder + entry.name);
  }
  listing.reset();
  for (const std::string& sibling : left) files.Remove(sibling);
}

}  // namespace

bool RewriteStateFile(platform::FileSystem& files, const std::string& path, std::span<const uint8_t> bytes) {
  RemoveLeftSiblings(files, path);
  std::random_device device;
  std::mt19937 random(device());
  // A name already taken (a leftover, or another writer's at this moment) is
  // never opened; the next attempt takes another.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string sibling = path + "." + SixRandomDigits([&] { return static_cast<uint32_t>(random()); }) + ".tk~";
    if (files.Exists(sibling)) continue;
    return files.WriteAndReplace(sibling, path, bytes);
  }
  return false;
}

}  // namespace tk
