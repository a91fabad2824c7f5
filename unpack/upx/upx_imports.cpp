// The packed import list and the "Myidata" section.
//
// The list is a run of library records ended by a zero word: the library
// name's offset (from destination + the names base that the stub adds with
// "lea eax, [eax+esi+disp32]"), the import address table's offset from
// destination, then one entry per function ended by a 0x00 byte: 0x01 and a
// NUL-terminated name, or any other byte and a 16-bit ordinal.
#include "unpack/upx/upx_imports.h"

#include <algorithm>

#include "unpack/find_pattern.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_stub.h"

namespace tk::upx {
namespace {

// "pop edi; mov eax, [edi]; or eax, eax": the list's distance back from the
// end of the output sits in the last four decompressed bytes.
constexpr BytePattern kPoppedList = CompilePattern("5F 8B 07 09 C0 ZD");
// "lea edi, [esi+disp32]; mov eax, [edi]": the list at destination + disp32.
constexpr BytePattern kListAtDisplacement = CompilePattern("8D BE XX XX XX XX 8B 07 ZD");
constexpr uint32_t kListDisplacement = 2;
// "je; mov ebx, [edi+4]; lea eax, [eax+esi+disp32]": disp32 is the names base.
constexpr BytePattern kNameLoop = CompilePattern("74 xx 8B 5F 04 8D 84 30 ZD");
constexpr uint32_t kNamesBase = 8;

constexpr uint32_t kDescriptorSize = 20;
constexpr uint32_t kHintSize = 2;
// Every rebuilt by-name entry carries this hint (bytes 00 01).
constexpr uint16_t kHint = 0x0100;
constexpr uint32_t kOrdinalFlag = 0x80000000;
constexpr uint8_t kEndOfLibrary = 0x00;
constexpr uint8_t kByName = 0x01;
constexpr uint32_t kMyidataCharacteristics = 0xC0000040;  // initialized data, readable, writable
constexpr char kMyidataName[8] = "Myidata";

uint64_t RoundUpToPage(uint64_t size) { return (size + pe::kPageSize - 1) / pe::kPageSize * pe::kPageSize; }

// The length of the NUL-terminated string at `offset`, each byte tested.
std::optional<uint32_t> StringLength(const UpxContext& context, ImageOffset offset) {
  const ByteView image = context.ImageView();
  for (uint64_t at = offset; context.InImage(at, 1); ++at) {
    if (image.data()[at] == 0) return static_cast<uint32_t>(at - offset);
  }
  return std::nullopt;
}

// Where the packed list starts, read from the stub's import loop.
std::optional<ImageOffset> LocateImportData(const UpxContext& context, const UpxStubState& stub, StubWindow window) {
  if (FindInWindow(kPoppedList, context, window)) {
    // Only the alternative decompressor records where its output ends.
    if (!stub.outputEnd) return std::nullopt;
    const auto distance = ImageU32(context, uint64_t{*stub.outputEnd} - 4);
    if (*stub.outputEnd < 4 || !distance) return std::nullopt;
    return *stub.outputEnd - *distance;
  }
  if (const auto m = FindInWindow(kListAtDisplacement, context, window)) {
    const auto displacement = ImageU32(context, uint64_t{*m} + kListDisplacement);
    if (!displacement) return std::nullopt;
    return stub.destination + *displacement;
  }
  return std::nullopt;
}

}  // namespace

Result<PackedImportList, UpxError> ParsePackedImports(const UpxContext& context, UpxStubState& stub) {
  auto window = EntryWindow(context, stub, kStubWindowSize);
  if (!window) return Fail(UpxError::kStubOutside, "import window", stub.entryCode);
  const auto listStart = LocateImportData(context, stub, *window);
  const auto nameLoop = FindInWindow(kNameLoop, context, *window);
  if (!nameLoop) return Fail(UpxError::kNoImportData, "import loop", stub.entryCode);
  if (!listStart) return Fail(UpxError::kNoImportData, "import data", stub.entryCode);

  PackedImportList list;
  list.libraries.emplace_back();
  list.count = 1;
  ImageOffset data = *listStart;
  for (;;) {
    const auto nameOffset = ImageU32(context, data);
    if (!nameOffset) return Fail(UpxError::kNoImportData, "library record", data);
    if (*nameOffset == 0) {
      stub.importDataEnd = data + 4;
      list.totalSize += kDescriptorSize;
      return list;
    }
    const auto namesBase = ImageU32(context, uint64_t{*nameLoop} + kNamesBase);
    const auto thunkOffset = ImageU32(context, uint64_t{data} + 4);
    if (!namesBase || !thunkOffset) return Fail(UpxError::kNoImportData, "library record", data);
    PackedImportLibrary& library = list.libraries.back();
    library.name = stub.destination + *namesBase + *nameOffset;
    const auto nameLength = StringLength(context, library.name);
    if (!nameLength) return Fail(UpxError::kNoImportData, "library name", library.name);
    library.nameLength = *nameLength + 1;
    library.iatRva = stub.destination + *thunkOffset;
    list.totalSize += library.nameLength + kDescriptorSize;

    ImageOffset p = data + 8;
    for (;;) {
      const auto kind = ImageU8(context, p);
      if (!kind) return Fail(UpxError::kNoImportData, "import entry", p);
      if (*kind == kEndOfLibrary) {
        ++p;
        break;
      }
      if (++list.entryCount > kMaxImportEntries) return Fail(UpxError::kSectionTooLarge, "import entries", p);
      PackedImportFunction function;
      if (*kind == kByName) {
        ++p;
        const auto length = StringLength(context, p);
        if (!length) return Fail(UpxError::kNoImportData, "function name", p);
        const ByteView nameBytes = *context.ImageView().Sub(p, *length);
        function.name.emplace(nameBytes.begin(), nameBytes.end());
        list.totalSize += uint64_t{*length} + 1 + kHintSize;
        // Tested per entry: one library may name one long string many times.
        if (list.totalSize > kMaxAppendedSectionSize) return Fail(UpxError::kSectionTooLarge, "import list", p);
        p += *length + 1;
      } else {
        const auto ordinal = ImageU16(context, uint64_t{p} + 1);
        if (!ordinal) return Fail(UpxError::kNoImportData, "ordinal", p);
        function.ordinalValue = kOrdinalFlag + *ordinal;
        p += 3;
      }
      library.functions.push_back(std::move(function));
    }
    // A list that names one long string over and over would ask for a
    // section of many GiB; stop as soon as it is past any section we build.
    if (list.totalSize > kMaxAppendedSectionSize) return Fail(UpxError::kSectionTooLarge, "import list", data);
    list.libraries.emplace_back();
    ++list.count;
    data = p;
  }
}

Result<std::vector<uint8_t>, UpxError> BuildImportSection(const PackedImportList& list, std::span<uint8_t> image,
                                                          uint32_t sectionRva) {
  const uint64_t size = RoundUpToPage(list.totalSize);
  if (size > kMaxAppendedSectionSize || list.libraries.size() != list.count) {
    return Fail(UpxError::kSectionTooLarge, "import section", size);
  }
  std::vector<uint8_t> section(static_cast<size_t>(size), 0);
  const ByteView imageView(image);
  const CheckedRegion imageRegion{image.size()};
  const CheckedRegion sectionRegion{section.size()};

  uint64_t strings = uint64_t{kDescriptorSize} * list.count;
  uint64_t descriptor = 0;
  for (const PackedImportLibrary& library : list.libraries) {
    if (library.nameLength == 0) continue;
    // The sizes were summed from these very entries, so every write below
    // fits; the tests keep it so should the two ever disagree.
    if (!InRegion(strings, library.nameLength, sectionRegion) ||
        !InRegion(library.name, library.nameLength, imageRegion)) {
      return Fail(UpxError::kNoImportData, "library name", library.name);
    }
    PutU32(section, static_cast<size_t>(descriptor) + 12, static_cast<uint32_t>(sectionRva + strings));
    PutU32(section, static_cast<size_t>(descriptor) + 16, library.iatRva);
    std::copy_n(imageView.begin() + library.name, library.nameLength, section.begin() + static_cast<ptrdiff_t>(strings));
    strings += library.nameLength;
    descriptor += kDescriptorSize;

    ImageOffset thunk = library.iatRva;
    for (const PackedImportFunction& function : library.functions) {
      if (!InRegion(thunk, 4, imageRegion)) return Fail(UpxError::kNoImportData, "import address table", thunk);
      if (function.name) {
        const uint64_t entrySize = kHintSize + function.name->size() + 1;
        if (!InRegion(strings, entrySize, sectionRegion)) return Fail(UpxError::kNoImportData, "hint/name", strings);
        PutU32(image, thunk, static_cast<uint32_t>(sectionRva + strings));
        PutU16(section, static_cast<size_t>(strings), kHint);
        std::copy(function.name->begin(), function.name->end(),
                  section.begin() + static_cast<ptrdiff_t>(strings + kHintSize));
        strings += entrySize;
      } else {
        PutU32(image, thunk, function.ordinalValue);
      }
      thunk += 4;
    }
  }
  return section;
}

UpxStatus RebuildImports(UpxContext& context, UpxStubState& stub) {
  auto list = ParsePackedImports(context, stub);
  if (!list) return list.error();
  auto section = BuildImportSection(*list, context.Image(), context.imageEnd);
  if (!section) return section.error();
  if (list->count <= 1) {
    SetDataDirectory(context, pe::kImportDirectory, 0, 0);
    return Done{};
  }
  const auto size = static_cast<uint32_t>(section->size());
  const auto appended = AppendSectionHeader(context, kMyidataName, size, kMyidataCharacteristics);
  if (!appended) return appended.error();
  SetDataDirectory(context, pe::kImportDirectory, context.imageEnd, list->count * kDescriptorSize);
  context.importSection = std::move(*section);
  context.imageEnd += size;
  return Done{};
}

}  // namespace tk::upx
