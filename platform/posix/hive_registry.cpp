// The hive registry over the project's own hive reader and in-place writer,
// with every change proven by a second reader before it is written.
#include "platform/posix/hive_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/byte_view.h"
#include "common/utf16.h"
#include "platform/posix/hive_edit.h"
#include "platform/posix/hive_image.h"
#include "platform/posix/hive_independent_check.h"
#include "platform/posix/unique_fd.h"

namespace tk::platform::posix {
namespace {

constexpr std::string_view kHiveMagic = "regf";

// A hive is read whole into memory: larger files are left alone.
constexpr off_t kMaxHiveSize = off_t{256} << 20;
// A file whose allocated blocks fall this far below its length is sparse:
// its length says nothing about the hive it holds.
constexpr off_t kSparseFactor = 8;

// What the path names when it is not a regular file; empty when it is (or
// is gone, which opening it says).
std::string NotAFile(const std::string& file) {
  struct stat info {};
  if (lstat(file.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
  if (S_ISLNK(info.st_mode)) return "a symbolic link, which is never followed";
  if (S_ISDIR(info.st_mode)) return "a folder, not a hive file";
  if (S_ISFIFO(info.st_mode)) return "a FIFO, not a hive file";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device, not a hive file";
  return "not a regular file";
}

// The hive file's bytes, read through a descriptor kept open (for writing
// when a change is meant), so that what is checked and what is written are
// the same file.
struct HiveFile {
  UniqueFd fd;
  std::vector<uint8_t> bytes;
};

HiveRead<HiveFile> ReadHiveFile(const std::string& file, bool write) {
  using R = HiveRead<HiveFile>;
  // Nothing but a regular file is opened: opening a FIFO or a device may
  // block or act.
  if (std::string what = NotAFile(file); !what.empty()) return R::Fail(what);
  UniqueFd fd(open(file.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return R::Fail(errno == ELOOP ? "a symbolic link, which is never followed" : "it cannot be opened");
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return R::Fail("not a regular file");
  if (info.st_size > kMaxHiveSize) {
    return R::Fail("too large: " + std::to_string(info.st_size) + " bytes, more than the 256 MiB a hive is read to");
  }
  // A file system that cannot tell holes answers with the file's end (or
  // fails): only the block count speaks then.
  const off_t hole = lseek(fd.get(), 0, SEEK_HOLE);
  const bool holes = hole >= 0 && hole < info.st_size;
  if (holes || info.st_blocks * 512 * kSparseFactor < info.st_size) {
    return R::Fail("a sparse file, whose length is not the hive's");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return R::Fail("it cannot be read");
    done += static_cast<size_t>(n);
  }
  return {HiveFile{std::move(fd), std::move(bytes)}, {}};
}

struct LoadedHive {
  UniqueFd fd;
  HiveImage image;
};

HiveRead<LoadedHive> LoadHive(const std::string& file, bool write) {
  auto read = ReadHiveFile(file, write);
  if (!read.value) return HiveRead<LoadedHive>::Fail(read.error);
  auto image = HiveImage::Parse(std::move(read.value->bytes));
  if (!image.value) return HiveRead<LoadedHive>::Fail(image.error);
  return {LoadedHive{std::move(read.value->fd), std::move(*image.value)}, {}};
}

std::u16string UnitsOf(std::string_view utf16le) {
  std::u16string units;
  for (size_t i = 0; i + 1 < utf16le.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(utf16le[i]) | static_cast<uint8_t>(utf16le[i + 1]) << 8));
  }
  return units;
}

bool IsText(uint32_t type) { return type == kRegSz || type == kRegExpandSz; }

// UTF-16 LE units up to the first zero unit, as UTF-8: a unit that is not
// valid UTF-16 (a lone surrogate, an odd last byte) reads as U+FFFD, so
// that nothing after it is lost.
std::string TextOf(std::string_view data) {
  HiveName units;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<uint8_t>(data[i]) | static_cast<uint8_t>(data[i + 1]) << 8);
    if (unit == 0) return units.Utf8();
    units.units.push_back(unit);
  }
  if (data.size() % 2 != 0) units.units.push_back(0xDC00);
  return units.Utf8();
}

// Whether the text's units come back the same from their UTF-8 form.
bool TextRoundTrips(std::string_view data) {
  std::string_view units = data;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) {
      units = data.substr(0, i);
      break;
    }
  }
  return Utf16LeToUtf8(units).has_value();
}

