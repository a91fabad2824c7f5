// The order of the UPX-family unpacking steps.
#include "unpack/upx/upx_pipeline.h"

#include "unpack/upx/call_filter.h"
#include "unpack/upx/entry_point.h"
#include "unpack/upx/nrv.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_imports.h"
#include "unpack/upx/upx_relocs.h"
#include "unpack/upx/upx_stub.h"

namespace tk::upx {

Result<UpxUnpacked, UpxError> UnpackUpxImage(ByteView input) {
  auto image = BuildMemoryImage(input);
  if (!image) return image.error();
  UpxUnpacked unpacked{std::move(*image), UpxStubState{}};
  UpxContext& context = unpacked.context;
  UpxStubState& stub = unpacked.stub;

  for (auto step : {LocateCompressedData, DecompressNrv}) {
    const auto status = step(context, stub);
    if (!status) return status.error();
  }
  for (auto step : {ReverseCallFilter, RecoverEntryPoint}) {
    const auto status = step(context, stub);
    if (!status) return status.error();
  }
  if (const auto status = RewriteSectionTable(context); !status) return status.error();
  // A program whose imports or relocations cannot be rebuilt is still worth
  // matching: these two steps may fail without failing the unpacking.
  (void)RebuildImports(context, stub);
  (void)RebuildRelocs(context, stub);
  return unpacked;
}

}  // namespace tk::upx
