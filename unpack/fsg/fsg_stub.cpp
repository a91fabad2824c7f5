// FSG-family loader recognition.
//
// Three loader variants are told apart by the first instructions found near
// the entry point; each keeps the facts the unpacker needs in its own place:
//   133: "mov esi, table" points at (import data VA, first destination,
//        source) followed by a list of 32-bit destination entries;
//   200: "xchg [cell], esp" points at a cell holding the address of a block
//        that "popad" loads: destination, source, import data, ... and a
//        pointer to a record holding the program's entry point;
//   131: the destination list, the first destination and the source are the
//        immediates of three movs; the list has 16-bit entries in pages.
// Variants 133 and 131 end with a jump to the program's entry point, found by
// its own pattern. Nothing here writes the image.
#include "unpack/fsg/fsg_stub.h"

#include "common/byte_view.h"
#include "unpack/find_pattern.h"
#include "unpack/fsg/aplib.h"
#include "unpack/fsg/fsg_pe.h"

namespace tk::fsg {
namespace {

// mov esi, imm32; lodsd; xchg eax, ebx; lodsd; xchg eax, edi; lodsd
constexpr BytePattern kLoader133 = CompilePattern("BE XX XX XX XX AD 93 AD 97 AD ZD");
// xchg [imm32], esp; popad; xchg eax, esp; push ebp
constexpr BytePattern kLoader200 = CompilePattern("87 25 XX XX XX XX 61 94 55 ZD");
// mov ebx, imm32; mov edi, imm32; mov esi, imm32; push ebx
constexpr BytePattern kLoader131 = CompilePattern("BB XX XX XX XX BF XX XX XX XX BE XX XX XX XX 53 ZD");
// jmp short; inc/dec byte [..]; je rel32 (to the program); one byte; push ebp
constexpr BytePattern kEntryJump = CompilePattern("EB XX FE XX 0F 84 XX XX XX XX XX 55 ZD");
constexpr size_t kEntryJumpDisplacement = 6;
constexpr size_t kEntryJumpEnd = 10;  // the end of the je instruction

// The windows of start positions the entry jump is searched in.
constexpr size_t kEntryJumpWindow133 = 0xC0;
constexpr size_t kEntryJumpWindow131 = 0xE0;
// Each destination list entry is tested with this many bytes from its start:
// room for the entry and the VA that may follow it.
constexpr size_t kListEntryProbe = 8;

struct Loader {
  int variant;
  const BytePattern& pattern;
};
// The order decides when several patterns lie in the window.
constexpr Loader kLoaders[] = {
    {FsgStubState::kVariant133, kLoader133},
    {FsgStubState::kVariant200, kLoader200},
    {FsgStubState::kVariant131, kLoader131},
};

// How a variant codes its destination list.
struct DestinationListCoding {
  size_t entrySize;    // 4 or 2 bytes
  uint32_t endMark;    // ends the list
  uint32_t vaFollows;  // a 32-bit VA of the import data (also a destination) follows
  uint32_t (*entryVa)(uint32_t entry);
};
constexpr DestinationListCoding kList133{4, 1, 0, [](uint32_t v) { return v - 1; }};
constexpr DestinationListCoding kList131{2, 2, 1, [](uint32_t n) { return (n - 2) * 4096u; }};

ByteView View(const std::vector<uint8_t>& bytes) { return ByteView(bytes.data(), bytes.size()); }

uint32_t Ptr(uint32_t va, uint32_t imageBase) { return va - imageBase; }

FsgFailure BadLoaderData(const char* where, size_t offset) {
  return FsgFail(FsgError::kBadLoaderData, where, offset);
}

FsgStatus ReadDestinationList(ByteView image, size_t p, uint32_t imageBase, const DestinationListCoding& coding,
                              FsgStubState& stub) {
  for (;;) {
    if (!image.Contains(p, kListEntryProbe)) return BadLoaderData("destination list", p);
    const uint32_t entry = coding.entrySize == 4 ? *image.U32At(p) : *image.U16At(p);
    p += coding.entrySize;
    if (entry == coding.endMark) return FsgOk();
    // The first destination comes from the loader; the list adds at most
    // fourteen, so its fifteenth entry must be the end mark.
    if (stub.destinationCount >= FsgStubState::kMaxDestinations) {
      return FsgFail(FsgError::kDestinationList, "no end mark", p);
    }
    uint32_t va = 0;
    if (entry == coding.vaFollows) {
      va = *image.U32At(p);
      p += 4;
      stub.importData = Ptr(va, imageBase);
    } else {
      va = coding.entryVa(entry);
    }
    stub.destinations[stub.destinationCount++] = Ptr(va, imageBase);
  }
}

// The program's entry point from the loader's final jump.
FsgStatus ReadEntryJump(ByteView image, size_t window, FsgStubState& stub) {
  const auto jump = FindPattern(kEntryJump, image, stub.entryCode, stub.entryCode + window);
  if (!jump) return FsgFail(FsgError::kBadLoaderData, "entry jump", stub.entryCode);
  const uint32_t displacement = *image.U32At(*jump + kEntryJumpDisplacement);
  stub.entryPointRva = static_cast<uint32_t>(*jump + kEntryJumpEnd) + displacement;
  return FsgOk();
}

FsgStatus ReadLoader133(ByteView image, size_t match, uint32_t imageBase, FsgStubState& stub) {
  const uint32_t table = Ptr(*image.U32At(match + 1), imageBase);
  // The loader reads the first destination at table + 4, the source at + 8.
  if (!FitsWide(image.size(), uint64_t{table} + 4, 16)) return BadLoaderData("loader table", table);
  stub.source = Ptr(*image.U32At(table + 8), imageBase);
  stub.destinations[0] = Ptr(*image.U32At(table + 4), imageBase);
  stub.destinationCount = 1;
  if (auto list = ReadDestinationList(image, size_t{table} + 12, imageBase, kList133, stub); !list) return list;
  return ReadEntryJump(image, kEntryJumpWindow133, stub);
}

FsgStatus ReadLoader200(ByteView image, size_t match, uint32_t imageBase, FsgStubState& stub) {
  const size_t cell = Ptr(*image.U32At(match + 2), imageBase);
  const auto blockVa = image.U32At(cell);
  if (!blockVa) return BadLoaderData("stack cell", cell);
  const size_t block = Ptr(*blockVa, imageBase);
  if (!image.Contains(block, 20)) return BadLoaderData("register block", block);
  stub.destinations[0] = Ptr(*image.U32At(block), imageBase);
  stub.destinationCount = 1;
  stub.source = Ptr(*image.U32At(block + 4), imageBase);
  stub.importData = Ptr(*image.U32At(block + 8), imageBase);
  const size_t record = Ptr(*image.U32At(block + 16), imageBase);
  if (!image.Contains(record, 16)) return BadLoaderData("entry record", record);
  stub.entryPointRva = Ptr(*image.U32At(record + 12), imageBase);
  return FsgOk();
}

FsgStatus ReadLoader131(ByteView image, size_t match, uint32_t imageBase, FsgStubState& stub) {
  stub.source = Ptr(*image.U32At(match + 11), imageBase);
  stub.destinations[0] = Ptr(*image.U32At(match + 6), imageBase);
  stub.destinationCount = 1;
  const size_t list = Ptr(*image.U32At(match + 1), imageBase);
  if (auto read = ReadDestinationList(image, list, imageBase, kList131, stub); !read) return read;
  return ReadEntryJump(image, kEntryJumpWindow131, stub);
}

}  // namespace

std::optional<FsgLoaderMatch> FindFsgLoader(ByteView image, size_t entryCode) {
  for (const Loader& loader : kLoaders) {
    if (const auto match = FindPattern(loader.pattern, image, entryCode, entryCode + kLoaderWindow)) {
      return FsgLoaderMatch{loader.variant, *match};
    }
  }
  return std::nullopt;
}

FsgResult<FsgStubState> RecognizeFsgStub(const FsgContext& ctx) {
  const ByteView image = View(ctx.buffer);
  const uint32_t imageBase = OptionalHeaderU32(ctx, pe::kImageBase);
  FsgStubState stub;
  stub.entryCode = OptionalHeaderU32(ctx, pe::kAddressOfEntryPoint);
  if (!image.Contains(stub.entryCode, kEntryCodeSize)) {
    return FsgFail(FsgError::kUnrecognised, "entry code", stub.entryCode);
  }
  const std::optional<FsgLoaderMatch> loader = FindFsgLoader(image, stub.entryCode);
  if (!loader) return FsgFail(FsgError::kUnrecognised, "loader", stub.entryCode);
  stub.variant = loader->variant;
  const size_t match = loader->offset;

  // The operands read at the match lie inside the tested entry code.
  FsgStatus read = FsgOk();
  switch (stub.variant) {
    case FsgStubState::kVariant133:
      read = ReadLoader133(image, match, imageBase, stub);
      break;
    case FsgStubState::kVariant200:
      read = ReadLoader200(image, match, imageBase, stub);
      break;
    default:
      read = ReadLoader131(image, match, imageBase, stub);
      break;
  }
  if (!read) return read.error();
  return stub;
}

FsgStatus DecompressFsgStreams(FsgContext& ctx, const FsgStubState& stub) {
  size_t source = stub.source;
  for (size_t i = 0; i < stub.destinationCount; ++i) {
    AplibStream stream = AplibStream::At(source, stub.destinations[i]);
    if (!DepackAplib(stream, ctx.buffer)) {
      return FsgFail(FsgError::kBadStream, "stream", stub.destinations[i]);
    }
    source = stream.source;
  }
  return FsgOk();
}

}  // namespace tk::fsg
