# BRENIX_FUZZ=ON: everything built here is instrumented for libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets in
# fuzz/ are added. Needs clang.
option(BRENIX_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(BRENIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRENIX_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
