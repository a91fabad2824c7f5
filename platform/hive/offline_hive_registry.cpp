// The hive registry over the project's own hive reader and in-place writer,
// with every change proven by a second reader before it is written.
#include "platform/hive/offline_hive_registry.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/byte_view.h"
#include "common/utf16.h"
#include "platform/hive/hive_edit.h"

namespace tk::platform::hive {
namespace {

constexpr std::string_view kHiveMagic = "regf";

struct LoadedHive {
  std::unique_ptr<OpenHiveFile> file;
  HiveImage image;
};

HiveRead<LoadedHive> LoadHive(HiveFileAccess& access, bool write) {
  auto read = access.Read(write);
  if (!read.value) return HiveRead<LoadedHive>::Fail(read.error);
  auto image = HiveImage::Parse(std::move(read.value->bytes));
  if (!image.value) return HiveRead<LoadedHive>::Fail(image.error);
  return {LoadedHive{std::move(read.value->file), std::move(*image.value)}, {}};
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
std::string WriteChange(OpenHiveFile& file, const HiveImage& old, const HiveChange& change) {
  const uint64_t oldSize = old.bytes().size();
  auto undo = [&](size_t patchesWritten) {
    for (size_t i = patchesWritten; i-- > 0;) {
      const HivePatch& patch = change.patches[i];
      // Every patch lies inside the old hive (the plan is made over it).
      if (patch.offset > old.bytes().size() || patch.bytes.size() > old.bytes().size() - patch.offset) continue;
      const auto at = static_cast<size_t>(patch.offset);
      file.WriteAt(patch.offset, std::span<const uint8_t>(old.bytes()).subspan(at, patch.bytes.size()));
    }
    if (!file.Truncate(oldSize)) {
      // The hive's header still ends it before the bin that stays.
    }
    file.Flush();
  };
  if (std::string why = file.StillAsRead(oldSize); !why.empty()) return why;
  if (!change.appended.empty() && (!file.WriteAt(oldSize, change.appended) || !file.Flush())) {
    undo(0);
    return "the new bin could not be written";
  }
  for (size_t i = 0; i < change.patches.size(); ++i) {
    if (!file.WriteAt(change.patches[i].offset, change.patches[i].bytes)) {
      undo(i + 1);
      return "the change could not be written";
    }
  }
  if (!file.Flush()) {
    undo(change.patches.size());
    return "the change could not be written to the disk";
  }
  std::vector<uint8_t> back(change.result.size() + 1);
  const size_t done = file.ReadAt(0, back);
  if (done != change.result.size() || !std::equal(change.result.begin(), change.result.end(), back.begin())) {
    undo(change.patches.size());
    return "the file read back is not the changed hive";
  }
  return {};
}

class HiveKeyHandle final : public RegistryKey {
 public:
  HiveKeyHandle(Registry& registry, HiveFileAccess& file, HiveChecker& checker, std::string path)
      : registry_(registry), file_(file), checker_(checker), path_(std::move(path)) {}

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
                            std::optional<size_t> index, IntendedChange& expected) -> HiveRead<HiveChange> {
      if (!index) return HiveRead<HiveChange>::Fail("the value does not exist");
      expected.cells.kind = ExpectedChange::Kind::kRemove;
      expected.cells.valueCell = values[*index].cell;
      expected.valueIndex = *index;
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
                            std::optional<size_t> index, IntendedChange& intended) -> HiveRead<HiveChange> {
      using R = HiveRead<HiveChange>;
      ExpectedChange& expected = intended.cells;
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
        intended.addedName = nameUnits;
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
      intended.valueIndex = *index;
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
    IntendedChange intended;
    auto key = image.Find(path_, &intended.keyPath);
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
    intended.cells.keyCell = key.value->cell;
    auto change = plan(image, *key.value, *values.value, index, intended);
    if (!change.value) return Refuse(change.error);
    // The project's reader reads the result whole before the second one does.
    auto reread = HiveImage::Parse(change.value->result);
    if (!reread.value) return Refuse("the changed hive would not read: " + reread.error);
    if (std::string why = reread.value->CheckWhole(); !why.empty()) return Refuse("the changed hive would not read: " + why);
    if (std::string why = checker_.Check(image.bytes(), change.value->result, intended); !why.empty()) {
      return Refuse("the change was not proven right: " + why);
    }
    if (std::string why = WriteChange(*hive.value->file, image, *change.value); !why.empty()) return Refuse(why);
    return true;
  }

  Registry& registry_;
  HiveFileAccess& file_;
  HiveChecker& checker_;
  std::string path_;
  std::string refusal_;
};

}  // namespace

bool LooksLikeHive(std::string_view bytes) {
  return bytes.size() >= kHiveMagic.size() && bytes.substr(0, kHiveMagic.size()) == kHiveMagic;
}

OfflineHiveRegistry::OfflineHiveRegistry(std::unique_ptr<HiveFileAccess> file, std::unique_ptr<HiveChecker> checker)
    : file_(std::move(file)), checker_(std::move(checker)) {}

std::string OfflineHiveRegistry::ReadOnlyReason() {
  auto file = file_->Read(false);
  if (!file.value) return file.error;
  // The logs are looked at first: a hive caught mid-write may fail its
  // checksum too, and the logs are what to tell the user about.
  ByteView header(file.value->bytes.data(), file.value->bytes.size());
  if (header.EqualsAt(0, kHiveMagic) && header.U32At(kHivePrimarySequence) != header.U32At(kHiveSecondarySequence)) {
    std::string logs;
    for (const std::string& log : file_->Logs()) logs += (logs.empty() ? "" : ", ") + log;
    return "its transaction logs" + (logs.empty() ? std::string() : " (" + logs + ")") +
           " hold changes not yet written into it, so it cannot be cleaned offline: start Windows once, or clean "
           "it from Windows";
  }
  auto image = HiveImage::Parse(std::move(file.value->bytes));
  if (!image.value) return image.error;
  if (std::string why = image.value->CheckWhole(); !why.empty()) return "a hive that does not read whole: " + why;
  return {};
}

std::unique_ptr<RegistryKey> OfflineHiveRegistry::OpenKey(RegistryRoot root, std::string_view path) {
  if (root != RegistryRoot::kCurrentUser) return nullptr;
  auto hive = LoadHive(*file_, false);
  if (!hive.value || !hive.value->image.Find(path).value) return nullptr;
  return std::make_unique<HiveKeyHandle>(*this, *file_, *checker_, std::string(path));
}

std::unique_ptr<RegistryKey> OfflineHiveRegistry::CreateKey(RegistryRoot root, std::string_view path) {
  // Keys are not added to a hive offline: only an existing one opens.
  return OpenKey(root, path);
}

}  // namespace tk::platform::hive
