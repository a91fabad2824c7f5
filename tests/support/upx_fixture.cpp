// Small UPX-family packed files for tests.
#include "tests/support/upx_fixture.h"

#include <algorithm>

#include "tests/support/nrv_streams.h"
#include "common/byte_view.h"
#include "tests/support/pe_builder.h"

namespace tk::test {
namespace {

// Page size for UPX0's default virtual size and for rounding the image size.
constexpr uint32_t kPage = 0x1000;
// UPX0 starts here, and the payload is unpacked to this RVA.
constexpr uint32_t kDestinationRva = 0x1000;

// Rounds up to a multiple of `to`: RoundUp(0x1234, 0x1000) is 0x2000, and 0x2000 stays 0x2000;
// values near 2^32 wrap.
uint32_t RoundUp(uint32_t value, uint32_t to) { return (value + to - 1) / to * to; }

void Append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }
// Little-endian: 0x12345678 is appended as 78 56 34 12.
void Append32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Default displacements of the loop's two short jumps for each algorithm; k2D and any unlisted
// value get the fallback pair.
std::pair<uint8_t, uint8_t> JumpsOf(upx::NrvAlgorithm algorithm) {
  switch (algorithm) {
    case upx::NrvAlgorithm::k2B: return {0xEF, 0x09};
    case upx::NrvAlgorithm::k2E: return {0x0B, 0x28};
    case upx::NrvAlgorithm::k2D: break;
  }
  return {0x0B, 0x09};
}

// Each loop shape is seven fixed bytes, then the first displacement, a fixed byte, the second
// displacement and a closing fixed byte; kNone appends nothing.
void AppendLoop(std::vector<uint8_t>& stub, UpxLoop loop, std::pair<uint8_t, uint8_t> jumps) {
  switch (loop) {
    case UpxLoop::kPrimary: Append(stub, {0x11, 0xDB, 0x11, 0xC0, 0x01, 0xDB, 0x73}); break;
    case UpxLoop::kOtherEncoding: Append(stub, {0x13, 0xDB, 0x13, 0xC0, 0x03, 0xDB, 0x73}); break;
    case UpxLoop::kAlternative: Append(stub, {0x11, 0xDB, 0x11, 0xC0, 0x01, 0xDB, 0x77}); break;
    case UpxLoop::kNone: return;
  }
  Append(stub, {jumps.first, 0x75, jumps.second, 0x90});
}

// The stub, assembled for `stubRva`; the source fields need the stream's RVA.
std::vector<uint8_t> BuildStub(const UpxFixtureOptions& o, uint32_t stubRva, uint32_t streamRva) {
  std::vector<uint8_t> stub = {0x60};  // pushad
  // The stream's virtual address (image base plus RVA) goes in as an immediate, then the
  // destination as a displacement from it. The stream lies above the destination, so this wraps:
  // streamRva 0x3000 gives 0x1000 - 0x3000 = 0xFFFFE000.
  auto absolute = [&] {
    Append(stub, {0xBE});
    Append32(stub, o.imageBase + streamRva);
    Append(stub, {0x8D, 0xBE});
    Append32(stub, kDestinationRva - streamRva);
    Append(stub, {0x57});
  };
  // `popped`: the RVA the call leaves on the stack; `skew` misplaces the destination.
  auto popSequence = [&](uint32_t popped, uint32_t skew) {
    Append(stub, {0x5E, 0x8D, 0xBE});
    // The destination displacement is relative to the popped address, plus the skew: popped 0x3105
    // with no skew gives 0x1000 - 0x3105 = 0xFFFFDEFB.
    Append32(stub, kDestinationRva - popped + skew);
    Append(stub, {0x57, 0x66, 0xC7, 0x87});
    // The call/pop form carries the patch offset, then the 16-bit patch value, low byte first.
    Append32(stub, o.patchOffset);
    Append(stub, {static_cast<uint8_t>(o.patchValue), static_cast<uint8_t>(o.patchValue >> 8), 0x81, 0xC6});
    // The stream's distance from the popped address, which holds only if `popped` is the RVA the
    // call really leaves.
    Append32(stub, streamRva - popped);
  };
  constexpr uint32_t kCallLength = 5;
  // These lengths must match what the call and popSequence append (3+4+4+4+4+4 = 23 bytes for the
  // sequence); change them together.
  constexpr uint32_t kPopSequenceLength = 23;
  switch (o.source) {
    case UpxSource::kNone: break;
    case UpxSource::kAbsolute: absolute(); break;
    case UpxSource::kCallPop:
      // A call with zero displacement lands on the next instruction, so the address it pushes is
      // the RVA just after its five bytes, which stub.size() gives here.
      Append(stub, {0xE8, 0, 0, 0, 0});
      popSequence(stubRva + static_cast<uint32_t>(stub.size()), 0);
      break;
    case UpxSource::kPopBeforeCall: {
      // The call follows the pop sequence, so the popped RVA is worked out ahead: position, plus
      // 23 sequence bytes, plus the 5-byte call. With stubRva 0x3100 and one byte so far, that is
      // 0x3100 + 1 + 23 + 5 = 0x311D.
      const uint32_t popped = stubRva + static_cast<uint32_t>(stub.size()) + kPopSequenceLength + kCallLength;
      popSequence(popped, 0);
      Append(stub, {0xE8, 0, 0, 0, 0});
      break;
    }
    case UpxSource::kBoth:
      Append(stub, {0xE8, 0, 0, 0, 0});
      // The 0x100 skew makes the call/pop form name a wrong destination; only the absolute form
      // after it names the real one.
      popSequence(stubRva + static_cast<uint32_t>(stub.size()), 0x100);
      absolute();
      break;
  }
  Append(stub, {0x83, 0xCD, 0xFF, 0xEB, 0x10});  // or ebp, -1; jmp
  // Jumps given in the options win over the algorithm's defaults.
  AppendLoop(stub, o.loop, o.jumps.value_or(JumpsOf(o.algorithm)));
  // The second loop always has the primary shape.
  if (o.secondLoop) AppendLoop(stub, UpxLoop::kPrimary, o.secondLoopJumps);
  if (o.filter) {
    Append(stub, {0x5E, 0x89, 0xF7, 0xB9});
    // The filter's 32-bit count follows its first four bytes, and its marker byte sits near the
    // end of the fixed run.
    Append32(stub, o.filter->first);
    Append(stub, {0x8A, 0x07, 0x47, 0x2C, 0xE8, 0x3C, 0x01, 0x77, 0xF7, 0x80, 0x3F, o.filter->second, 0x75, 0xF2});
  }
  // Shapes 1 and 2 differ only in how the list pointer is set up (shape 2 embeds importOffset);
  // both then take the shared run with namesBase.
  if (o.importShape == 1) {
    Append(stub, {0x5F, 0x8B, 0x07, 0x09, 0xC0});
  } else if (o.importShape == 2) {
    Append(stub, {0x8D, 0xBE});
    Append32(stub, o.importOffset);
    Append(stub, {0x8B, 0x07, 0x09, 0xC0});
  }
  if (o.importShape != 0) {
    Append(stub, {0x74, 0x3C, 0x8B, 0x5F, 0x04, 0x8D, 0x84, 0x30});
    Append32(stub, o.namesBase);
  }
  // The relocation loop is one fixed run with no fields.
  if (o.relocLoop) Append(stub, {0x8A, 0x07, 0x47, 0x09, 0xC0, 0x74, 0x22, 0x3C, 0xEF, 0x77, 0x11});
  // Each ending is followed by a 32-bit displacement to entryRva + 0x100 * (ending - 1); values
  // outside 1 to 5 are skipped and append nothing.
  for (int ending : o.endings) {
    switch (ending) {
      case 1: Append(stub, {0xFF, 0x96, 0x10, 0x20, 0, 0, 0x61, 0xE9}); break;
      case 2: Append(stub, {0x61, 0xC3, 0x61, 0xE9}); break;
      case 3: Append(stub, {0xFF, 0x96, 0x10, 0x20, 0, 0, 0x60, 0xE9}); break;
      case 4: Append(stub, {0x83, 0xC7, 0x04, 0xEB, 0x02, 0x61, 0xE9}); break;
      case 5: Append(stub, {0x6A, 0x00, 0x39, 0xC4, 0x75, 0xFA, 0x83, 0xEC, 0x80, 0xE9}); break;
      default: continue;
    }
    // `next` is the RVA just after the 4-byte field being written: ending 2 with entryRva 0x1000
    // targets 0x1100, so the field holds 0x1100 - next.
    const uint32_t next = stubRva + static_cast<uint32_t>(stub.size()) + 4;
    Append32(stub, o.entryRva + 0x100 * static_cast<uint32_t>(ending - 1) - next);
  }
  return stub;
}

}  // namespace

