// The checks of the FSG-family image build and loader search, made on the
// file's bytes in place. Each test below is the one the unpacking makes, in
// its order; a file with a negative overlay is left to the unpacker, which
// prints its notice for it.
#include "unpack/fsg/fsg_probe.h"

#include <algorithm>
#include <array>
#include <optional>

#include "unpack/fsg/fsg_pe.h"
#include "unpack/fsg/fsg_stub.h"
#include "unpack/placed_bytes.h"

namespace tk {
namespace {

using namespace fsg;

constexpr uint64_t kMaxInputSize = INT32_MAX;

struct Headers {
  size_t ntHeaders = 0;
  size_t fileHeader = 0;
  size_t optionalHeader = 0;
  size_t sectionTable = 0;
};

// As LocatePeHeaders: "MZ", a non-negative e_lfanew, the NT headers inside
// and their signature.
std::optional<Headers> FindHeaders(ByteView bytes) {
  if (!bytes.Contains(0, pe::kDosHeaderSize) || bytes.U16At(0) != pe::kMzSignature) return std::nullopt;
  const auto lfanew = static_cast<int32_t>(*bytes.U32At(pe::kLfanewOffset));
  if (lfanew < 0 || !bytes.Contains(static_cast<size_t>(lfanew), pe::kNtHeadersSize) ||
      bytes.U32At(static_cast<size_t>(lfanew)) != pe::kPeSignature) {
    return std::nullopt;
  }
  Headers h;
  h.ntHeaders = static_cast<size_t>(lfanew);
  h.fileHeader = h.ntHeaders + 4;
  h.optionalHeader = h.ntHeaders + 24;
  h.sectionTable = h.optionalHeader + *bytes.U16At(h.fileHeader + pe::kSizeOfOptionalHeader);
  return h;
}

struct ImageLayout {
  ByteView file;
  Headers headers;
  size_t sectionCount = 0;
  uint64_t headerBytes = 0;
  uint64_t imageSize = 0;

  size_t SectionHeader(size_t index) const { return headers.sectionTable + index * pe::kSectionHeaderSize; }
  uint32_t SectionU32(size_t index, size_t field) const { return *file.U32At(SectionHeader(index) + field); }

  // The image bytes from `at` as BuildFsgImage lays them out: zero, the
  // headers at 0, then each section's raw data (no longer than its virtual
  // size) at its address.
  void ReadImage(uint64_t at, std::span<uint8_t> out) const {
    std::fill(out.begin(), out.end(), uint8_t{0});
    ApplyPlacement(file, {0, 0, headerBytes}, at, out);
    for (size_t i = 0; i < sectionCount; ++i) {
      const uint32_t length = std::min(SectionU32(i, pe::kSizeOfRawData), SectionU32(i, pe::kVirtualSize));
      ApplyPlacement(file, {SectionU32(i, pe::kVirtualAddress), SectionU32(i, pe::kPointerToRawData), length}, at, out);
    }
  }
};

}  // namespace

bool MayBeFsg(ByteView file) {
  if (file.size() > kMaxInputSize) return false;
  const std::optional<Headers> headers = FindHeaders(file);
  if (!headers) return false;
  ImageLayout layout{file, *headers};
  layout.sectionCount = *file.U16At(headers->fileHeader + pe::kNumberOfSections);

  // The highest section: every header inside the file, the greatest address.
  if (!file.Contains(layout.SectionHeader(0), pe::kSectionHeaderSize)) return false;
  size_t highest = 0;
  for (size_t i = 1; i < layout.sectionCount; ++i) {
    if (!file.Contains(layout.SectionHeader(i), pe::kSectionHeaderSize)) return false;
    if (layout.SectionU32(i, pe::kVirtualAddress) > layout.SectionU32(highest, pe::kVirtualAddress)) highest = i;
  }
  const int64_t overlaySize = static_cast<int64_t>(file.size()) - layout.SectionU32(highest, pe::kPointerToRawData) -
                              layout.SectionU32(highest, pe::kSizeOfRawData);
  if (overlaySize < 0) return true;

  const uint64_t alignment = *file.U32At(headers->optionalHeader + pe::kSectionAlignment);
  if (alignment == 0) return false;
  const uint64_t end =
      uint64_t{layout.SectionU32(highest, pe::kVirtualAddress)} + layout.SectionU32(highest, pe::kVirtualSize);
  layout.imageSize = (end + alignment - 1) / alignment * alignment;
  if (layout.imageSize > kMaxImageSize) return false;
  layout.headerBytes = std::min<uint64_t>(alignment, file.size());
  if (!FitsWide(layout.imageSize, 0, layout.headerBytes)) return false;
  for (size_t i = 0; i < layout.sectionCount; ++i) {
    const uint32_t length = std::min(layout.SectionU32(i, pe::kSizeOfRawData), layout.SectionU32(i, pe::kVirtualSize));
    if (length == 0) continue;
    if (!file.Contains(layout.SectionU32(i, pe::kPointerToRawData), length) ||
        !FitsWide(layout.imageSize, layout.SectionU32(i, pe::kVirtualAddress), length)) {
      return false;
    }
  }

  // The headers again, now from the image.
  std::array<uint8_t, pe::kDosHeaderSize> dos{};
  if (layout.imageSize < dos.size()) return false;
  layout.ReadImage(0, dos);
  const auto lfanew = static_cast<int32_t>(*ByteView(dos).U32At(pe::kLfanewOffset));
  if (*ByteView(dos).U16At(0) != pe::kMzSignature || lfanew < 0 ||
      !FitsWide(layout.imageSize, static_cast<uint64_t>(lfanew), pe::kNtHeadersSize)) {
    return false;
  }
  std::array<uint8_t, pe::kNtHeadersSize> nt{};
  layout.ReadImage(static_cast<uint64_t>(lfanew), nt);
  if (*ByteView(nt).U32At(0) != pe::kPeSignature) return false;
  const uint32_t entry = *ByteView(nt).U32At(24 + pe::kAddressOfEntryPoint);
  if (!FitsWide(layout.imageSize, entry, kEntryCodeSize)) return false;
  std::array<uint8_t, kEntryCodeSize> code{};
  layout.ReadImage(entry, code);
  return FindFsgLoader(ByteView(code), 0).has_value();
}

}  // namespace tk
