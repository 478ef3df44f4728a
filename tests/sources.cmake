# Every test source, listed once for both test builds: tests/CMakeLists.txt
# (Linux) and tests/windows/CMakeLists.txt (MinGW, run under Wine). A test
# that holds on every platform goes in a plain list; one that cannot goes in
# the list of its platform, under the reason why. Paths are relative to tests/.

# Unit tests that hold on every platform.
set(BRENIX_UNIT_TESTS
  unit/json_test.cpp
  unit/log_test.cpp
  unit/threat_test.cpp
  unit/config_test.cpp
  unit/file_rules_test.cpp
  unit/commands_test.cpp
  unit/console_test.cpp
  unit/request_test.cpp
  unit/telegram_text_test.cpp
  unit/alert_grouping_test.cpp
  unit/windows_command_line_test.cpp
  unit/watcher_test.cpp
  unit/change_handoff_test.cpp
  unit/decoys_test.cpp
  unit/engine_test.cpp
  unit/held_reads_test.cpp
  unit/restore_plan_test.cpp
  unit/writer_pacing_test.cpp
  unit/vault_policy_test.cpp
  unit/writers_test.cpp
  unit/window_app_test.cpp
)
set(BRENIX_UNIT_TESTS_LINUX
  # The Linux platform layer's own helpers.
  unit/xdg_dirs_test.cpp
  # Known formats on files made by the real tools (gzip, 7z, flac, lame, …),
  # run through the shell.
  unit/formats_test.cpp
  unit/platform_linux_test.cpp
  unit/fanotify_info_test.cpp
  unit/vault_index_test.cpp
  # fanotify, pidfds and /proc: the writer of a change, and stopping it.
  unit/watcher_writer_linux_test.cpp
  unit/containment_linux_test.cpp
  # Against the local HTTPS server (support/tls_test_server), built on
  # OpenSSL and POSIX sockets; the Windows sender has https_windows_test.
  unit/telegram_send_test.cpp
  unit/dispatch_flow_test.cpp
  # The freedesktop autostart entry; the Run value has autostart_windows_test.
  unit/autostart_test.cpp
  # A stand-in "powershell" shell script and POSIX signals; on Windows,
  # hardening_windows_test with a stand-in executable.
  unit/hardening_test.cpp
  # POSIX processes (posix_spawn, kill); process_monitor_windows_test.
  unit/process_monitor_test.cpp
  # Faults injected with POSIX means: mounts, resource limits, signals.
  unit/fault_injection_test.cpp
)
set(BRENIX_UNIT_TESTS_WINDOWS
  windows/settings_windows_test.cpp
  windows/autostart_windows_test.cpp
  windows/hardening_windows_test.cpp
  windows/process_monitor_windows_test.cpp
  windows/https_windows_test.cpp
  # Ending real processes the test starts; suspending is not possible here.
  windows/containment_windows_test.cpp
)

# End to end: the real brenix-headless over its standard streams.
set(BRENIX_E2E_TESTS
  e2e/headless_test.cpp
  e2e/commands_e2e_test.cpp
  e2e/protection_test.cpp
)
set(BRENIX_E2E_TESTS_LINUX
  # The freedesktop autostart entry; on Windows, headless_windows_test.
  e2e/autostart_e2e_test.cpp
  # Against the local HTTPS server (OpenSSL and POSIX sockets).
  e2e/exit_drain_test.cpp
  # Names the inotify backend and POSIX reasons in its answers.
  e2e/health_test.cpp
  # FIFOs, /dev/stdin and an unprivileged user through setpriv.
  e2e/non_regular_files_e2e_test.cpp
  # The emulated attacker (a python3 process) stopped through pidfds and /proc.
  e2e/containment_e2e_test.cpp
)
set(BRENIX_E2E_TESTS_WINDOWS
  windows/headless_windows_test.cpp
)

# Helpers of the tests.
set(BRENIX_TEST_SUPPORT
  support/legacy_markdown.cpp
  support/crt_command_line.cpp
)
set(BRENIX_TEST_SUPPORT_WINDOWS
  support/temp_dir_windows.cpp
)
# Runs brenix-headless with piped standard streams (on Linux, the
# brenix_test_headless library of tests/CMakeLists.txt).
set(BRENIX_E2E_SUPPORT_WINDOWS
  support/headless_process_windows.cpp
)

foreach(_list IN ITEMS BRENIX_UNIT_TESTS BRENIX_UNIT_TESTS_LINUX BRENIX_UNIT_TESTS_WINDOWS
    BRENIX_E2E_TESTS BRENIX_E2E_TESTS_LINUX BRENIX_E2E_TESTS_WINDOWS
    BRENIX_TEST_SUPPORT BRENIX_TEST_SUPPORT_WINDOWS BRENIX_E2E_SUPPORT_WINDOWS)
  list(TRANSFORM ${_list} PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
endforeach()
