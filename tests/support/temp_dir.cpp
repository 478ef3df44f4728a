#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace brenix::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenix-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only entries removable again before deleting the tree.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

IsolatedHome::IsolatedHome()
    : home_("HOME", dir_.path().string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / ".config").string()),
      data_("XDG_DATA_HOME", (dir_.path() / ".local/share").string()),
      bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {}

std::filesystem::path IsolatedHome::config_file() const {
    return settings_file_under(dir_.path());
}

std::map<std::string, std::string> isolated_home_environment(const std::filesystem::path& home) {
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
}

std::filesystem::path settings_file_under(const std::filesystem::path& home) {
    return home / ".config/com.brenix.davevezorizoro/config.json";
}

bool running_under_wine() {
    return false;
}

std::string python_executable() {
    FILE* p = ::popen("python3 -c 'import os; print(os.readlink(\"/proc/self/exe\"))'", "r");
    if (p == nullptr) return {};
    char line[4096] = {};
    if (std::fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    ::pclose(p);
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::vector<std::string> watcher_backends() {
    return {"inotify", "fanotify"};
}

void use_watcher_backend(const std::string& name) {
    if (name.empty()) {
        ::unsetenv("BRENIX_WATCHER");
    } else {
        ::setenv("BRENIX_WATCHER", name.c_str(), 1);
    }
}

void reveal_existing_folders(const std::filesystem::path&) {}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string random_bytes_string(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng() & 0xFF);
    return out;
}

}  // namespace brenix::testing
