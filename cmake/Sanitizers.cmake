# BRENIX_SANITIZE=address,undefined or thread: applied to everything built here.
if(BRENIX_SANITIZE)
  string(REPLACE "," ";" _brenix_san_list "${BRENIX_SANITIZE}")
  foreach(_san IN LISTS _brenix_san_list)
    add_compile_options(-fsanitize=${_san})
    add_link_options(-fsanitize=${_san})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all)
  # -O1 with line tables: the sanitizers' own advice, readable stacks, and
  # about half the compile time of -O2 with full debug information.
  if(CMAKE_CXX_FLAGS_RELWITHDEBINFO STREQUAL "-O2 -g -DNDEBUG")
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "" FORCE)
  endif()
  # GCC's maybe-uninitialized analysis misfires on sanitizer-instrumented code
  # (seen in libstdc++'s <regex>); the normal build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(CMAKE_CXX_FLAGS_RELWITHDEBINFO STREQUAL "-O2 -g -DNDEBUG")
  # Line tables and function names are all a backtrace or a profile of the
  # normal build needs (the package strips them anyway); full debug
  # information doubles the compile time of the template-heavy files.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)
endif()
