// Import rebuilding for the FSG family.
//
// The loader keeps the program's imports in a compact list of its own, in one
// of two encodings:
//   word list (variant 200): 8-byte library headers (IAT VA, name VA) back to
//     back; each IAT already holds one entry per import: 0x7FFFFFFF ends the
//     library, 0xFFFFFFFF ends the list, a value with upper 16 bits set is the
//     VA of the byte before a name, anything else an ordinal minus one;
//   byte coded (variants 133 and 131): after one skipped byte, records of
//     (IAT VA, library name, entries), each entry led by a byte: 1 ends the
//     library, the end mark ends the list, the ordinal mark introduces a u32
//     ordinal in a 6-byte entry, anything else is the first character of a
//     name, stored shifted up by a fixed amount.
// Each list is walked twice by one walker: a sizing pass that only counts,
// then a writing pass that fills the new section and the IATs. The writer
// refuses to go past what the sizing pass counted, so a list that changes
// under its own IAT writes fails instead of overrunning.
#include "unpack/fsg/fsg_imports.h"

#include <cstring>
#include <span>

#include "common/byte_view.h"
#include "unpack/fsg/fsg_pe.h"

namespace tk::fsg {
namespace {

constexpr size_t kDescriptorSize = 20;
constexpr size_t kDescriptorName = 12;
constexpr size_t kDescriptorFirstThunk = 16;
constexpr size_t kHintSize = 2;
constexpr uint32_t kLibraryEndEntry = 0x7FFFFFFF;
constexpr uint32_t kListEndEntry = 0xFFFFFFFF;
constexpr uint32_t kOrdinalFlag = 0x80000000;
constexpr uint8_t kLibraryEndByte = 1;
constexpr size_t kOrdinalEntrySize = 6;
constexpr char kSectionName[8] = "Myidata";
constexpr uint32_t kSectionCharacteristics = 0xC0000040;  // initialized data, readable, writable
// Import slots walked over the whole list. A real program has a few thousand
// at most; word-list libraries may share one table, and without a bound such
// a list costs (libraries x slots) steps.
constexpr size_t kMaxImportSlots = size_t{1} << 20;

struct ByteCoding {
  uint8_t ordinalMark;
  uint8_t endMark;
  uint8_t nameShift;
};
constexpr ByteCoding kByteCoding133{0, 2, 2};
constexpr ByteCoding kByteCoding131{2, 3, 3};

ByteView View(const std::vector<uint8_t>& bytes) { return ByteView(bytes.data(), bytes.size()); }

// The image offset of a VA stored in the program.
uint32_t Ptr(uint32_t va, uint32_t imageBase) { return va - imageBase; }

// The NUL-terminated string at `offset`, without its NUL; nothing when no NUL
// follows inside the image.
std::optional<ByteView> CString(ByteView image, uint64_t wideOffset) {
  if (wideOffset >= image.size()) return std::nullopt;
  const auto offset = static_cast<size_t>(wideOffset);
  const void* nul = std::memchr(image.data() + offset, 0, image.size() - offset);
  if (nul == nullptr) return std::nullopt;
  return image.Sub(offset, static_cast<size_t>(static_cast<const uint8_t*>(nul) - (image.data() + offset)));
}

// The sizing pass: counts descriptors and string bytes.
class ImportSizer {
 public:
  bool Library(uint32_t, ByteView name) {
    ++libraries_;
    return AddStrings(name.size() + 1);
  }
  bool ByName(size_t, ByteView name, std::optional<uint8_t>) { return AddStrings(kHintSize + name.size() + 1); }
  bool ByOrdinal(size_t, uint32_t) { return true; }
  bool ClearSlot(size_t) { return true; }
  bool RestoreFirstChar(size_t, uint8_t) { return true; }

  size_t libraries() const { return libraries_; }
  size_t stringBytes() const { return stringBytes_; }
  // Descriptors (one per library and the closing one) and strings.
  uint64_t used() const { return uint64_t{kDescriptorSize} * (libraries_ + 1) + stringBytes_; }

 private:
  bool AddStrings(size_t count) {
    stringBytes_ += count;
    return used() <= kMaxImportSectionSize;
  }

  size_t libraries_ = 0;
  size_t stringBytes_ = 0;
};

// The writing pass: fills the section laid out by the sizing pass and
// rewrites the import slots in the image.
class ImportWriter {
 public:
  ImportWriter(std::vector<uint8_t>& image, std::vector<uint8_t>& section, uint32_t sectionRva, uint32_t imageBase,
               const ImportSizer& sizes)
      : image_(image),
        section_(section),
        sectionRva_(sectionRva),
        imageBase_(imageBase),
        libraries_(sizes.libraries()),
        stringOffset_(kDescriptorSize * (sizes.libraries() + 1)),
        stringEnd_(static_cast<size_t>(sizes.used())) {}

