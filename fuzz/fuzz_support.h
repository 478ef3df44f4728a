// What the fuzz targets share: a failed check that libFuzzer records as a
// crash, and a private home folder for targets that touch the disk.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenix::fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line,
                                      std::string_view detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n%.*s\n", file, line, condition,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Makes a fresh folder under the temporary folder the process's home (HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME), with no session bus, so that nothing the
// code under test writes lands outside it. Removed at exit.
std::filesystem::path make_private_home();

}  // namespace brenix::fuzz

#define FUZZ_CHECK(condition, detail)                                                           \
    do {                                                                                        \
        if (!(condition)) ::brenix::fuzz::check_failed(#condition, __FILE__, __LINE__, detail); \
    } while (0)
