// The start-up value cleanup. The whole value goes, not only the worm's part
// of it: the value is a list of programs and the worm's entry cannot be told
// apart from the others by anything but this name.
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

}  // namespace

bool NamesWormLoader(std::string_view data) {
  std::array<char, kLoadValueCapacity> buffer{};
  std::copy_n(data.begin(), std::min(data.size(), buffer.size()), buffer.begin());
  buffer.back() = '\0';
  std::string text = AsciiLowerCopy(std::string_view(buffer.data()));
  return std::any_of(kWormLoaderNames.begin(), kWormLoaderNames.end(),
                     [&](std::string_view name) { return text.find(name) != std::string::npos; });
}

void CleanLoadValue(ScanEngine& engine, ScanOwner& owner) {
  platform::Registry* registry = engine.services.registry;
  if (registry == nullptr || !owner.IsAlive()) return;
  auto key = registry->OpenKey(platform::RegistryRoot::kCurrentUser, kWindowsKeyPath);
  if (!key) return;
  auto data = key->QueryValue(kLoadValueName, kLoadValueCapacity);
  if (!data) return;
  if (!NamesWormLoader(*data)) return;
  const std::string shown = "HKEY_CURRENT_USER\\" + std::string(kWindowsKeyPath) + "\\" + std::string(kLoadValueName);
  if (engine.reporter.ReportDetection({shown.c_str(), reasons::kStartupEntry, RemovalAction::kRemove}) == 0) return;
  if (key->DeleteValue(kLoadValueName)) {
    engine.reporter.ReportOutcome(ReportCode::kCleaned);
  } else {
    engine.reporter.ReportOutcome(ReportCode::kCleanFailed, "the value could not be deleted");
  }
}

}  // namespace tk