  bool Library(uint32_t iatVa, ByteView name) {
    if (next_ >= libraries_) return false;
    const size_t descriptor = kDescriptorSize * next_++;
    PutU32(section_, descriptor + kDescriptorName, sectionRva_ + static_cast<uint32_t>(stringOffset_));
    PutU32(section_, descriptor + kDescriptorFirstThunk, iatVa - imageBase_);
    return AppendString(name, std::nullopt);
  }
  bool ByName(size_t slot, ByteView name, std::optional<uint8_t> firstChar) {
    const uint32_t entryRva = sectionRva_ + static_cast<uint32_t>(stringOffset_);
    if (!Fits(stringEnd_, stringOffset_, kHintSize)) return false;
    stringOffset_ += kHintSize;  // the hint stays 0
    return AppendString(name, firstChar) && PutU32(image_, slot, entryRva);
  }
  bool ByOrdinal(size_t slot, uint32_t ordinal) { return PutU32(image_, slot, ordinal | kOrdinalFlag); }
  bool ClearSlot(size_t slot) { return PutU32(image_, slot, 0); }
  bool RestoreFirstChar(size_t at, uint8_t value) {
    if (at >= image_.size()) return false;
    image_[at] = value;
    return true;
  }

 private:
  bool AppendString(ByteView text, std::optional<uint8_t> firstChar) {
    if (!Fits(stringEnd_, stringOffset_, text.size() + 1)) return false;
    if (!text.empty()) std::memcpy(section_.data() + stringOffset_, text.data(), text.size());
    if (firstChar && !text.empty()) section_[stringOffset_] = *firstChar;
    section_[stringOffset_ + text.size()] = 0;
    stringOffset_ += text.size() + 1;
    return true;
  }