UpxFixture BuildUpxFixture(const UpxFixtureOptions& o) {
  // A given stream is used as it is, even if it does not match the payload; otherwise the payload
  // is compressed with the chosen algorithm.
  const std::vector<uint8_t> stream = o.stream ? *o.stream : NrvCompress(o.algorithm, o.payload);
  const uint32_t unpackedSize =
      o.unpackedSize != 0 ? o.unpackedSize : RoundUp(static_cast<uint32_t>(o.payload.size()), kPage) + kPage;

  UpxFixture fixture;
  fixture.destinationRva = kDestinationRva;
  // UPX1 begins where UPX0's virtual size ends, such as 0x1000 + 0x3000 = 0x4000.
  fixture.streamRva = kDestinationRva + unpackedSize;
  fixture.streamSize = stream.size();
  // The stub starts on the next 16-byte boundary after the stream.
  fixture.stubRva = fixture.streamRva + RoundUp(static_cast<uint32_t>(stream.size()), 16);
  // The stub is built only after its RVA is fixed, because its call/pop displacements and ending
  // displacements depend on it.
  const std::vector<uint8_t> stub = BuildStub(o, fixture.stubRva, fixture.streamRva);

  std::vector<uint8_t> upx1 = stream;
  // Zero bytes fill the gap between the end of the stream and the 16-byte-aligned stub start.
  upx1.resize(fixture.stubRva - fixture.streamRva, 0);
  upx1.insert(upx1.end(), stub.begin(), stub.end());

  PeBuilder builder;
  builder.ImageBase(o.imageBase);
  // UPX0 is given no bytes (the empty vector); its contents exist only after unpacking.
  builder.AddSection(PeSection{"UPX0", kDestinationRva, unpackedSize, {}, 0xE0000080, {}, {}});
  builder.AddSection(PeSection{"UPX1", fixture.streamRva, 0, upx1, 0xE0000040, {}, {}});
  if (o.trailingSectionSize != 0) {
    // The third section's bytes are all 0x5A, as many as requested.
    builder.AddSection(PeSection{".rsrc", 0, 0, std::vector<uint8_t>(o.trailingSectionSize, 0x5A), 0xC0000040, {}, {}});
  }
  builder.EntryPoint(fixture.stubRva);
  // In the PE format, data directory 1 is the import directory and 5 the base relocation
  // directory; both are zero by default.
  builder.DataDirectory(1, o.importDirectory.first, o.importDirectory.second);
  builder.DataDirectory(5, o.relocDirectory.first, o.relocDirectory.second);
  builder.Overlay(o.overlay);
  fixture.file = builder.Build();
  // imageSize is worked out here rather than read from the built file: UPX1 rounded to pages, plus
  // the third section rounded to pages when there is one.
  const uint32_t upx1End = fixture.streamRva + RoundUp(static_cast<uint32_t>(upx1.size()), kPage);
  fixture.imageSize = o.trailingSectionSize != 0 ? upx1End + RoundUp(o.trailingSectionSize, kPage) : upx1End;
  return fixture;
}

