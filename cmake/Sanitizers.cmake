# BRENIX_SANITIZE=address,undefined or thread: applied to everything built here.
if(BRENIX_SANITIZE)
  string(REPLACE "," ";" _brenix_san_list "${BRENIX_SANITIZE}")
  foreach(_san IN LISTS _brenix_san_list)
    add_compile_options(-fsanitize=${_san})
    add_link_options(-fsanitize=${_san})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all)
  # GCC's maybe-uninitialized analysis misfires on sanitizer-instrumented code
  # (seen in libstdc++'s <regex>); the normal build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