  std::vector<uint8_t>& image_;
  std::vector<uint8_t>& section_;
  uint32_t sectionRva_;
  uint32_t imageBase_;
  size_t libraries_;
  size_t next_ = 0;
  size_t stringOffset_;
  size_t stringEnd_;
};

FsgFailure BadImports(const char* where, size_t offset) {
  return FsgFail(FsgError::kBadImportData, where, offset);
}

template <class Pass>
FsgStatus WalkWordList(std::vector<uint8_t>& imageBytes, uint32_t importData, uint32_t imageBase, Pass& pass) {
  const ByteView image = View(imageBytes);
  size_t slots = 0;
  size_t header = importData;
  for (;;) {
    if (!image.Contains(header, 8)) return BadImports("library header", header);
    const uint32_t iatVa = *image.U32At(header);
    const uint32_t nameVa = *image.U32At(header + 4);
    header += 8;
    const auto name = CString(image, Ptr(nameVa, imageBase));
    if (!name || !pass.Library(iatVa, *name)) return BadImports("library name", Ptr(nameVa, imageBase));
    for (size_t slot = Ptr(iatVa, imageBase);; slot += 4) {
      if (++slots > kMaxImportSlots) return BadImports("too many imports", slot);
      const auto entry = image.U32At(slot);
      if (!entry) return BadImports("import slot", slot);
      if (*entry == kLibraryEndEntry || *entry == kListEndEntry) {
        if (!pass.ClearSlot(slot)) return BadImports("import slot", slot);
        if (*entry == kListEndEntry) return FsgOk();
        break;
      }
      bool written = false;
      if ((*entry >> 16) != 0) {
        const uint64_t nameAt = uint64_t{Ptr(*entry, imageBase)} + 1;
        const auto importName = CString(image, nameAt);
        written = importName && pass.ByName(slot, *importName, std::nullopt);
      } else {
        written = pass.ByOrdinal(slot, *entry + 1);
      }
      if (!written) return BadImports("import entry", slot);
    }
  }
}

template <class Pass>
FsgStatus WalkByteCoded(std::vector<uint8_t>& imageBytes, uint32_t importData, uint32_t imageBase,
                        const ByteCoding& coding, Pass& pass) {
  const ByteView image = View(imageBytes);
  size_t slots = 0;
  if (!FitsWide(image.size(), uint64_t{importData} + 1, 0)) return BadImports("import data", importData);
  size_t p = size_t{importData} + 1;  // the first byte is not part of the list
  for (;;) {
    const auto iatVa = image.U32At(p);
    if (!iatVa) return BadImports("library record", p);
    p += 4;
    const auto name = CString(image, p);
    if (!name || !pass.Library(*iatVa, *name)) return BadImports("library name", p);
    p += name->size() + 1;
    for (size_t slot = Ptr(*iatVa, imageBase);; slot += 4) {
      if (++slots > kMaxImportSlots) return BadImports("too many imports", slot);
      const auto b = image.U8At(p);
      if (!b) return BadImports("import entry", p);
      if (*b == kLibraryEndByte) {
        ++p;
        break;
      }
      if (*b == coding.endMark) return FsgOk();
      if (!image.Contains(slot, 4)) return BadImports("import slot", slot);
      if (*b == coding.ordinalMark) {
        if (!image.Contains(p + 1, kOrdinalEntrySize)) return BadImports("ordinal entry", p);
        if (!pass.ByOrdinal(slot, *image.U32At(p + 1))) return BadImports("import slot", slot);
        p += kOrdinalEntrySize;
        continue;
      }
      const auto importName = CString(image, p);
      if (!importName) return BadImports("import name", p);
      // The first character is stored shifted; the image gets the real one.
      std::optional<uint8_t> firstChar;
      if (!importName->empty()) {
        firstChar = static_cast<uint8_t>(*b - coding.nameShift);
        if (!pass.RestoreFirstChar(p, *firstChar)) return BadImports("import name", p);
      }
      if (!pass.ByName(slot, *importName, firstChar)) return BadImports("import name", p);
      p += importName->size() + 1;
    }
  }
}

template <class Pass>
FsgStatus WalkImports(std::vector<uint8_t>& image, const FsgStubState& stub, uint32_t imageBase, Pass& pass) {
  switch (stub.variant) {
    case FsgStubState::kVariant200:
      return WalkWordList(image, *stub.importData, imageBase, pass);
    case FsgStubState::kVariant133:
      return WalkByteCoded(image, *stub.importData, imageBase, kByteCoding133, pass);
    case FsgStubState::kVariant131:
      return WalkByteCoded(image, *stub.importData, imageBase, kByteCoding131, pass);
    default:
      return FsgFail(FsgError::kBadImportData, "loader variant", static_cast<uint64_t>(stub.variant));
  }
}

}  // namespace

FsgStatus RebuildFsgImports(FsgContext& ctx, FsgStubState& stub) {
  if (!stub.importData) return FsgFail(FsgError::kNoImportData, "import data");
  const uint32_t imageBase = OptionalHeaderU32(ctx, pe::kImageBase);
  // Read again from the image: a stream may have been unpacked over the headers.
  const uint64_t alignment = OptionalHeaderU32(ctx, pe::kSectionAlignment);
  if (alignment == 0) return FsgFail(FsgError::kBadLayout, "SectionAlignment");
  const auto sectionRva = static_cast<uint32_t>(ctx.buffer.size());

  ImportSizer sizes;
  if (auto sized = WalkImports(ctx.buffer, stub, imageBase, sizes); !sized) return sized.error();
  const uint64_t sectionSize = (sizes.used() + alignment - 1) / alignment * alignment;
  if (sectionSize > kMaxImportSectionSize) return FsgFail(FsgError::kBadImportData, "import section size", sectionSize);

  std::vector<uint8_t> section(static_cast<size_t>(sectionSize), 0);
  ImportWriter writer(ctx.buffer, section, sectionRva, imageBase, sizes);
  if (auto written = WalkImports(ctx.buffer, stub, imageBase, writer); !written) return written.error();

  const uint16_t sectionCount = FileHeaderU16(ctx, pe::kNumberOfSections);
  const size_t header = ctx.pe.sectionTable + size_t{sectionCount} * pe::kSectionHeaderSize;
  if (!Fits(ctx.buffer.size(), header, pe::kSectionHeaderSize)) {
    return FsgFail(FsgError::kBadLayout, "room for a section header", header);
  }
  const auto size32 = static_cast<uint32_t>(sectionSize);
  std::span<uint8_t> slot(ctx.buffer.data() + header, pe::kSectionHeaderSize);
  std::fill(slot.begin(), slot.end(), uint8_t{0});
  std::memcpy(slot.data() + pe::kSectionName, kSectionName, sizeof kSectionName);
  PutU32(slot, pe::kVirtualSize, size32);
  PutU32(slot, pe::kVirtualAddress, sectionRva);
  PutU32(slot, pe::kSizeOfRawData, size32);
  PutU32(slot, pe::kPointerToRawData, sectionRva);
  PutU32(slot, pe::kCharacteristics, kSectionCharacteristics);
  PutU16(ctx.buffer, ctx.pe.fileHeader + pe::kNumberOfSections, static_cast<uint16_t>(sectionCount + 1));
  SetOptionalHeaderU32(ctx, pe::kImportDirectoryRva, sectionRva);
  SetOptionalHeaderU32(ctx, pe::kImportDirectorySize, size32);

  stub.importSection = std::move(section);
  return FsgOk();
}

}  // namespace tk::fsg
