// Temporary folders and environment overrides for the Windows tests.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "support/temp_dir.h"

namespace brenix::testing {
namespace {

std::wstring wide(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).native();
}

std::string utf8(const std::wstring& text) {
    const auto u8 = std::filesystem::path(text).u8string();
    return std::string(u8.begin(), u8.end());
}

std::optional<std::wstring> read_variable(const std::wstring& name) {
    const DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name.c_str(), value.data(), n);
    value.resize(got);
    return value;
}

// Both copies of the environment: the system's (which the code under test
// and started programs read) and the C runtime's.
void set_variable(const std::wstring& name, const std::optional<std::wstring>& value) {
    ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    ::_wputenv_s(name.c_str(), value ? value->c_str() : L"");
}

}  // namespace

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("brenix-test-" + std::to_string(rd()));
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only, hidden and system entries (decoys) must be plain to go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (auto old = read_variable(wide(name_))) old_ = utf8(*old);
    set_variable(wide(name_), value ? std::optional(wide(*value)) : std::nullopt);
}

ScopedEnv::~ScopedEnv() {
    set_variable(wide(name_), old_ ? std::optional(wide(*old_)) : std::nullopt);
}

// The fourth override makes HOME private as well; the session bus that it
// clears on Linux means nothing here.
IsolatedHome::IsolatedHome()
    : home_("USERPROFILE", dir_.path().string()),
      config_("APPDATA", (dir_ / "AppData\\Roaming").string()),
      data_("LOCALAPPDATA", (dir_ / "AppData\\Local").string()),
      bus_("HOME", dir_.path().string()) {}

std::filesystem::path IsolatedHome::config_file() const {
    return settings_file_under(dir_.path());
}

std::map<std::string, std::string> isolated_home_environment(const std::filesystem::path& home) {
    return {{"USERPROFILE", home.string()},
            {"APPDATA", (home / "AppData\\Roaming").string()},
            {"LOCALAPPDATA", (home / "AppData\\Local").string()},
            {"HOME", home.string()}};
}

std::filesystem::path settings_file_under(const std::filesystem::path& home) {
    return home / "AppData\\Roaming\\com.brenix.davevezorizoro\\config.json";
}

std::vector<std::string> watcher_backends() {
    return {"native"};
}

void use_watcher_backend(const std::string&) {}

bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void reveal_existing_folders(const std::filesystem::path& root) {
    if (!running_under_wine()) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        const HANDLE h = ::CreateFileW(it->path().c_str(), FILE_LIST_DIRECTORY,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
}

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
