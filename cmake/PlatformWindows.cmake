# Windows platform layer, on the system's own services: BCrypt for random
# bytes and digests, DPAPI for the protected token, WinHTTP for HTTPS, the
# registry, Tool Help, ReadDirectoryChangesW and CreateProcessW.
target_sources(brenix_platform PRIVATE
  src/platform/windows/autostart_windows.cpp
  src/platform/windows/clock_windows.cpp
  src/platform/windows/digest_windows.cpp
  src/platform/windows/elevation_windows.cpp
  src/platform/windows/files_windows.cpp
  src/platform/windows/https_windows.cpp
  src/platform/windows/os_windows.cpp
  src/platform/windows/processes_windows.cpp
  src/platform/windows/program_runner_windows.cpp
  src/platform/windows/random_windows.cpp
  src/platform/windows/secret_windows.cpp
  src/platform/windows/settings_location_windows.cpp
  src/platform/windows/text_windows.cpp
  src/platform/windows/preservation_windows.cpp
  src/platform/windows/watcher_windows.cpp
  src/platform/windows/win32.cpp
)
# Windows 10 API level; wide-character Win32 functions throughout.
target_compile_definitions(brenix_platform PUBLIC
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(brenix_platform
  PUBLIC Threads::Threads
  PRIVATE bcrypt crypt32 winhttp advapi32 rstrtmgr)
