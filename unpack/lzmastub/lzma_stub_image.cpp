// The LZMA-stub unpacker's image loader.
#include "unpack/lzmastub/lzma_stub_image.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>

#include "unpack/lzmastub/lzma_stub_pe_layout.h"

namespace tk {
namespace {

using namespace lzma_stub_pe;

// Every failure carries the stage name and, where one applies, the offset or value that failed;
// the offset is 0 otherwise.
Error<LzmaStubError> Fail(LzmaStubError code, const char* where, uint64_t offset = 0) {
  return Error<LzmaStubError>{code, where, offset};
}

// Reads up to out.size() bytes at a file offset; returns the count read.
size_t ReadAt(platform::File& file, uint64_t offset, std::span<uint8_t> out) {
  // An empty span or a failed seek reads nothing and yields 0, which callers treat as a short
  // read.
  if (out.empty() || !file.Seek(offset)) return 0;
  return file.Read(out);
}

}  // namespace

Result<LzmaStubImage, LzmaStubError> LoadLzmaStubImage(platform::File& file) {
  const std::optional<uint64_t> fileSize = file.Length();
  if (!fileSize) return Fail(LzmaStubError::kUnreadable, "file length");

  std::array<uint8_t, kHeaderReadSize> head{};
  // Every header field below is taken from this one block, so a file shorter than kHeaderReadSize
  // fails here even when its headers would fit.
  if (ReadAt(file, 0, head) < head.size()) return Fail(LzmaStubError::kShortFile, "headers");
  const ByteView h(head.data(), head.size());

  const std::optional<uint16_t> mz = h.U16At(0);
  if (!mz || *mz != kMzSignature) return Fail(LzmaStubError::kNotPe, "MZ signature");
  const std::optional<uint32_t> lfanewField = h.U32At(kLfanewField);
  if (!lfanewField) return Fail(LzmaStubError::kNotPe, "e_lfanew");
  // Read as signed so that values from 0x80000000 up count as negative; with the cap of 512, nt
  // plus any field offset up to 0x50 stays inside the block.
  const int32_t lfanew = static_cast<int32_t>(*lfanewField);
  if (lfanew < 0 || lfanew > kMaxLfanew) return Fail(LzmaStubError::kNotPe, "e_lfanew", *lfanewField);
  const size_t nt = static_cast<size_t>(lfanew);

  const std::optional<uint32_t> signature = h.U32At(nt);
  const std::optional<uint32_t> imageSize = h.U32At(nt + kSizeOfImageField);
  const std::optional<uint16_t> sectionCount = h.U16At(nt + kNumberOfSectionsField);
  const std::optional<uint16_t> optionalHeaderSize = h.U16At(nt + kSizeOfOptionalHeaderField);
  if (!signature || *signature != kPeSignature) return Fail(LzmaStubError::kNotPe, "PE signature", nt);
  if (!imageSize || !sectionCount || !optionalHeaderSize) return Fail(LzmaStubError::kNotPe, "file header", nt);
  const uint32_t n = *imageSize;
  if (n > kMaxLzmaStubImageSize) return Fail(LzmaStubError::kImageTooLarge, "SizeOfImage", n);
  // The table follows the 24 bytes of signature and file header plus the optional header; e.g. nt
  // 0x80 and an optional header of 0xE0 give 0x80 + 24 + 0xE0 = 0x178.
  const size_t sectionTable = nt + kOptionalHeaderOffset + *optionalHeaderSize;
  // The count is at most 65535, so the product cannot overflow; e.g. 0x178 + 40 * 3 = 0x1F0 fits.
  // This check keeps every header read in the loop inside the block.
  if (sectionTable + kSectionHeaderSize * size_t{*sectionCount} > kHeaderReadSize) {
    return Fail(LzmaStubError::kHeadersTooLarge, "section table", sectionTable);
  }

  LzmaStubImage out;
  out.lfanew = static_cast<uint32_t>(nt);
  try {
    // All header checks come before this allocation, so only a file that passed them costs
    // SizeOfImage bytes; an allocation failure becomes an error instead of an exception.
    out.bytes.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return Fail(LzmaStubError::kOutOfMemory, "image", n);
  }
  const std::span<uint8_t> image(out.bytes);
  // The read's count is ignored: bytes past the end of a short file stay zero, and a zero
  // SizeOfImage reads nothing.
  ReadAt(file, 0, image.first(static_cast<size_t>(std::min<uint64_t>(*fileSize, n))));

  // The first section's raw data must start inside the image. Everything in
  // front of it is header bytes, which the flat copy already holds.
  const std::optional<uint32_t> firstRaw = h.U32At(sectionTable + kSectionPointerToRawData);
  // A zero SizeOfImage always fails here. With no sections the field may lie past the block, and
  // the missing value fails too.
  if (!firstRaw || *firstRaw >= n) return Fail(LzmaStubError::kSectionDataOutside, "first section", sectionTable);

  for (size_t s = 0; s < *sectionCount; ++s) {
    const size_t header = sectionTable + kSectionHeaderSize * s;
    const std::optional<uint32_t> va = h.U32At(header + kSectionVirtualAddress);
    const std::optional<uint32_t> rawSize = h.U32At(header + kSectionSizeOfRawData);
    const std::optional<uint32_t> rawPointer = h.U32At(header + kSectionPointerToRawData);
    if (!va || !rawSize || !rawPointer) break;  // cannot happen: the table lies in the 1024 bytes
    // A section must end before the image end; one ending exactly at it, or
    // past it, is skipped and the flat copy stays in its place.
    if (*va >= n || uint64_t{*va} + *rawSize >= n) continue;
    // Later sections overwrite earlier ones where they overlap.
    ReadAt(file, *rawPointer, image.subspan(*va, *rawSize));
  }
  return out;
}

Result<LzmaStubContext, LzmaStubError> CopyLzmaStubCode(ByteView image, uint32_t lfanew) {
  const uint64_t n = image.size();
  // Both copies need kStubCopySize bytes and at least one more image byte after them; the sums are
  // 64-bit so a large value cannot wrap below n.
  if (lfanew >= n || uint64_t{lfanew} + kStubCopySize >= n) {
    return Fail(LzmaStubError::kStubOutsideImage, "headers", lfanew);
  }
  // Both fields lie inside the header range just bounded, so these reads succeed.
  const std::optional<uint32_t> entryPoint = image.U32At(lfanew + kEntryPointField);
  const std::optional<uint32_t> imageBase = image.U32At(lfanew + kImageBaseField);
  if (!entryPoint || !imageBase) return Fail(LzmaStubError::kStubOutsideImage, "headers", lfanew);
  if (*entryPoint >= n || uint64_t{*entryPoint} + kStubCopySize >= n) {
    return Fail(LzmaStubError::kStubOutsideImage, "entry point", *entryPoint);
  }
  LzmaStubContext stub;
  const std::optional<ByteView> headers = image.Sub(lfanew, kStubCopySize);
  const std::optional<ByteView> code = image.Sub(*entryPoint, kStubCopySize);
  if (!headers || !code) return Fail(LzmaStubError::kStubOutsideImage, "copies", *entryPoint);
  std::copy(headers->begin(), headers->end(), stub.headers.begin());
  std::copy(code->begin(), code->end(), stub.entryCode.begin());
  // The parameter routines subtract imageBase from addresses stored in the stub to get RVAs, and G
  // measures back from entryPoint.
  stub.imageBase = *imageBase;
  stub.entryPoint = *entryPoint;
  return stub;
}

}  // namespace tk
