// Splitting one file into its images, and the infection trailer at its end.
#include "infect/byte_source.h"
#include "infect/images.h"
#include "infect/trailer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tk::ViewSource source(tk::ByteView(data, size));
  tk::ImageList images;
  tk::FindImages(source, images);
  tk::FindTrailerStart(tk::ByteView(data, size));
  return 0;
}
