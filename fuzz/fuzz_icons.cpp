// The icon resource reader over one module.
#include "infect/byte_source.h"
#include "infect/icon_group.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tk::ViewSource module(tk::ByteView(data, size));
  tk::IconGroup group;
  group.Load(module);
  return 0;
}
