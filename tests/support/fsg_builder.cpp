// FSG-packed test files: loader data, destination lists, streams and import
// lists laid out the way the three loader variants expect them.
#include "tests/support/fsg_builder.h"

#include <algorithm>
#include <cassert>
#include <random>
#include <stdexcept>

#include "tests/support/aplib_encoder.h"
#include "tests/support/pe_builder.h"

namespace tk::test {
namespace {

// Offsets inside the loader section.
constexpr uint32_t kTableOffset = 0x00;   // 133: the table; 200: the stack cell
constexpr uint32_t kBlockOffset = 0x10;   // 200: the block popad loads
constexpr uint32_t kRecordOffset = 0x40;  // 200: the record with the entry point
constexpr uint32_t kList131Offset = 0x80;
// Compressed streams start here, so the first 0x100 bytes of the loader section are the table and
// list area.
constexpr uint32_t kStreamsOffset = 0x100;
constexpr uint32_t kJumpInCode = 0x40;    // the entry jump, from the loader's first instruction
// The setup code is padded to this size with kFiller. The entry jump sits inside it at
// kJumpInCode.
constexpr uint32_t kCodeSize = 0x100;
constexpr uint8_t kFiller = 0x90;

// Exact multiples stay unchanged. For example, AlignUp(0x1234, 0x1000) is 0x2000.
uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void Append32(std::vector<uint8_t>& out, uint32_t value) { Put32(out, out.size(), value); }
void Append16(std::vector<uint8_t>& out, uint16_t value) { Put16(out, out.size(), value); }
// Writes the text followed by a terminating zero byte.
void AppendText(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// The marks that differ between the byte-coded list of variant 133 and that of the other variants.
struct ByteCoding {
  uint8_t ordinalMark, endMark, nameShift;
};

// Byte-coded import list at `rva`: one skipped byte, then per library the
// IAT VA, the name and the entries.
std::vector<uint8_t> ByteCodedImports(const FsgPackSpec& spec, uint32_t rva, std::vector<uint32_t>& nameRvas) {
  // Variant 133 writes ordinals after a 0 and ends with 2. The other variants use 2 and 3. Names
  // are raised by the same amount as the end mark.
  const ByteCoding coding = spec.variant == 133 ? ByteCoding{0, 2, 2} : ByteCoding{2, 3, 3};
  // This is the leading byte the loader skips.
  std::vector<uint8_t> out{0};
  for (size_t l = 0; l < spec.libraries.size(); ++l) {
    const FsgLibrary& library = spec.libraries[l];
    Append32(out, spec.imageBase + library.iatRva);
    AppendText(out, library.name);
    for (const FsgImport& import : library.imports) {
      if (import.name.empty()) {
        out.push_back(coding.ordinalMark);
        Append32(out, import.ordinal);
        out.push_back(0xEE);  // skipped
      } else {
        // Records the name's first stored character before it is written. For example, rva 0x3000
        // with 0x15 bytes already out gives 0x3015.
        nameRvas.push_back(rva + static_cast<uint32_t>(out.size()));
        std::string stored = import.name;
        // Only the first character is shifted. For example, 'G' becomes 'I' when nameShift is 2.
        stored[0] = static_cast<char>(static_cast<uint8_t>(stored[0]) + coding.nameShift);
        AppendText(out, stored);
      }
    }
    // A 1 separates libraries; the last one is closed by endMark instead.
    out.push_back(l + 1 < spec.libraries.size() ? uint8_t{1} : coding.endMark);
  }
  return out;
}

// Word-list import data at `rva`: the library headers, then the names; the
// IAT entries go into the program.
std::vector<uint8_t> WordListImports(const FsgPackSpec& spec, uint32_t rva, std::vector<uint8_t>& program) {
  // Reserves 8 bytes per library for its IAT VA and name VA. Names are appended after all the
  // headers.
  std::vector<uint8_t> out(8 * spec.libraries.size(), 0);
  for (size_t l = 0; l < spec.libraries.size(); ++l) {
    const FsgLibrary& library = spec.libraries[l];
    Put32(out, 8 * l, spec.imageBase + library.iatRva);
    // Taken from out.size() before AppendText, so the VA points at this library's name.
    Put32(out, 8 * l + 4, spec.imageBase + rva + static_cast<uint32_t>(out.size()));
    AppendText(out, library.name);
    // This is an offset into the program bytes, so iatRva must lie at or after kFsgProgramRva.
    size_t slot = library.iatRva - kFsgProgramRva;
    for (const FsgImport& import : library.imports) {
      // Ordinals are stored minus one. Named imports store the VA of the skipped byte just before
      // the name.
      uint32_t entry = import.ordinal - 1;
      if (!import.name.empty()) {
        entry = spec.imageBase + rva + static_cast<uint32_t>(out.size());  // the byte before the name
        out.push_back(0xEE);
        AppendText(out, import.name);
      }
      Put32(program, slot, entry);
      slot += 4;
    }
    // The terminator after each library's slots is 0x7FFFFFFF when more libraries follow and
    // 0xFFFFFFFF after the last. It is written into the program, which is why those slots must be
    // zero there.
    Put32(program, slot, l + 1 < spec.libraries.size() ? 0x7FFFFFFFu : 0xFFFFFFFFu);
  }
  return out;
}

// Builds the prefix, then the variant's setup instructions padded to kCodeSize. For every variant
// but 200, it overwrites kJumpInCode onward with the entry jump sequence.
std::vector<uint8_t> LoaderCode(const FsgPackSpec& spec, uint32_t loaderVa, uint32_t codeRva,
                                uint32_t firstDestinationVa, uint32_t sourceVa) {
  std::vector<uint8_t> code = spec.entryPrefix;
  const size_t start = code.size();
  switch (spec.variant) {
    case 133:  // mov esi, table; lodsd; xchg eax, ebx; lodsd; xchg eax, edi; lodsd
      code.push_back(0xBE);
      Append32(code, loaderVa + kTableOffset);
      code.insert(code.end(), {0xAD, 0x93, 0xAD, 0x97, 0xAD});
      break;
    case 200:  // xchg [cell], esp; popad; xchg eax, esp; push ebp
      code.insert(code.end(), {0x87, 0x25});
      Append32(code, loaderVa + kTableOffset);
      code.insert(code.end(), {0x61, 0x94, 0x55});
      break;
    default:  // mov ebx, list; mov edi, first destination; mov esi, source; push ebx
      code.push_back(0xBB);
      Append32(code, loaderVa + kList131Offset);
      code.push_back(0xBF);
      Append32(code, firstDestinationVa);
      code.push_back(0xBE);
      Append32(code, sourceVa);
      code.push_back(0x53);
      break;
  }
  code.resize(start + kCodeSize, kFiller);
  if (spec.variant != 200) {
    // jmp short; dec byte [esi]; je program; push esi; push ebp
    const size_t jump = start + kJumpInCode;
    const uint8_t bytes[] = {0xEB, 0x09, 0xFE, 0x0E, 0x0F, 0x84, 0, 0, 0, 0, 0x56, 0x55};
    std::copy(std::begin(bytes), std::end(bytes), code.begin() + static_cast<std::ptrdiff_t>(jump));
    const uint32_t jumpRva = codeRva + static_cast<uint32_t>(jump);
    // The displacement field starts 6 bytes into the sequence and counts from jumpRva + 10, the
    // byte after that field.
    Put32(code, jump + 6, spec.programEntryRva - (jumpRva + 10));
  }
  return code;
}

}  // namespace

// The unpacked program and import data start at kFsgProgramRva in a section without raw data. The
// loader section starts at the next page: table and list area, then the compressed streams from
// kStreamsOffset, then the code. Its entry point lies just after entryPrefix.
FsgPacked BuildFsgPacked(const FsgPackSpec& spec) {
  assert(!spec.program.empty() && !spec.streamStarts.empty() && spec.streamStarts[0] == 0);
  FsgPacked packed;
  std::vector<uint8_t> program = spec.program;
  // Import data follows the program, aligned to 16. For example, a 0x1234-byte program gives
  // 0x2240.
  const uint32_t importDataRva = AlignUp(kFsgProgramRva + static_cast<uint32_t>(program.size()), 16);
  packed.importDataRva = importDataRva;

  // The decompressed pieces, each with the RVA it unpacks to.
  struct Piece {
    uint32_t rva;
    std::vector<uint8_t> bytes;
  };
  std::vector<Piece> pieces;
  std::vector<uint8_t> importBytes;
  if (spec.variant == 200) {
    // WordListImports writes IAT entries into this copy of the program. Variant 200 then unpacks
    // one stream made of that program, a zero gap and the import data.
    importBytes = WordListImports(spec, importDataRva, program);
    std::vector<uint8_t> whole = program;
    whole.resize(importDataRva - kFsgProgramRva, 0);
    whole.insert(whole.end(), importBytes.begin(), importBytes.end());
    pieces.push_back({kFsgProgramRva, whole});
  } else {
    importBytes = ByteCodedImports(spec, importDataRva, packed.importNameRvas);
    // Stream i runs from its start to the next start, or to the program's end. Only the first
    // start is checked.
    for (size_t i = 0; i < spec.streamStarts.size(); ++i) {
      const size_t begin = spec.streamStarts[i];
      const size_t end = i + 1 < spec.streamStarts.size() ? spec.streamStarts[i + 1] : program.size();
      pieces.push_back({kFsgProgramRva + static_cast<uint32_t>(begin),
                        std::vector<uint8_t>(program.begin() + static_cast<std::ptrdiff_t>(begin),
                                             program.begin() + static_cast<std::ptrdiff_t>(end))});
    }
    // The import data becomes one more stream, unpacked at importDataRva.
    if (spec.listImportData) pieces.push_back({importDataRva, importBytes});
  }
  packed.streamCount = pieces.size();
  const uint32_t unpackedEnd = importDataRva + static_cast<uint32_t>(importBytes.size());

  PeBuilder pe;
  pe.ImageBase(spec.imageBase);
  PeSection programSection;  // no raw data: the loader fills it
  programSection.virtualAddress = kFsgProgramRva;
  // Sized to the page-rounded span up to the end of the import data.
  programSection.virtualSize = AlignUp(unpackedEnd - kFsgProgramRva, 0x1000);
  pe.AddSection(programSection);
  // For example, an unpacked end of 0x2300 puts the loader at RVA 0x3000.
  const uint32_t loaderRva = AlignUp(unpackedEnd, 0x1000);
  const uint32_t loaderVa = spec.imageBase + loaderRva;

  // These zero bytes reserve the table and list area in front of the streams.
  std::vector<uint8_t> loader(kStreamsOffset, 0);
  for (const Piece& piece : pieces) {
    const std::vector<uint8_t> stream = CompressAplib(piece.bytes);
    loader.insert(loader.end(), stream.begin(), stream.end());
  }
  const uint32_t sourceVa = loaderVa + kStreamsOffset;
  const uint32_t firstDestinationVa = spec.imageBase + pieces[0].rva;

  // The list entries after the first destination.
  std::vector<uint8_t> list;
  if (spec.variant == 133) {
    // The 133 entries are destination VAs plus 1. Import data adds a 0 followed by its VA, and a
    // final 1 ends the list.
    for (size_t i = 1; i < spec.streamStarts.size(); ++i) Append32(list, spec.imageBase + pieces[i].rva + 1);
    if (spec.listImportData) {
      Append32(list, 0);
      Append32(list, spec.imageBase + importDataRva);
    }
    Append32(list, 1);
  } else if (spec.variant == 131) {
    for (size_t i = 1; i < spec.streamStarts.size(); ++i) {
      const uint32_t va = spec.imageBase + pieces[i].rva;
      if (va % 0x1000 != 0) throw std::invalid_argument("variant 131 destinations are pages");
      // The 131 entries are 16-bit page numbers plus 2. For example, VA 0x402000 gives 0x404.
      // Import data adds a 1 followed by its VA, and 2 ends the list.
      Append16(list, static_cast<uint16_t>(va / 0x1000 + 2));
    }
    if (spec.listImportData) {
      Append16(list, 1);
      Append32(list, spec.imageBase + importDataRva);
    }
    Append16(list, 2);
  }
  if (spec.variant == 133) {
    // The three dwords are read in this order by the three lodsd of the 133 setup code.
    Put32(loader, kTableOffset, spec.imageBase);
    Put32(loader, kTableOffset + 4, firstDestinationVa);
    Put32(loader, kTableOffset + 8, sourceVa);
    packed.listFileOffset = kTableOffset + 12;
    // The list starts after the 12-byte table and must end by kList131Offset.
    if (list.size() > kList131Offset - 12) throw std::invalid_argument("list too long");
  } else if (spec.variant == 131) {
    packed.listFileOffset = kList131Offset;
    // The 131 list must end before the streams.
    if (list.size() > kStreamsOffset - kList131Offset) throw std::invalid_argument("list too long");
  } else {
    // Variant 200's cell holds the block's address. The block's dwords at 0, 4, 8 and 16 are what
    // popad loads, and the record keeps the program's entry VA at +12.
    Put32(loader, kTableOffset, loaderVa + kBlockOffset);
    Put32(loader, kBlockOffset, firstDestinationVa);
    Put32(loader, kBlockOffset + 4, sourceVa);
    Put32(loader, kBlockOffset + 8, spec.imageBase + importDataRva);
    Put32(loader, kBlockOffset + 16, loaderVa + kRecordOffset);
    Put32(loader, kRecordOffset + 12, spec.imageBase + spec.programEntryRva);
  }
  // For variant 200 the list is empty and this copies nothing.
  std::copy(list.begin(), list.end(), loader.begin() + static_cast<std::ptrdiff_t>(packed.listFileOffset));

  // The code: after the streams, or at the end of the section's last page.
  size_t codeOffset = AlignUp(static_cast<uint32_t>(loader.size()), 16);
  // With bytesAfterEntry, the section is rounded to a page and the code is placed so the entry
  // lies that many bytes before its end. For example, 0x1F00 becomes 0x2000, and 8 bytes with no
  // prefix gives 0x1FF8.
  size_t loaderSize = codeOffset + spec.entryPrefix.size() + kCodeSize;
  if (spec.bytesAfterEntry) {
    loaderSize = AlignUp(static_cast<uint32_t>(loaderSize), 0x1000);
    codeOffset = loaderSize - *spec.bytesAfterEntry - spec.entryPrefix.size();
  }
  const uint32_t codeRva = loaderRva + static_cast<uint32_t>(codeOffset);
  std::vector<uint8_t> code = LoaderCode(spec, loaderVa, codeRva, firstDestinationVa, sourceVa);
  loader.resize(std::max(loaderSize, codeOffset + code.size()), 0);
  std::copy(code.begin(), code.end(), loader.begin() + static_cast<std::ptrdiff_t>(codeOffset));
  if (spec.bytesAfterEntry) loader.resize(loaderSize);  // the code is cut at the image's end

  packed.entryRva = codeRva + static_cast<uint32_t>(spec.entryPrefix.size());
  PeSection loaderSection;
  loaderSection.virtualAddress = loaderRva;
  loaderSection.virtualSize = AlignUp(static_cast<uint32_t>(loader.size()), 0x1000);
  loaderSection.data = loader;
  pe.AddSection(loaderSection);
  pe.EntryPoint(packed.entryRva);
  pe.Overlay(spec.overlay);
  // Converts the section-relative offset into a file offset. Section 1 is the loader section, the
  // second one added.
  packed.listFileOffset += pe.SectionFileOffset(1);
  packed.file = pe.Build();
  return packed;
}

// The output is the same for the same seed because mt19937 is seeded with it. Pieces are appended
// until size is reached, then trimmed.
std::vector<uint8_t> MakeProgramBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out;
  out.reserve(size);
  static const char* const kWords[] = {"GetProcAddress", "kernel32", "\x55\x8B\xEC", "\x8B\x45\x08", "\xC3\xCC\xCC"};
  while (out.size() < size) {
    switch (random() % 6) {
      case 0:  // noise
        for (int i = 0; i < 5; ++i) out.push_back(static_cast<uint8_t>(random()));
        break;
      case 1:  // a run
        // A run of 3..42 equal bytes, which is zero about a third of the time.
        out.insert(out.end(), 3 + random() % 40, static_cast<uint8_t>(random() % 3 == 0 ? 0 : random()));
        break;
      case 2:  // a copy from far back
        // A copy needs more than 64 bytes already out. from is at most size-33 and length at most
        // 23, so every byte read already exists.
        if (out.size() > 64) {
          const size_t from = random() % (out.size() - 32);
          const size_t length = 4 + random() % 20;
          for (size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
        }
        break;
      default: {  // common words
        const std::string word = kWords[random() % 5];
        out.insert(out.end(), word.begin(), word.end());
        break;
      }
    }
  }
  // The last piece can overshoot size; this trims it.
  out.resize(size);
  return out;
}

}  // namespace tk::test
