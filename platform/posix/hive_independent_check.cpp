/*
 * Checks a hive change with libregf: the hive before and after is each dumped in full, in the
 * reader's depth-first order, the expected change is applied to the first dump, and the two must
 * then match entry by entry. CheckChangeIndependently forks a child that runs Compare under an
 * address-space bound and an alarm, and reports back one message through a pipe. The parent waits
 * against its own deadline, kills the child when that passes, and turns the child's exit status
 * and message into the result. IndependentDump runs the same dump in the calling process, without
 * those bounds.
 */
#include "platform/posix/hive_independent_check.h"

#include <fcntl.h>
#include <libregf.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/hive/hive_image.h"
#include "platform/posix/unique_fd.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the address sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__;
// either sets the one macro the rest of the file tests.
#define TK_SANITIZED_ADDRESSES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TK_SANITIZED_ADDRESSES 1
#endif
#if defined(TK_SANITIZED_ADDRESSES)
#include <sanitizer/lsan_interface.h>
#endif

namespace tk::platform::posix {
namespace {

using hive::kHiveHeaderSize;

// The reader may take this much memory beyond what the scan already holds.
constexpr rlim_t kReaderMemory = rlim_t{1} << 30;
// The parent's deadline; the child's own alarm is set 5 seconds later, so the parent normally
// kills the child first.
constexpr int kReaderSeconds = 120;
// More keys and values than a hive of the size the scan accepts can hold.
constexpr size_t kMaxEntries = 50'000'000;

// One key or value of a dump, in the order Dump emits them.
struct Entry {
  bool isKey = false;
  int64_t keyOffset = 0;    // the key's (or the value's key's) cell, as the reader names it
  int64_t valueOffset = 0;  // the value's cell
  std::string path;         // the key's path: each name as stored, after its length
  std::string name;         // a value's name as stored
  uint32_t type = 0;
  std::string data;

