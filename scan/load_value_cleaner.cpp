// The start-up value cleanup. The value is a list of programs; only the
// worm's entries go, so the other programs keep starting at logon.
#include "scan/load_value_cleaner.h"

#include <algorithm>
#include <array>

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

StartupEntryReport CleanOne(const platform::UserRegistry& user) {
  StartupEntryReport report;
  report.registry = user.location;
  report.user = user.user;
  if (std::string why = user.registry->ReadOnlyReason(); !why.empty()) {
    report.outcome = StartupEntryReport::Outcome::kNotExamined;
    report.why = std::move(why);
    return report;
  }
  auto key = user.registry->OpenKey(platform::RegistryRoot::kCurrentUser, kWindowsKeyPath);
  if (!key) return report;
  auto data = key->QueryValue(kLoadValueName, kLoadValueCapacity);
  if (!data || !NamesWormLoader(*data)) return report;

  std::string_view text(*data);
  text = text.substr(0, text.find('\0'));
  std::string kept = WithoutWormEntries(text, &report.removed);
  bool nothingLeft = std::all_of(kept.begin(), kept.end(), IsSeparator);
  bool done = nothingLeft ? key->DeleteValue(kLoadValueName) : key->SetString(kLoadValueName, kept);
  report.valueDeleted = nothingLeft;
  report.outcome = done ? StartupEntryReport::Outcome::kRemoved : StartupEntryReport::Outcome::kFailed;
  if (!done) report.why = "the registry refused the change";
  return report;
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
    if (user.registry == nullptr || !owner.IsAlive()) continue;
    owner.ReportStartupEntry(CleanOne(user));
  }
}

}  // namespace tk
