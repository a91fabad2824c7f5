// The signature source compiler.
#include <string_view>

#include "signatures/signature_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tk::SourceError error;
  // The compile result is dropped; any diagnostics go into `error`, which is never read.
  tk::CompileSignatureSource(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.sig", error);
  return 0;
}
