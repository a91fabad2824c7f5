// Blanking injected frames in one page.
#include <string>

#include "scan/web_page_cleaner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page(reinterpret_cast<const char*>(data), size);
  tk::BlankInjectedFrames(page);
  return 0;
}
