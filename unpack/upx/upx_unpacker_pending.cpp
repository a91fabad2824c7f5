// PLACEHOLDER: the UPX-family unpacker is not built yet. Until it is, this entry
// recognises nothing and returns 0, so the identification matches such files
// in their packed form. Its own work replaces this file.
#include "unpack/upx/upx_unpacker.h"

namespace tk {

int UnpackUpx(platform::FileSystem&, const char*, const char*) { return 0; }

}  // namespace tk
