# Warnings on for the project's own code; -Werror where BRENIX_WERROR is set (CI).
option(BRENIX_WERROR "Treat warnings as errors" OFF)
add_library(brenix_warnings INTERFACE)
target_compile_options(brenix_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(BRENIX_WERROR)
  target_compile_options(brenix_warnings INTERFACE -Werror)
endif()
