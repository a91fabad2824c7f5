// The LZMA-stub unpacker entry.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "unpack/lzmastub/lzma_stub_error.h"
#include "unpack/lzmastub/lzma_stub_recognition.h"
#include "unpack/unpacker.h"

namespace tk {

// The unpacker entry: 1 when the input is a program packed by the
// LZMA-decoding stub and its memory image (SizeOfImage bytes, every section
// at its virtual address, the stream decoded, the call operands restored
// and the entry point set to the program's own) was written to outputPath.
int UnpackLzmaStub(platform::FileSystem& files, const char* inputPath, const char* outputPath);

// As UnpackLzmaStub, saying which variant was unpacked or why nothing was.
// On a failed write the partial output is removed.
Result<LzmaStubRecognition, LzmaStubError> UnpackLzmaStubFile(platform::FileSystem& files, const char* inputPath,
                                                              const char* outputPath);

// The work done on a loaded image: recognition, decoding into the image,
// operand restoring and the new entry point. Whether the stream decoded
// cleanly does not matter; once the parameters pass their checks the image
// is the result.
Result<LzmaStubRecognition, LzmaStubError> UnpackLzmaStubImage(std::vector<uint8_t>& image, uint32_t lfanew);

}  // namespace tk
