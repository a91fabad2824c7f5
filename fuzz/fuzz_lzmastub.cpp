// The LZMA-stub unpacker through its file entry.
#include "fuzz/scratch_files.h"
#include "unpack/lzmastub/lzma_stub_unpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& scratch = tk::fuzz::Scratch();
  const std::string input = scratch.Write("in.exe", data, size);
  // Removing out.exe first keeps an output file left by an earlier input out of this run.
  scratch.Remove("out.exe");
  tk::UnpackLzmaStub(scratch.files(), input.c_str(), scratch.Path("out.exe").c_str());
  return 0;
}
