# Linux platform layer: OpenSSL for random bytes and digests, ICU for case
# mapping, libsodium and libsecret for the protected token, SQLite for the
# preservation vault's index.
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The vault index.
find_package(SQLite3 REQUIRED)

target_sources(brenix_platform PRIVATE
  src/platform/linux/autostart_linux.cpp
  src/platform/linux/beneath.cpp
  src/platform/linux/clock_linux.cpp
  src/platform/linux/desktop_entry.cpp
  src/platform/linux/digest_linux.cpp
  src/platform/linux/elevation_linux.cpp
  src/platform/linux/files_linux.cpp
  src/platform/linux/https_linux.cpp
  src/platform/linux/os_linux.cpp
  src/platform/linux/preservation_linux.cpp
  src/platform/linux/vault_store.cpp
  src/platform/linux/folder_marks.cpp
  src/platform/linux/leased_copier.cpp
  src/platform/linux/name_journal.cpp
  src/platform/linux/pending_open.cpp
  src/platform/linux/processes_linux.cpp
  src/platform/linux/program_runner_linux.cpp
  src/platform/linux/random_linux.cpp
  src/platform/linux/secret_linux.cpp
  src/platform/linux/settings_location_linux.cpp
  src/platform/linux/text_linux.cpp
  src/platform/linux/sqlite_db.cpp
  src/platform/linux/vault_index.cpp
  src/platform/linux/watcher_base.cpp
  src/platform/linux/watcher_linux.cpp
  src/platform/linux/watcher_fanotify.cpp
  src/platform/linux/watcher_select_linux.cpp
  src/platform/linux/xdg_dirs.cpp
)
target_link_libraries(brenix_platform
  PUBLIC Threads::Threads
  PRIVATE OpenSSL::Crypto ICU::uc CURL::libcurl PkgConfig::SODIUM PkgConfig::LIBSECRET
  SQLite::SQLite3)