uint32_t AppendPackedImports(std::vector<uint8_t>& payload, const std::vector<PackedLibrary>& libraries,
                             uint32_t namesBase, uint32_t* listEnd) {
  // The names first, so that the relocation stream can follow the list.
  std::vector<uint32_t> nameOffsets;
  for (const PackedLibrary& library : libraries) {
    // Name offsets are relative to namesBase: a name at payload offset 0x500 with namesBase 0x400
    // is stored as 0x100.
    nameOffsets.push_back(static_cast<uint32_t>(payload.size()) - namesBase);
    payload.insert(payload.end(), library.name.begin(), library.name.end());
    payload.push_back(0);
  }
  // The record list starts after all the names; this offset is returned.
  const auto listAt = static_cast<uint32_t>(payload.size());
  for (size_t i = 0; i < libraries.size(); ++i) {
    const PackedLibrary& library = libraries[i];
    // Each record holds its name offset and IAT offset, then its function entries, closed by a
    // zero byte.
    Append32(payload, nameOffsets[i]);
    Append32(payload, library.iatOffset);
    for (const auto& function : library.functions) {
      if (const auto* name = std::get_if<std::string>(&function)) {
        // A named function is byte 1, the name, then a NUL.
        payload.push_back(0x01);
        payload.insert(payload.end(), name->begin(), name->end());
        payload.push_back(0);
      } else {
        const uint16_t ordinal = std::get<uint16_t>(function);
        // An ordinal is the library's tag byte, then the 16-bit ordinal, low byte first.
        Append(payload, {library.ordinalTag, static_cast<uint8_t>(ordinal), static_cast<uint8_t>(ordinal >> 8)});
      }
    }
    payload.push_back(0);
  }
  // A zero 32-bit word ends the list, and listEnd points just past it.
  Append32(payload, 0);
  if (listEnd != nullptr) *listEnd = static_cast<uint32_t>(payload.size());
  return listAt;
}