  // Compares everything but the two offsets, which serve only to locate the changed entry in
  // Apply.
  bool SameContent(const Entry& other) const {
    return isKey == other.isKey && path == other.path && name == other.name && type == other.type && data == other.data;
  }
};

// Takes ownership of `error` and frees it; the library's text is cut to 512 bytes and its newlines
// become spaces so the reason stays on one line.
std::string ErrorText(libregf_error_t* error) {
  if (error == nullptr) return "the second reader failed";
  char text[512] = {};
  libregf_error_sprint(error, text, sizeof(text));
  libregf_error_free(&error);
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return "the second reader failed: " + out;
}

// Each deleter passes no error object, so a failure while freeing is not reported.
struct KeyFree {
  void operator()(libregf_key_t* key) const { libregf_key_free(&key, nullptr); }
};
struct ValueFree {
  void operator()(libregf_value_t* value) const { libregf_value_free(&value, nullptr); }
};
struct FileFree {
  void operator()(libregf_file_t* file) const {
    libregf_file_close(file, nullptr);
    libregf_file_free(&file, nullptr);
  }
};
using Key = std::unique_ptr<libregf_key_t, KeyFree>;
using Value = std::unique_ptr<libregf_value_t, ValueFree>;
using File = std::unique_ptr<libregf_file_t, FileFree>;

// The reader opens files by name: the bytes go into an anonymous file.
UniqueFd MemoryFile(const std::vector<uint8_t>& bytes) {
  // On any failed write the descriptor is dropped and an invalid one is returned, which Dump
  // reports as a failure to hand over the hive.
  UniqueFd fd(memfd_create("hive", MFD_CLOEXEC));
  size_t done = 0;
  while (fd.valid() && done < bytes.size()) {
    ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return UniqueFd();
    done += static_cast<size_t>(n);
  }
  return fd;
}

std::string LengthPrefixed(const std::string& name) { return std::to_string(name.size()) + ":" + name; }

// The dump in the reader's order: a key, its values, then its subkeys.
bool Dump(const std::vector<uint8_t>& bytes, std::vector<Entry>& out, std::string& error) {
#if defined(TK_SANITIZED_ADDRESSES)
  // The library leaves some of its allocations behind on hostile hives; they
  // are its own, not the scan's, and not reported as the scan's leaks.
  __lsan::ScopedDisabler libraryAllocations;
#endif
  UniqueFd fd = MemoryFile(bytes);
  if (!fd.valid()) {
    error = "cannot hand the hive to the second reader";
    return false;
  }
  // Opening /proc/self/fd/N makes a new open of the anonymous file, reading from its start
  // although this descriptor was left at its end.
  const std::string name = "/proc/self/fd/" + std::to_string(fd.get());
  libregf_error_t* failure = nullptr;
  libregf_file_t* raw = nullptr;
  // The comma expression stores the reason in `error` and returns false; the same form is used for
  // every later failure.
  if (libregf_file_initialize(&raw, &failure) != 1) return error = ErrorText(failure), false;
  File file(raw);
  if (libregf_file_open(file.get(), name.c_str(), LIBREGF_OPEN_READ, &failure) != 1) {
    return error = ErrorText(failure), false;
  }
  libregf_key_t* rootRaw = nullptr;
  if (libregf_file_get_root_key(file.get(), &rootRaw, &failure) != 1) return error = ErrorText(failure), false;
  // An explicit stack instead of recursion, so a deeply nested hive cannot exhaust the call stack.
  std::vector<std::pair<Key, std::string>> pending;
  pending.emplace_back(Key(rootRaw), std::string());
  while (!pending.empty()) {
    auto [key, path] = std::move(pending.back());
    pending.pop_back();
    off64_t keyOffset = 0;
    size_t nameSize = 0;
    if (libregf_key_get_offset(key.get(), &keyOffset, &failure) != 1 ||
        libregf_key_get_name_size(key.get(), &nameSize, &failure) != 1) {
      return error = ErrorText(failure), false;
    }
    std::string keyName(nameSize, '\0');
    if (nameSize > 0 &&
        libregf_key_get_name(key.get(), reinterpret_cast<uint8_t*>(keyName.data()), nameSize, &failure) != 1) {
      return error = ErrorText(failure), false;
    }
    // A key's path ends with its own name: a root named "ROOT" gives "4:ROOT" and its subkey "Run"
    // gives "4:ROOT\3:Run"; the length prefix keeps a name holding "\" from reading as two names.
    path += LengthPrefixed(keyName);
    out.push_back(Entry{true, keyOffset, 0, path, {}, 0, {}});
    int values = 0;
    if (libregf_key_get_number_of_values(key.get(), &values, &failure) != 1) return error = ErrorText(failure), false;
    for (int i = 0; i < values; ++i) {
      libregf_value_t* valueRaw = nullptr;
      if (libregf_key_get_value(key.get(), i, &valueRaw, &failure) != 1) return error = ErrorText(failure), false;
      Value value(valueRaw);
      // A value carries its key's offset and path, which Apply and SameContent rely on.
      Entry entry{false, keyOffset, 0, path, {}, 0, {}};
      size_t size = 0;
      if (libregf_value_get_offset(value.get(), &entry.valueOffset, &failure) != 1 ||
          libregf_value_get_name_size(value.get(), &size, &failure) != 1) {
        return error = ErrorText(failure), false;
      }
      // Names and data are kept as the raw bytes the reader returns, with no conversion.
      entry.name.resize(size);
      if (size > 0 &&
          libregf_value_get_name(value.get(), reinterpret_cast<uint8_t*>(entry.name.data()), size, &failure) != 1) {
        return error = ErrorText(failure), false;
      }
      if (libregf_value_get_value_type(value.get(), &entry.type, &failure) != 1 ||
          libregf_value_get_value_data_size(value.get(), &size, &failure) != 1) {
        return error = ErrorText(failure), false;
      }
      entry.data.resize(size);
      if (size > 0 && libregf_value_get_value_data(value.get(), reinterpret_cast<uint8_t*>(entry.data.data()), size,
                                                   &failure) != 1) {
        return error = ErrorText(failure), false;
      }
      out.push_back(std::move(entry));
    }
    int subkeys = 0;
    if (libregf_key_get_number_of_sub_keys(key.get(), &subkeys, &failure) != 1) return error = ErrorText(failure), false;
    // Pushed last first, so that they are dumped in their order.
    for (int i = subkeys - 1; i >= 0; --i) {
      libregf_key_t* childRaw = nullptr;
      if (libregf_key_get_sub_key(key.get(), i, &childRaw, &failure) != 1) return error = ErrorText(failure), false;
      pending.emplace_back(Key(childRaw), path + "\\");
    }
    // Checked once per key, so the dump may pass the bound by that key's values before it stops.
    if (out.size() > kMaxEntries) return error = "more keys and values than the hive can hold", false;
  }
  return true;
}

// The dump of the hive before, changed as `change` says: the reader names
// a cell by the file offset of its content.
std::string Apply(std::vector<Entry>& dump, const ExpectedChange& change) {
  // A cell at 0x20 in the bins is named kHiveHeaderSize + 0x24: the 4 skips the cell's size field
  // before its content.
  const int64_t key = kHiveHeaderSize + int64_t{change.keyCell} + 4;
  const int64_t value = kHiveHeaderSize + int64_t{change.valueCell} + 4;
  // An added value goes after the key's last value and before the next key entry, which must be
  // where the second reader lists it after the change; its value offset is left at 0 because
  // SameContent ignores it.
  if (change.kind == ExpectedChange::Kind::kAdd) {
    auto at = std::find_if(dump.begin(), dump.end(), [&](const Entry& e) { return e.isKey && e.keyOffset == key; });
    if (at == dump.end()) return "the second reader does not see the key changed";
    auto end = std::next(at);
    while (end != dump.end() && !end->isKey) ++end;
    dump.insert(end, Entry{false, key, 0, at->path, change.name, change.type, change.data});
    return {};
  }
  // A removed or changed value is found by both its key's cell and its own cell.
  auto at = std::find_if(dump.begin(), dump.end(),
                         [&](const Entry& e) { return !e.isKey && e.keyOffset == key && e.valueOffset == value; });
  if (at == dump.end()) return "the second reader does not see the value changed";
  // Any kind other than add or remove keeps the value's name and replaces only its type and data.
  if (change.kind == ExpectedChange::Kind::kRemove) {
    dump.erase(at);
  } else {
    at->type = change.type;
    at->data = change.data;
  }
  return {};
}

std::string Compare(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                    const ExpectedChange& change) {
  std::vector<Entry> old;
  std::vector<Entry> now;
  std::string error;
  if (!Dump(before, old, error)) return "before the change, " + error;
  if (!Dump(after, now, error)) return "after the change, " + error;
  if (std::string why = Apply(old, change); !why.empty()) return why;
  // After Apply, the counts must be equal and every entry must match in order, so an extra,
  // missing or reordered key or value fails the check.
  if (old.size() != now.size()) {
    return "the second reader sees " + std::to_string(now.size()) + " keys and values after the change, not " +
           std::to_string(old.size());
  }
  for (size_t i = 0; i < old.size(); ++i) {
    if (!old[i].SameContent(now[i])) return "the second reader sees entry " + std::to_string(i) + " changed";
  }
  return {};
}

#if !defined(TK_SANITIZED_ADDRESSES)
// The child's address-space use now, in bytes.
rlim_t AddressSpaceInUse() {
  // The first field of statm is the total program size in pages; if it cannot be read, the use
  // counts as 0 and the bound is just kReaderMemory.
  FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}
#endif

// Runs only in the forked child and never returns: _exit ends it without running destructors or
// exit handlers for the state copied from the parent.
[[noreturn]] void RunChild(int out, const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                           const ExpectedChange& change) {
#if !defined(TK_SANITIZED_ADDRESSES)
  // A sanitizer's shadow memory does not live under such a bound.
  const rlimit memory{AddressSpaceInUse() + kReaderMemory, AddressSpaceInUse() + kReaderMemory};
  setrlimit(RLIMIT_AS, &memory);
#endif
  // The alarm's default action ends the child, so a looping reader stops even if the parent is not
  // waiting on its deadline.
  alarm(kReaderSeconds + 5);
  std::string why = Compare(before, after, change);
  const std::string message = why.empty() ? "ok" : why;
  // The message is cut to 1000 bytes; the parent reads at most 4096.
  ssize_t ignored = write(out, message.data(), std::min<size_t>(message.size(), 1000));
  (void)ignored;
  _exit(why.empty() ? 0 : 1);
}

}  // namespace

std::string CheckChangeIndependently(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                                     const ExpectedChange& change) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "cannot start the second reader";
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const pid_t child = fork();
  if (child < 0) return "cannot start the second reader";
  // The child never returns from RunChild, so these descriptors are not closed by their
  // destructors in the child.
  if (child == 0) RunChild(writeEnd.get(), before, after, change);
  // Closing the parent's write end lets read see end of file once the child has exited; otherwise
  // the loop would only end at the deadline.
  writeEnd = UniqueFd();
  std::string message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReaderSeconds);
  bool timedOut = false;
  for (;;) {
    // The time left is recomputed on each pass, so retries after EINTR do not extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd wait{readEnd.get(), POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll error other than EINTR ends the wait without a timeout; waitpid then waits for the
    // child, which the alarm bounds.
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    char buffer[1024];
    const ssize_t n = read(readEnd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 4096 bytes the pipe is still drained but nothing more is kept.
    if (message.size() < 4096) message.append(buffer, static_cast<size_t>(n));
  }
  // After a kill the child is still reaped below, so no zombie is left.
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return "the second reader took longer than " + std::to_string(kReaderSeconds) + " seconds";
  // An abort, a crash or the child's own alarm is reported here by the signal's number.
  if (WIFSIGNALED(status)) return "the second reader stopped on signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return message.empty() ? "the second reader failed" : message;
  // An exit of 0 counts as a pass only together with the message "ok".
  return message == "ok" ? std::string() : "the second reader failed";
}

// Each value line has the form "value 4:ROOT = 3:Foo type 1 5:bytes"; the data is raw bytes, so a
// line may hold any byte.
std::vector<std::string> IndependentDump(const std::vector<uint8_t>& hive, std::string* error) {
  std::vector<Entry> dump;
  std::string why;
  if (!Dump(hive, dump, why)) {
    if (error) *error = why;
    return {};
  }
  std::vector<std::string> lines;
  for (const Entry& e : dump) {
    lines.push_back(e.isKey ? "key " + e.path
                            : "value " + e.path + " = " + LengthPrefixed(e.name) + " type " + std::to_string(e.type) +
                                  " " + LengthPrefixed(e.data));
  }
  return lines;
}

}  // namespace tk::platform::posix