// Writes the change over the file it was read from: a new bin first (the
// old header still ends the hive before it), then the patches, then reads
// the file back. Any failure puts the old bytes back.
std::string WriteChange(int fd, const HiveImage& old, const HiveChange& change) {
  const off_t oldSize = static_cast<off_t>(old.bytes().size());
  auto writeAll = [&](uint64_t offset, std::span<const uint8_t> bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  auto undo = [&](size_t patchesWritten) {
    for (size_t i = patchesWritten; i-- > 0;) {
      const HivePatch& patch = change.patches[i];
      writeAll(patch.offset, std::span<const uint8_t>(old.bytes()).subspan(patch.offset, patch.bytes.size()));
    }
    if (ftruncate(fd, oldSize) != 0) {
      // The hive's header still ends it before the bin that stays.
    }
    fsync(fd);
  };
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size != oldSize) return "the file changed while it was checked";
  if (!change.appended.empty() && (!writeAll(oldSize, change.appended) || fsync(fd) != 0)) {
    undo(0);
    return "the new bin could not be written";
  }
  for (size_t i = 0; i < change.patches.size(); ++i) {
    if (!writeAll(change.patches[i].offset, change.patches[i].bytes)) {
      undo(i + 1);
      return "the change could not be written";
    }
  }
  if (fsync(fd) != 0) {
    undo(change.patches.size());
    return "the change could not be written to the disk";
  }
  std::vector<uint8_t> back(change.result.size() + 1);
  size_t done = 0;
  while (done < back.size()) {
    ssize_t n = pread(fd, back.data() + done, back.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != change.result.size() || !std::equal(change.result.begin(), change.result.end(), back.begin())) {
    undo(change.patches.size());
    return "the file read back is not the changed hive";
  }
  return {};
}

class HiveKeyHandle final : public RegistryKey {
 public:
  HiveKeyHandle(HiveRegistry& registry, std::string file, std::string path)
      : registry_(registry), file_(std::move(file)), path_(std::move(path)) {}

  std::optional<std::string> QueryValue(std::string_view name, size_t capacity) override {
    auto hive = LoadHive(file_, false);
    if (!hive.value) return std::nullopt;
    const HiveImage& image = hive.value->image;
    auto key = image.Find(path_);
    if (!key.value) return std::nullopt;
    auto values = image.Values(*key.value);
    if (!values.value) return std::nullopt;
    for (const HiveValue& value : *values.value) {
      if (!value.name.Is(name)) continue;
      auto data = image.Data(value);
      if (!data.value) return std::nullopt;
      std::string out = IsText(value.type) ? TextOf(*data.value) + '\0' : std::move(*data.value);
      if (out.size() > capacity) return std::nullopt;
      return out;
    }
    return std::nullopt;
  }

  // A value keeps its type: a text value's new data are UTF-16, any other
  // value's the text's bytes as they are (with a closing zero when the old
  // data had one). A new value is REG_SZ.
  bool SetString(std::string_view name, std::string_view text) override {
    return Write(name, std::nullopt, std::string(text) + '\0');
  }

  bool SetValueAs(const ValueKind& kind, std::string_view data) override { return Write(kind.name, kind.type, data); }

  std::optional<ValueKind> KindOf(std::string_view name) override {
    auto hive = LoadHive(file_, false);
    if (!hive.value) return std::nullopt;
    auto key = hive.value->image.Find(path_);
    auto values = key.value ? hive.value->image.Values(*key.value) : HiveRead<std::vector<HiveValue>>{};
    if (!values.value) return std::nullopt;
    for (const HiveValue& value : *values.value) {
      if (value.name.Is(name)) return ValueKind{value.name.Utf8(), value.type};
    }
    return std::nullopt;
  }

  bool DeleteValue(std::string_view name) override {
    return Change(name, [&](const HiveImage& image, const HiveKey& key, const std::vector<HiveValue>& values,
                            std::optional<size_t> index, ExpectedChange& expected) -> HiveRead<HiveChange> {
      if (!index) return HiveRead<HiveChange>::Fail("the value does not exist");
      expected.kind = ExpectedChange::Kind::kRemove;
      expected.valueCell = values[*index].cell;
      return PlanRemoveValue(image, key, *index);
    });
  }

  std::string LastRefusal() const override { return refusal_; }

 private:
  // Sets value `name` to `data` as QueryValue gives them (a text value's
  // text ends with its zero): of `type`, or of the existing value's type
  // (REG_SZ for a new one) when none is given.
  bool Write(std::string_view name, std::optional<uint32_t> type, std::string_view data) {
    return Change(name, [&](const HiveImage& image, const HiveKey& key, const std::vector<HiveValue>& values,
                            std::optional<size_t> index, ExpectedChange& expected) -> HiveRead<HiveChange> {
      using R = HiveRead<HiveChange>;
      const std::optional<HiveValue> old = index ? std::optional<HiveValue>(values[*index]) : std::nullopt;
      expected.type = type.value_or(old ? old->type : kRegSz);
      const std::string_view text = data.substr(0, data.find('\0'));
      if (IsText(expected.type)) {
        auto utf16 = Utf8ToUtf16Le(text);
        if (!utf16) return R::Fail("the new text is not valid UTF-8");
        expected.data = *utf16 + std::string(2, '\0');
      } else if (!type && old) {
        // Text written into a value of another type keeps its bytes, with
        // the closing zero the old data had.
        auto oldData = image.Data(*old);
        if (!oldData.value) return R::Fail(oldData.error);
        expected.data = std::string(text);
        if (!oldData.value->empty() && oldData.value->back() == '\0') expected.data += '\0';
      } else {
        expected.data = std::string(data);
      }
      if (!old) {
        auto nameUtf16 = Utf8ToUtf16Le(name);
        if (!nameUtf16) return R::Fail("the value's name is not valid UTF-8");
        const std::u16string nameUnits = UnitsOf(*nameUtf16);
        expected.kind = ExpectedChange::Kind::kAdd;
        const bool latin1 = std::all_of(nameUnits.begin(), nameUnits.end(), [](char16_t u) { return u < 0x100; });
        for (char16_t u : nameUnits) {
          expected.name += static_cast<char>(u & 0xFF);
          if (!latin1) expected.name += static_cast<char>(u >> 8);
        }
        return PlanAddValue(image, key, nameUnits, expected.type, expected.data);
      }
      if (IsText(old->type)) {
        auto oldData = image.Data(*old);
        if (!oldData.value) return R::Fail(oldData.error);
        if (!TextRoundTrips(*oldData.value)) {
          return R::Fail("the value's text holds invalid UTF-16, which a new text would not keep");
        }
      }
      expected.kind = ExpectedChange::Kind::kSetData;
      expected.valueCell = old->cell;
      return PlanSetData(image, key, *index, expected.type, expected.data);
    });
  }

  bool Refuse(std::string why) {
    refusal_ = std::move(why);
    return false;
  }

  // Loads the hive for writing, plans the change to value `name` of the key
  // (its place in the key's list, when it exists), proves it with the second
  // reader and writes it in place.
  template <typename Plan>
  bool Change(std::string_view name, Plan plan) {
    refusal_.clear();
    if (std::string why = registry_.ReadOnlyReason(); !why.empty()) return Refuse(why);
    auto hive = LoadHive(file_, true);
    if (!hive.value) return Refuse(hive.error);
    const HiveImage& image = hive.value->image;
    auto key = image.Find(path_);
    if (!key.value) return Refuse(key.error.empty() ? "the key does not exist" : key.error);
    auto values = image.Values(*key.value);
    if (!values.value) return Refuse(values.error);
    if (std::string why = SharedCellsIn(*values.value); !why.empty()) return Refuse(why);
    std::optional<size_t> index;
    for (size_t i = 0; i < values.value->size(); ++i) {
      if (!(*values.value)[i].name.Is(name)) continue;
      if (index) return Refuse("the key holds two values named " + std::string(name));
      index = i;
    }
    ExpectedChange expected;
    expected.keyCell = key.value->cell;
    auto change = plan(image, *key.value, *values.value, index, expected);
    if (!change.value) return Refuse(change.error);
    // The project's reader reads the result whole before the second one does.
    auto reread = HiveImage::Parse(change.value->result);
    if (!reread.value) return Refuse("the changed hive would not read: " + reread.error);
    if (std::string why = reread.value->CheckWhole(); !why.empty()) return Refuse("the changed hive would not read: " + why);
    if (std::string why = CheckChangeIndependently(image.bytes(), change.value->result, expected); !why.empty()) {
      return Refuse("the change was not proven right: " + why);
    }
    if (std::string why = WriteChange(hive.value->fd.get(), image, *change.value); !why.empty()) return Refuse(why);
    return true;
  }

  HiveRegistry& registry_;
  std::string file_;
  std::string path_;
  std::string refusal_;
};

}  // namespace

