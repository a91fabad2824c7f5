// Why an LZMA-stub unpacking stopped; the entry itself reports only 0 or 1.
#pragma once

namespace tk {

enum class LzmaStubError {
  kUnreadable,            // the input cannot be opened or its length taken
  kShortFile,             // fewer than 1024 bytes
  kNotPe,                 // no "MZ", e_lfanew outside 0 to 512, or no PE signature
  kImageTooLarge,         // SizeOfImage above 16 MiB
  kHeadersTooLarge,       // the section table ends past the first 1024 bytes
  kOutOfMemory,           // the image cannot be allocated
  kSectionDataOutside,    // the first section's raw data starts at or past the image end
  kStubOutsideImage,      // the headers or the entry point lack 1024 bytes inside the image
  kNoLiteralCode,         // neither form of the literal-context code in the stub
  kLiteralBitsTooLarge,   // a literal context above 8
  kNoFilterLoop,          // no operand-filter loop in the stub
  kNoImportLoop,          // no import-loading loop in the stub
  kUnknownVariant,        // no row of the variant table matches
  kParamsUnreadable,      // the variant's parameter block lies outside the image
  kParamsOutOfRange,      // the parameters name regions outside the image
  kOutputFailed,          // the output cannot be created or written whole
};

}  // namespace tk
