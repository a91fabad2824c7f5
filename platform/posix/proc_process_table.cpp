// /proc realisation of the process services.
#include "platform/posix/proc_process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <climits>
#include <cstdio>
#include <utility>

#include "common/ascii_lower.h"
#include "common/byte_view.h"
#include "platform/posix/unique_fd.h"

namespace tk::platform::posix {
namespace {

// The PE fields that give a mapped image's size.
constexpr size_t kPeHeaderWindow = 0x400;
constexpr size_t kLfanewOffset = 0x3C;
constexpr size_t kSizeOfImageOffset = 24 + 56;  // signature, file header, then the optional header's field

// What the kernel appends to the path of a mapping whose file was deleted or
// replaced after it was mapped.
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool EndsWithExe(std::string_view path) {
  constexpr std::string_view kExe = ".exe";
  if (path.size() < kExe.size()) return false;
  return AsciiLowerCopy(path.substr(path.size() - kExe.size())) == kExe;
}

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  bool readable = false;
  std::string_view path;
};

// One line of /proc/PID/maps: "start-end perms offset dev inode   path".
std::optional<Mapping> ParseMapsLine(std::string_view line) {
  Mapping mapping;
  auto field = [&](size_t& pos) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t from = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(from, pos - from);
  };
  size_t pos = 0;
  std::string_view range = field(pos);
  std::string_view permissions = field(pos);
  mapping.readable = !permissions.empty() && permissions.front() == 'r';
  std::string_view offset = field(pos);
  field(pos);  // device
  field(pos);  // inode
  while (pos < line.size() && line[pos] == ' ') ++pos;
  mapping.path = line.substr(pos);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto parseHex = [](std::string_view text, uint64_t& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  if (!parseHex(range.substr(0, dash), mapping.start) || !parseHex(range.substr(dash + 1), mapping.end) ||
      !parseHex(offset, mapping.offset) || mapping.end < mapping.start) {
    return std::nullopt;
  }
  return mapping;
}

std::optional<std::string> ReadAll(int fd) {
  std::string text;
  std::array<char, 8192> chunk{};
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk.data(), static_cast<size_t>(n));
  }
}

