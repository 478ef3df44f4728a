# The window program on Linux (GTK 3 + WebKitGTK 4.1): the front end is built
# with npm, compiled into the executable as a GResource and served to the web
# view from memory. Two executables: the program, and a test build that a
# WebDriver session may drive.
enable_language(C)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
find_program(BRENIX_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
include(FrontEnd)

set(BRENIX_UI_XML ${CMAKE_BINARY_DIR}/ui_resources.gresource.xml)
file(WRITE ${BRENIX_UI_XML} [=[<?xml version="1.0" encoding="UTF-8"?>
<gresources>
  <gresource prefix="/com/brenix/davevezorizoro/ui">
    <file>index.html</file>
    <file>assets/app.js</file>
    <file>logo.png</file>
  </gresource>
</gresources>
]=])
set(BRENIX_UI_C ${CMAKE_BINARY_DIR}/ui_resources.c)
add_custom_command(
  OUTPUT ${BRENIX_UI_C}
  COMMAND ${BRENIX_GLIB_COMPILE_RESOURCES} --sourcedir=${BRENIX_UI_OUT} --target=${BRENIX_UI_C}
    --generate-source --c-name=brenix_ui --manual-register ${BRENIX_UI_XML}
  DEPENDS ${BRENIX_UI_XML} ${BRENIX_UI_FILES}
  COMMENT "Embedding the front end"
  VERBATIM)
add_library(brenix_ui_assets STATIC ${BRENIX_UI_C})
target_link_libraries(brenix_ui_assets PRIVATE PkgConfig::GTK3)

function(brenix_window_executable name)
  add_executable(${name} WIN32
    src/shell/window_main.cpp
    src/platform/linux/window_shell_gtk.cpp
    src/platform/linux/tray_gtk.cpp)
  target_link_libraries(${name} PRIVATE brenix_core brenix_ui_assets PkgConfig::GTK3
    PkgConfig::WEBKITGTK)
endfunction()

brenix_window_executable(brenix-davevezorizoro)
# For the window tests only: lets WebKitWebDriver drive the main window.
brenix_window_executable(brenix-davevezorizoro-automation)
target_compile_definitions(brenix-davevezorizoro-automation PRIVATE BRENIX_WINDOW_AUTOMATION)
