// The exact bytes of a JSON row's path, beside its readable form.
#pragma once

#include <nlohmann/json.hpp>

namespace tk::cli {

// Adds "path_bytes" (the path's bytes in base64) when the row's "path" is not
// UTF-8: a JSON writer puts U+FFFD in place of such bytes (a Latin-1 name from
// a FAT stick), and the readable form then names another file.
void AddPathBytes(nlohmann::json& row);

}  // namespace tk::cli
