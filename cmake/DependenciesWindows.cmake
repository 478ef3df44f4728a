# Libraries for the Windows build. The header-only ones come from Debian's
# packages through a folder of links, so that the rest of /usr/include never
# reaches the MinGW compiler; GoogleTest is built from Debian's sources.
set(_brenix_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_brenix_host_headers})
foreach(_dir nlohmann spdlog fmt)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_brenix_host_headers}/${_dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_brenix_host_headers})

find_package(Threads REQUIRED)

# Debian's spdlog is configured for an external fmt. fmt is used header-only;
# spdlog's implementation is compiled once, here, rather than in every file
# that logs.
add_library(brenix_spdlog STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/spdlog_library.cpp)
target_include_directories(brenix_spdlog SYSTEM PUBLIC ${_brenix_host_headers})
target_compile_definitions(brenix_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL
  FMT_HEADER_ONLY)
target_link_libraries(brenix_spdlog PUBLIC Threads::Threads)
add_library(spdlog::spdlog ALIAS brenix_spdlog)

if(BRENIX_TESTS)
  set(_brenix_gtest_src /usr/src/googletest)
  if(NOT EXISTS ${_brenix_gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "${_brenix_gtest_src} is missing: run scripts/setup.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${_brenix_gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# The benchmarks measure the Linux build only.
set(BRENIX_BENCH OFF)
