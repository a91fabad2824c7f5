// A user's hive as the scan cleans it: read whole, the start-up value read,
// and the worm's entry taken out (the value deleted, or its text shortened,
// by the input's length). Whenever a change was written, the second
// reader's dump of the file must be the dump before with only that value
// gone or changed: anything else is a hive broken by the cleanup.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/ascii_lower.h"
#include "fuzz/scratch_files.h"
#include "platform/posix/hive_independent_check.h"
#include "platform/posix/hive_registry.h"

namespace {

// Reads one length-prefixed field ("4:name") at `at`, moving past it.
bool Field(const std::string& line, size_t& at, std::string* out) {
  const size_t colon = line.find(':', at);
  if (colon == std::string::npos || colon == at || colon - at > 10) return false;
  const size_t length = std::strtoul(line.substr(at, colon - at).c_str(), nullptr, 10);
  if (length > line.size() - colon - 1) return false;
  if (out) *out = line.substr(colon + 1, length);
  at = colon + 1 + length;
  return true;
}

// A dump line ("value " path " = " name " type " ...) of a value named
// load, whatever its case, stored as Latin-1 or as UTF-16.
bool IsLoadLine(const std::string& line) {
  if (line.rfind("value ", 0) != 0) return false;
  size_t at = 6;
  while (Field(line, at, nullptr) && line.compare(at, 1, "\\") == 0) ++at;
  if (line.compare(at, 3, " = ") != 0) return false;
  at += 3;
  std::string name;
  if (!Field(line, at, &name)) return false;
  name = tk::AsciiLowerCopy(name);
  return name == "load" || name == std::string("l\0o\0a\0d\0", 8);
}

// The dumps agree but for one load line changed (`removed`: gone).
bool DiffersByLoadOnly(const std::vector<std::string>& before, const std::vector<std::string>& after, bool removed) {
  if (before.size() != after.size() + (removed ? 1 : 0)) return false;
  size_t differences = 0;
  for (size_t i = 0, j = 0; i < before.size(); ++i, ++j) {
    if (j < after.size() && before[i] == after[j]) continue;
    if (!IsLoadLine(before[i]) || ++differences > 1) return false;
    if (removed) {
      --j;
    } else if (!IsLoadLine(after[j])) {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> ReadBack(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& scratch = tk::fuzz::Scratch();
  const std::string file = scratch.Write("NTUSER.DAT", data, size);
  tk::platform::posix::HiveRegistry registry(file);
  if (!registry.ReadOnlyReason().empty()) return 0;
  auto key = registry.OpenKey(tk::platform::RegistryRoot::kCurrentUser,
                              "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows");
  if (!key) return 0;
  auto text = key->QueryValue("load", 512);
  if (!text) return 0;
  const bool remove = size % 2 == 1;
  const std::string shorter = text->substr(0, text->find('\0') / 2);
  if (!(remove ? key->DeleteValue("load") : key->SetString("load", shorter))) return 0;

  const std::vector<uint8_t> before(data, data + size);
  std::string error;
  const auto old = tk::platform::posix::IndependentDump(before, &error);
  if (!error.empty()) std::abort();  // a change was proven against a dump that fails
  const auto now = tk::platform::posix::IndependentDump(ReadBack(file), &error);
  if (!error.empty() || !DiffersByLoadOnly(old, now, remove)) std::abort();
  return 0;
}
