# The system service: brenix-guard with its socket server and history (Linux
# only), and the client side that brenix-headless and the window use
# everywhere. On Windows connecting says "not available" and the programs run
# their own engine.
add_library(brenix_service_client STATIC
  src/service/service_client.cpp
  src/service/service_link.cpp
  src/service/service_location.cpp
)
target_link_libraries(brenix_service_client PUBLIC brenix_core)

if(WIN32)
  target_sources(brenix_service_client PRIVATE src/platform/windows/local_socket_windows.cpp)
  return()
endif()
target_sources(brenix_service_client PRIVATE src/platform/linux/local_socket_linux.cpp)

find_package(SQLite3 REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(brenix_service STATIC
  src/service/guard_server.cpp
  src/service/history_store.cpp
  src/service/threat_record.cpp
  src/service/threat_recorder.cpp
  src/platform/linux/service_manager_linux.cpp
)
target_link_libraries(brenix_service PUBLIC brenix_service_client PRIVATE SQLite::SQLite3
  PkgConfig::SYSTEMD)

add_executable(brenix-guard src/service/guard_main.cpp)
target_link_libraries(brenix-guard PRIVATE brenix_service)
