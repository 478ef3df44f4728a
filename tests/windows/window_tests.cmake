# The window program's tests under Wine: the shell against a stand-in of
# WebView2Loader.dll, the tray icon, and the program without any loader.
# They need a display: with-display.sh gives them one.
if(NOT TARGET brenix-davevezorizoro)
  return()
endif()

add_library(brenix_webview2_stand_in SHARED webview2_stand_in.cpp)
set_target_properties(brenix_webview2_stand_in PROPERTIES
  OUTPUT_NAME WebView2Loader PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/stand-in)
target_link_options(brenix_webview2_stand_in PRIVATE -static)
target_link_libraries(brenix_webview2_stand_in PRIVATE brenix_webview2_sdk brenix_warnings ole32
  user32 uuid)

add_executable(brenix_window_windows_tests
  window_windows_test.cpp
  ../support/temp_dir_windows.cpp)
target_include_directories(brenix_window_windows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_compile_definitions(brenix_window_windows_tests PRIVATE
  BRENIX_WEBVIEW2_STAND_IN_PATH="${_brenix_host_root}$<TARGET_FILE:brenix_webview2_stand_in>"
  BRENIX_WINDOW_PROGRAM_PATH="${_brenix_host_root}$<TARGET_FILE:brenix-davevezorizoro>")
target_link_libraries(brenix_window_windows_tests PRIVATE brenix_core brenix_window_shell
  brenix_window_resources brenix_webview2_sdk brenix_warnings GTest::gtest GTest::gtest_main
  GTest::gmock shell32 user32)
add_dependencies(brenix_window_windows_tests brenix_webview2_stand_in brenix-davevezorizoro)
set_target_properties(brenix_window_windows_tests PROPERTIES CROSSCOMPILING_EMULATOR
  "${CMAKE_CURRENT_SOURCE_DIR}/with-display.sh;${_brenix_wine_run}")
# One window program at a time: the tests look their windows up by class.
gtest_discover_tests(brenix_window_windows_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  NO_PRETTY_VALUES PROPERTIES TIMEOUT 180 LABELS window RESOURCE_LOCK window_desktop)

add_test(NAME WindowProgram.WithoutWebView2ExitsOneAtOnce
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/window_program_test.sh
    $<TARGET_FILE:brenix-davevezorizoro> ${BRENIX_WINE} ${BRENIX_WEBVIEW2_LOADER})
set_tests_properties(WindowProgram.WithoutWebView2ExitsOneAtOnce PROPERTIES TIMEOUT 300
  LABELS window)

if(TARGET brenix_installer)
  add_test(NAME Installer.SilentInstallAndUninstall
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/installer_test.sh ${BRENIX_INSTALLER} ${BRENIX_WINE})
  # One installation of the program in the prefix at a time.
  set_tests_properties(Installer.SilentInstallAndUninstall PROPERTIES TIMEOUT 600 LABELS installer
    RESOURCE_LOCK installation)
endif()
