# Dependencies of a cross build for Windows. The header-only libraries come
# from the build machine's packages through a folder that holds only their
# headers (never the host's whole include folder); GoogleTest is built from
# the packaged sources with the cross compiler. Each find_package() of the
# project then finds the small config files in cmake/cross.
set(TK_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TK_HOST_HEADERS})
foreach(dir CLI nlohmann)
  if(NOT EXISTS ${TK_HOST_HEADERS}/${dir} AND EXISTS /usr/include/${dir})
    file(CREATE_LINK /usr/include/${dir} ${TK_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

set(TK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")
foreach(pkg CLI11 nlohmann_json GTest)
  set(${pkg}_DIR ${CMAKE_CURRENT_LIST_DIR}/cross CACHE PATH "" FORCE)
endforeach()
