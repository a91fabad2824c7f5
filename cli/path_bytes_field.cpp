// JSON rows carry a name that is not UTF-8 as its exact bytes too.
#include "cli/path_bytes_field.h"

#include <string>

#include "common/exact_bytes.h"

namespace tk::cli {

void AddPathBytes(nlohmann::json& row) {
  auto path = row.find("path");
  if (path == row.end() || !path->is_string()) return;
  if (auto bytes = ExactBytesField(path->get_ref<const std::string&>())) row["path_bytes"] = *bytes;
}

}  // namespace tk::cli