bool LooksLikeHive(std::string_view bytes) {
  return bytes.size() >= kHiveMagic.size() && bytes.substr(0, kHiveMagic.size()) == kHiveMagic;
}

HiveRegistry::HiveRegistry(std::string file) : file_(std::move(file)) {}

std::string HiveRegistry::ReadOnlyReason() {
  auto file = ReadHiveFile(file_, false);
  if (!file.value) return file.error;
  // The logs are looked at first: a hive caught mid-write may fail its
  // checksum too, and the logs are what to tell the user about.
  ByteView header(file.value->bytes.data(), file.value->bytes.size());
  if (header.EqualsAt(0, kHiveMagic) && header.U32At(kHivePrimarySequence) != header.U32At(kHiveSecondarySequence)) {
    std::string logs;
    for (const char* suffix : {".LOG1", ".LOG2", ".LOG", ".log1", ".log2", ".log"}) {
      struct stat info {};
      if (stat((file_ + suffix).c_str(), &info) == 0) {
        logs += (logs.empty() ? "" : ", ") + file_.substr(file_.find_last_of('/') + 1) + suffix;
      }
    }
    return "its transaction logs" + (logs.empty() ? std::string() : " (" + logs + ")") +
           " hold changes not yet written into it, so it cannot be cleaned offline: start Windows once, or clean "
           "it from Windows";
  }
  auto image = HiveImage::Parse(std::move(file.value->bytes));
  if (!image.value) return image.error;
  if (std::string why = image.value->CheckWhole(); !why.empty()) return "a hive that does not read whole: " + why;
  return {};
}

std::unique_ptr<RegistryKey> HiveRegistry::OpenKey(RegistryRoot root, std::string_view path) {
  if (root != RegistryRoot::kCurrentUser) return nullptr;
  auto hive = LoadHive(file_, false);
  if (!hive.value || !hive.value->image.Find(path).value) return nullptr;
  return std::make_unique<HiveKeyHandle>(*this, file_, std::string(path));
}

std::unique_ptr<RegistryKey> HiveRegistry::CreateKey(RegistryRoot root, std::string_view path) {
  // Keys are not added to a hive offline: only an existing one opens.
  return OpenKey(root, path);
}

}  // namespace tk::platform::posix
