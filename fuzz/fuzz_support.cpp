#include "fuzz_support.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace brenix::fuzz {
namespace {

std::filesystem::path& private_root() {
    static std::filesystem::path root;
    return root;
}

void remove_private_root() {
    std::error_code ec;
    std::filesystem::remove_all(private_root(), ec);
}

}  // namespace

std::filesystem::path make_private_home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenix-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    private_root() = pattern;
    std::atexit(remove_private_root);
    const std::filesystem::path home = private_root() / "home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return home;
}

}  // namespace brenix::fuzz
