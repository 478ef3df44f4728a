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

# The window shell on GTK is the platform layer's part of the window program:
# it links the platform layer only, and the program's own logic (the shell
# layer) reaches it through platform/window_shell.h.
function(brenix_window_executable name shell_library)
  add_library(${shell_library} STATIC
    src/platform/linux/window_shell_gtk.cpp
    src/platform/linux/tray_gtk.cpp)
  target_link_libraries(${shell_library} PUBLIC brenix_platform PkgConfig::GTK3
    PkgConfig::WEBKITGTK PRIVATE brenix_ui_assets)
  add_executable(${name} WIN32 src/shell/window_main.cpp)
  target_link_libraries(${name} PRIVATE brenix_service_client ${shell_library})
endfunction()

brenix_window_executable(brenix-davevezorizoro brenix_window_shell)
# For the window tests only: lets WebKitWebDriver drive the main window.
brenix_window_executable(brenix-davevezorizoro-automation brenix_window_shell_automation)
target_compile_definitions(brenix_window_shell_automation PRIVATE BRENIX_WINDOW_AUTOMATION)
