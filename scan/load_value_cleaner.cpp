// The start-up value cleanup. The value is a list of programs; only the
// worm's entries go, so the other programs keep starting at logon.
#include "scan/load_value_cleaner.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/ascii_lower.h"
#include "platform/registry.h"

namespace tk {
namespace {

// The system loader's name with the digit one in place of one letter l.
constexpr std::array<std::string_view, 2> kWormLoaderNames = {"rundl1", "rund1l"};

bool ContainsWormLoader(std::string_view text) {
  std::string lower = AsciiLowerCopy(text);
  return std::any_of(kWormLoaderNames.begin(), kWormLoaderNames.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

bool IsSeparator(char c) { return c == ' ' || c == ','; }

// Cleans "load" in one user's registry and reports what it did. Returns false
// when the scan is to stop.
bool CleanOne(ScanEngine& engine, const platform::UserRegistry& user) {
  if (std::string why = user.registry->ReadOnlyReason(); !why.empty()) {
    // A registry that must be left as it is: once per run, though the
    // cleanup runs before and after the walk.
    if (!engine.registriesReported.insert(user.location).second) return true;
    return engine.reporter.ReportNotExamined(user.location, why) != 0;
  }
  auto key = user.registry->OpenKey(platform::RegistryRoot::kCurrentUser, kWindowsKeyPath);
  if (!key) return true;
  auto data = key->QueryValue(kLoadValueName, kLoadValueCapacity);
  if (!data || !NamesWormLoader(*data)) return true;
  // A removal that failed is not tried and reported again by the second run;
  // one that succeeded is, should the entry be back.
  if (engine.registriesReported.contains(user.location)) return true;

  std::string_view text(*data);
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> removed;
  std::string kept = WithoutWormEntries(text, &removed);
  const bool nothingLeft = std::all_of(kept.begin(), kept.end(), IsSeparator);
  const std::string shown = user.location + "\\" + std::string(kWindowsKeyPath) + "\\" + std::string(kLoadValueName);
  Detection detection(shown.c_str(), reasons::kStartupEntry, RemovalAction::kRemove);
  detection.entries = removed;
  if (engine.reporter.ReportDetection(detection) == 0) {
    return false;
  }
  const bool done = nothingLeft ? key->DeleteValue(kLoadValueName) : key->SetString(kLoadValueName, kept);
  if (!done) {
    engine.registriesReported.insert(user.location);
    const std::string why = key->LastRefusal();
    return engine.reporter.ReportOutcome(ReportCode::kCleanFailed, why.empty() ? "the registry refused the change"
                                                                                : "not changed: " + why) != 0;
  }
  // Nothing else was in the value: the value itself is deleted.
  return engine.reporter.ReportOutcome(ReportCode::kCleaned, {},
                                       nothingLeft ? RemovalAction::kDelete : RemovalAction::kRemove) != 0;
}

}  // namespace

bool NamesWormLoader(std::string_view data) {
  std::array<char, kLoadValueCapacity> buffer{};
  std::copy_n(data.begin(), std::min(data.size(), buffer.size()), buffer.begin());
  buffer.back() = '\0';
  return ContainsWormLoader(std::string_view(buffer.data()));
}

std::string WithoutWormEntries(std::string_view list, std::vector<std::string>* removed) {
  // The list as runs: separators, entry, separators, entry, ..., separators.
  std::string out;
  std::string pendingSeparator;  // what followed the last kept entry
  bool keptAny = false;
  size_t i = 0;
  while (i < list.size() && IsSeparator(list[i])) out += list[i++];
  while (i < list.size()) {
    size_t end = i;
    while (end < list.size() && !IsSeparator(list[end])) ++end;
    std::string_view entry = list.substr(i, end - i);
    size_t next = end;
    while (next < list.size() && IsSeparator(list[next])) ++next;
    std::string_view separator = list.substr(end, next - end);
    if (ContainsWormLoader(entry)) {
      if (removed) removed->emplace_back(entry);
    } else {
      if (keptAny) out += pendingSeparator;
      out += entry;
      pendingSeparator = std::string(separator);
      keptAny = true;
    }
    // The list's own trailing separators stay after whatever is kept last.
    if (next == list.size() && keptAny) out += separator;
    i = next;
  }
  return out;
}

void CleanLoadValue(ScanEngine& engine, ScanOwner& owner) {
  if (!owner.IsAlive()) return;
  std::vector<platform::UserRegistry> current;
  std::span<const platform::UserRegistry> users = engine.services.userRegistries;
  if (users.empty() && engine.services.registry != nullptr) {
    current.push_back({"HKEY_CURRENT_USER", "", engine.services.registry});
    users = current;
  }
  for (const platform::UserRegistry& user : users) {
    if (user.registry == nullptr) continue;
    if (!owner.IsAlive() || !CleanOne(engine, user)) return;
  }
}

}  // namespace tk