std::optional<std::vector<RebuiltLibrary>> ReadRebuiltImports(const std::vector<uint8_t>& file, size_t maxFunctions) {
  const ByteView view(file);
  const auto lfanew = view.U32At(0x3C);
  if (!lfanew) return std::nullopt;
  // e_lfanew + 24 skips the PE signature and file header; offsets 104 and 108 of a 32-bit optional
  // header hold the import directory's RVA and size. RVAs are used as file offsets directly.
  const auto directory = view.U32At(*lfanew + 24 + 104);
  const auto directorySize = view.U32At(*lfanew + 24 + 108);
  if (!directory || !directorySize) return std::nullopt;
  // Reads a NUL-terminated string; nothing comes back if the file ends before the NUL.
  auto readString = [&](uint32_t at) -> std::optional<std::string> {
    std::string text;
    for (;; ++at) {
      const auto c = view.U8At(at);
      if (!c) return std::nullopt;
      if (*c == 0) return text;
      text.push_back(static_cast<char>(*c));
    }
  };
  std::vector<RebuiltLibrary> libraries;
  // Descriptors are 20 bytes, with the name RVA at 12 and the IAT at 16; the walk ends at the
  // directory's size or at a descriptor with both zero.
  for (uint32_t d = *directory; d + 20 <= *directory + *directorySize; d += 20) {
    const auto nameRva = view.U32At(d + 12);
    const auto iat = view.U32At(d + 16);
    if (!nameRva || !iat) return std::nullopt;
    if (*nameRva == 0 && *iat == 0) break;
    RebuiltLibrary library;
    const auto name = readString(*nameRva);
    if (!name) return std::nullopt;
    library.name = *name;
    library.iatRva = *iat;
    // Walks the IAT itself, up to a zero thunk or maxFunctions entries.
    for (uint32_t t = *iat; library.functions.size() < maxFunctions; t += 4) {
      const auto thunk = view.U32At(t);
      if (!thunk) return std::nullopt;
      if (*thunk == 0) break;
      // With the top bit set the entry is an ordinal, kept as "#n" from the low 16 bits with hint
      // 0: 0x80000010 gives "#16".
      if (*thunk & 0x80000000u) {
        library.functions.push_back("#" + std::to_string(*thunk & 0xFFFF));
        library.hints.push_back(0);
        continue;
      }
      // Otherwise the thunk is the RVA of a 16-bit hint followed by the function name.
      const auto hint = view.U16At(*thunk);
      const auto function = readString(*thunk + 2);
      if (!hint || !function) return std::nullopt;
      library.hints.push_back(*hint);
      library.functions.push_back(*function);
    }
    libraries.push_back(std::move(library));
  }
  return libraries;
}

std::vector<uint8_t> CodeLikeBytes(size_t size, uint32_t seed) {
  // The seed is multiplied by an odd constant plus one, so seed 0 starts the xorshift at 1 rather
  // than at the 0 it would stay in.
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    // Xorshift32 with shifts 13, 17 and 5.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  while (bytes.size() < size) {
    const uint32_t r = next();
    // After the first 17 bytes, roughly one step in three copies 3 to 14 bytes from 1 to min(size,
    // 3000) back; copying byte by byte lets a distance shorter than the length repeat bytes just
    // written.
    if (bytes.size() > 16 && r % 3 == 0) {
      const size_t distance = 1 + next() % std::min<size_t>(bytes.size(), 3000);
      const size_t length = 3 + next() % 12;
      for (size_t i = 0; i < length && bytes.size() < size; ++i) bytes.push_back(bytes[bytes.size() - distance]);
    } else {
      // Otherwise 1 to 6 fresh bytes, each the low byte of a new draw.
      const size_t length = 1 + r % 6;
      for (size_t i = 0; i < length && bytes.size() < size; ++i) bytes.push_back(static_cast<uint8_t>(next()));
    }
  }
  return bytes;
}

}  // namespace tk::test
