# BRENIX_SANITIZE=address,undefined or thread: applied to everything built here.
if(BRENIX_SANITIZE)
  string(REPLACE "," ";" _brenix_san_list "${BRENIX_SANITIZE}")
  foreach(_san IN LISTS _brenix_san_list)
    add_compile_options(-fsanitize=${_san})
    add_link_options(-fsanitize=${_san})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()
