# nlohmann-json headers of the build machine, for a cross build.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TK_HOST_HEADERS})
endif()
set(nlohmann_json_FOUND TRUE)
