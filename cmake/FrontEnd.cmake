# The front end (ui/), built with npm into the build folder; the window
# programs embed its files: BRENIX_UI_OUT and BRENIX_UI_FILES.
find_program(BRENIX_NPM npm REQUIRED)

set(BRENIX_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(BRENIX_UI_OUT ${CMAKE_BINARY_DIR}/ui-dist)
set(BRENIX_UI_FILES ${BRENIX_UI_OUT}/index.html ${BRENIX_UI_OUT}/assets/app.js
  ${BRENIX_UI_OUT}/logo.png)
file(GLOB_RECURSE BRENIX_UI_SOURCES CONFIGURE_DEPENDS
  ${BRENIX_UI_DIR}/src/* ${BRENIX_UI_DIR}/public/*)
# Each build folder builds its own copy, so folders never race on ui/dist.
add_custom_command(
  OUTPUT ${BRENIX_UI_FILES}
  COMMAND ${BRENIX_NPM} run --silent build -- --outDir ${BRENIX_UI_OUT} --logLevel warn
  WORKING_DIRECTORY ${BRENIX_UI_DIR}
  DEPENDS ${BRENIX_UI_SOURCES} ${BRENIX_UI_DIR}/index.html ${BRENIX_UI_DIR}/package.json
    ${BRENIX_UI_DIR}/package-lock.json ${BRENIX_UI_DIR}/vite.config.ts
    ${BRENIX_UI_DIR}/tsconfig.json
  COMMENT "Building the front end (npm run build)"
  VERBATIM)