// The first line of a small /proc file of one process, without its line break.
std::string FirstLineOf(int folder, const char* name) {
  UniqueFd file(openat(folder, name, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  auto text = ReadAll(file.get());
  if (!text) return {};
  return text->substr(0, text->find('\n'));
}

// The command name from /proc/PID/comm, which every user may read.
std::string CommandName(int proc, const char* id) {
  UniqueFd folder(openat(proc, id, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.valid() ? FirstLineOf(folder.get(), "comm") : std::string();
}

// The user ids (real, effective, saved, file system) from /proc/PID/status,
// which every user may read.
std::optional<std::array<uid_t, 4>> UserIdsOf(int folder) {
  UniqueFd file(openat(folder, "status", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  auto text = ReadAll(file.get());
  if (!text) return std::nullopt;
  size_t at = text->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::array<uid_t, 4> ids{};
  const char* cursor = text->data() + at + 5;
  const char* end = text->data() + text->size();
  for (uid_t& value : ids) {
    while (cursor < end && (*cursor == ' ' || *cursor == '\t')) ++cursor;
    auto [next, error] = std::from_chars(cursor, end, value);
    if (error != std::errc()) return std::nullopt;
    cursor = next;
  }
  return ids;
}

// Why the kernel refused this user the memory of the process in `folder`:
// a process of another user (as the ptrace access check sees it), or one of
// this user's own that the kernel's ptrace restrictions (Yama's ptrace_scope,
// a process that made itself undumpable) keep out of reach.
OpenError RefusalOf(int folder) {
  auto ids = UserIdsOf(folder);
  if (!ids) return OpenError::kDenied;
  const uid_t self = geteuid();
  for (uid_t id : *ids) {
    if (id != self) return OpenError::kOtherUser;
  }
  return OpenError::kRestricted;
}

class ProcProcess final : public Process {
 public:
  ProcProcess(uint32_t id, UniqueFd directory, UniqueFd memory, UniqueFd pidfd,
              const ProcProcessTable::PathTranslator& translate)
      : id_(id),
        directory_(std::move(directory)),
        memory_(std::move(memory)),
        pidfd_(std::move(pidfd)),
        translate_(translate) {}

  std::optional<std::vector<ModuleEntry>> Modules() override {
    std::string text;
    auto mappings = ReadMaps(text);
    if (!mappings) {
      // A process that ended leaves its folder without "maps" (ENOENT) or
      // with one that cannot be read (ESRCH).
      const int error = errno;
      modulesFailure_ = error == ENOENT || error == ESRCH
                            ? ModuleListFailure{ModuleListFailure::Kind::kGone, {}}
                            : ModuleListFailure{ModuleListFailure::Kind::kFailed, std::strerror(error)};
      return std::nullopt;
    }

    std::vector<ModuleEntry> modules;
    std::vector<std::string_view> seen;
    for (size_t i = 0; i < mappings->size(); ++i) {
      const Mapping& first = (*mappings)[i];
      // The image of a file that is gone stays mapped and readable; it is
      // named by the path it was loaded under.
      std::string_view loadedPath = first.path;
      const bool gone = loadedPath.ends_with(kDeletedSuffix);
      if (gone) loadedPath.remove_suffix(kDeletedSuffix.size());
      if (first.offset != 0 || loadedPath.empty() || loadedPath.front() != '/' || !EndsWithExe(loadedPath)) continue;
      bool known = false;
      for (std::string_view path : seen) known = known || path == first.path;
      if (known) continue;
      seen.push_back(first.path);

      // The image runs to the last of the file's mappings that follow, over
      // any gap a page left unmapped makes.
      uint64_t spanEnd = first.end;
      for (size_t j = i + 1; j < mappings->size() && (*mappings)[j].path == first.path; ++j) {
        spanEnd = (*mappings)[j].end;
      }
      ModuleEntry module;
      module.path = translate_ ? translate_(loadedPath) : std::string(loadedPath);
      module.base = first.start;
      module.size = DeclaredImageSize(first.start).value_or(spanEnd - first.start);
      module.fileGone = gone;
      modules.push_back(std::move(module));
    }
    return modules;
  }

  bool ReadMemory(uint64_t address, std::span<uint8_t> out) override {
    if (address > static_cast<uint64_t>(LLONG_MAX) || out.size() > static_cast<uint64_t>(LLONG_MAX) - address) {
      return false;
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = pread(memory_.get(), out.data() + done, out.size() - done, static_cast<off_t>(address + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The mappings with read permission, as /proc/PID/maps lists them.
  std::vector<MemoryRange> ReadableRanges(uint64_t address, uint64_t size) override {
    std::vector<MemoryRange> ranges;
    std::string text;
    auto mappings = ReadMaps(text);
    if (!mappings || size > UINT64_MAX - address) return ranges;
    const uint64_t end = address + size;
    for (const Mapping& mapping : *mappings) {
      const uint64_t from = std::max(mapping.start, address);
      const uint64_t to = std::min(mapping.end, end);
      if (!mapping.readable || from >= to) continue;
      if (!ranges.empty() && ranges.back().start + ranges.back().size == from) {
        ranges.back().size += to - from;
      } else {
        ranges.push_back({from, to - from});
      }
    }
    return ranges;
  }

  ModuleListFailure ModulesFailure() const override { return modulesFailure_; }

  bool Terminate() override {
    if (pidfd_.valid()) return syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0;
    return kill(static_cast<pid_t>(id_), SIGKILL) == 0;
  }

 private:
  // The lines of /proc/PID/maps, viewing `text`, which keeps them.
  std::optional<std::vector<Mapping>> ReadMaps(std::string& text) {
    UniqueFd maps(openat(directory_.get(), "maps", O_RDONLY | O_CLOEXEC));
    if (!maps.valid()) return std::nullopt;
    auto read = ReadAll(maps.get());
    if (!read) return std::nullopt;
    text = std::move(*read);
    std::vector<Mapping> mappings;
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      if (auto mapping = ParseMapsLine(rest.substr(0, end))) mappings.push_back(*mapping);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return mappings;
  }

  // SizeOfImage of a PE header mapped at base, as a loader lays the image out.
  std::optional<uint64_t> DeclaredImageSize(uint64_t base) {
    std::array<uint8_t, kPeHeaderWindow> header{};
    if (!ReadMemory(base, header)) return std::nullopt;
    ByteView view(header);
    if (!view.EqualsAt(0, "MZ")) return std::nullopt;
    auto lfanew = view.U32At(kLfanewOffset);
    if (!lfanew || !view.EqualsAt(*lfanew, std::string_view("PE\0\0", 4))) return std::nullopt;
    auto size = view.U32At(static_cast<size_t>(*lfanew) + kSizeOfImageOffset);
    if (!size || *size == 0) return std::nullopt;
    return *size;
  }

  uint32_t id_;
  UniqueFd directory_;
  UniqueFd memory_;
  UniqueFd pidfd_;
  const ProcProcessTable::PathTranslator& translate_;
  ModuleListFailure modulesFailure_;
};

}  // namespace

ProcProcessTable::ProcProcessTable(PathTranslator toEnginePath) : toEnginePath_(std::move(toEnginePath)) {}

std::optional<std::vector<ProcessEntry>> ProcProcessTable::Snapshot() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::vector<ProcessEntry> processes;
  while (struct dirent* entry = readdir(proc)) {
    std::string_view name = entry->d_name;
    uint32_t id = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (error == std::errc() && end == name.data() + name.size() && id != 0) {
      processes.push_back({id, CommandName(dirfd(proc), entry->d_name)});
    }
  }
  closedir(proc);
  return processes;
}

OpenResult ProcProcessTable::Open(uint32_t id) {
  constexpr Error<OpenError> kGone{OpenError::kGone, "process"};
  if (id == 0 || id > static_cast<uint32_t>(INT_MAX)) return kGone;
  // The pidfd is taken first. While its process has not been reaped its id
  // cannot be reused, so the /proc folder opened next belongs to it when the
  // process still exists afterwards.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0)));
  if (!pidfd.valid() && errno != ENOSYS) return kGone;
  std::string folder = "/proc/" + std::to_string(id);
  UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return kGone;
  // Signal 0 only asks whether the process exists: EPERM (another user's
  // process) says that it does.
  if (pidfd.valid() && syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0 && errno != EPERM) {
    return kGone;
  }
  UniqueFd memory(openat(directory.get(), "mem", O_RDONLY | O_CLOEXEC));
  if (!memory.valid()) {
    if (errno != EACCES && errno != EPERM) return kGone;
    return Error<OpenError>{RefusalOf(directory.get()), "process memory"};
  }
  return std::unique_ptr<Process>(
      std::make_unique<ProcProcess>(id, std::move(directory), std::move(memory), std::move(pidfd), toEnginePath_));
}

}  // namespace tk::platform::posix
