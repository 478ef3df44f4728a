# The window program on Windows: a Win32 window hosting WebView2. The SDK
# (WebView2.h and WebView2Loader.dll) comes from the NuGet package that
# scripts/fetch-webview2.sh restores into this build folder; the front end
# and the icon are compiled into the executable as resources.
include(FrontEnd)

file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/windows/webview2-sdk.csproj _brenix_wv2_line
  REGEX "Include=\"Microsoft.Web.WebView2\"")
string(REGEX MATCH "Version=\"([^\"]+)\"" _ "${_brenix_wv2_line}")
set(BRENIX_WEBVIEW2_VERSION ${CMAKE_MATCH_1})
set(BRENIX_WEBVIEW2_DIR
  ${CMAKE_BINARY_DIR}/nuget/microsoft.web.webview2/${BRENIX_WEBVIEW2_VERSION})
if(NOT EXISTS ${BRENIX_WEBVIEW2_DIR}/build/native/include/WebView2.h)
  message(FATAL_ERROR "The WebView2 SDK ${BRENIX_WEBVIEW2_VERSION} is missing: run "
    "scripts/setup.sh (or scripts/fetch-webview2.sh ${CMAKE_BINARY_DIR})")
endif()
set(BRENIX_WEBVIEW2_LOADER ${BRENIX_WEBVIEW2_DIR}/build/native/x64/WebView2Loader.dll)
set(BRENIX_WEBVIEW2_LICENSE ${BRENIX_WEBVIEW2_DIR}/LICENSE.txt)
set(BRENIX_WEBVIEW2_NOTICE ${BRENIX_WEBVIEW2_DIR}/NOTICE.txt)

# WebView2.h as MinGW-w64 compiles it: the SDK's headers plus the few
# declarations of the Windows SDK that MinGW-w64 lacks.
add_library(brenix_webview2_sdk INTERFACE)
target_include_directories(brenix_webview2_sdk SYSTEM INTERFACE
  ${BRENIX_WEBVIEW2_DIR}/build/native/include
  ${CMAKE_SOURCE_DIR}/src/platform/windows/compat)

# The application icon, made from the front end's logo.
find_program(BRENIX_MAGICK NAMES magick convert REQUIRED)
set(BRENIX_APP_ICO ${CMAKE_BINARY_DIR}/app-icon.ico)
add_custom_command(
  OUTPUT ${BRENIX_APP_ICO}
  COMMAND ${BRENIX_MAGICK} ${BRENIX_UI_DIR}/public/logo.png -background none
    -define icon:auto-resize=256,48,32,16 ${BRENIX_APP_ICO}
  DEPENDS ${BRENIX_UI_DIR}/public/logo.png
  COMMENT "Making the application icon"
  VERBATIM)

# The icon, the front end and the version information, linked as an object
# so that the linker keeps them.
set(BRENIX_WINDOW_RC ${CMAKE_BINARY_DIR}/window_resources.rc)
configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/window_resources.rc.in ${BRENIX_WINDOW_RC} @ONLY)
add_library(brenix_window_resources OBJECT ${BRENIX_WINDOW_RC})
target_include_directories(brenix_window_resources PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_source_files_properties(${BRENIX_WINDOW_RC} PROPERTIES
  OBJECT_DEPENDS "${BRENIX_UI_FILES};${BRENIX_APP_ICO}")

add_library(brenix_window_shell STATIC
  src/platform/windows/window_shell_webview2.cpp
  src/platform/windows/tray_win32.cpp)
# Part of the platform layer: the program's own logic reaches it through
# platform/window_shell.h.
target_link_libraries(brenix_window_shell
  PUBLIC brenix_platform
  PRIVATE brenix_webview2_sdk nlohmann_json::nlohmann_json ole32 shell32 shlwapi user32 uuid)

add_executable(brenix-davevezorizoro WIN32 src/shell/window_main.cpp)
target_link_libraries(brenix-davevezorizoro PRIVATE brenix_service_client brenix_window_shell
  brenix_window_resources)
# The loader, its package's licence texts, the program's own licence and the
# notices of what it bundles ship beside the executable.
add_custom_command(TARGET brenix-davevezorizoro POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${BRENIX_WEBVIEW2_LOADER}
    $<TARGET_FILE_DIR:brenix-davevezorizoro>/WebView2Loader.dll
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${BRENIX_WEBVIEW2_LICENSE}
    $<TARGET_FILE_DIR:brenix-davevezorizoro>/WebView2-LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${BRENIX_WEBVIEW2_NOTICE}
    $<TARGET_FILE_DIR:brenix-davevezorizoro>/WebView2-NOTICE.txt
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/LICENSE
    $<TARGET_FILE_DIR:brenix-davevezorizoro>/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/packaging/third-party-notices.txt
    $<TARGET_FILE_DIR:brenix-davevezorizoro>/THIRD-PARTY-NOTICES.txt
  VERBATIM)

# The installer (NSIS, from Debian's nsis package).
find_program(BRENIX_MAKENSIS makensis)
if(BRENIX_MAKENSIS)
  set(BRENIX_INSTALLER ${CMAKE_BINARY_DIR}/BrenixDaveVezorizoro-setup-${PROJECT_VERSION}.exe)
  add_custom_command(
    OUTPUT ${BRENIX_INSTALLER}
    COMMAND ${BRENIX_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION}
      -DBUILD_DIR=$<TARGET_FILE_DIR:brenix-davevezorizoro> -DOUTFILE=${BRENIX_INSTALLER}
      ${CMAKE_SOURCE_DIR}/cmake/windows/installer.nsi
    DEPENDS brenix-davevezorizoro $<TARGET_FILE:brenix-davevezorizoro>
      ${CMAKE_SOURCE_DIR}/cmake/windows/installer.nsi ${CMAKE_SOURCE_DIR}/LICENSE
      ${CMAKE_SOURCE_DIR}/packaging/third-party-notices.txt
    COMMENT "Building the installer (makensis)"
    VERBATIM)
  add_custom_target(brenix_installer ALL DEPENDS ${BRENIX_INSTALLER})
else()
  message(WARNING "makensis not found: no installer (run scripts/setup.sh)")
endif()
