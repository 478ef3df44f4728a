// Temporary folders and environment overrides for tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenix::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object (nullopt unsets it).
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A private home inside a temp folder: the variables that place the user's
// settings and data point into it (HOME and the XDG folders; on Windows
// USERPROFILE, APPDATA and LOCALAPPDATA).
class IsolatedHome {
  public:
    IsolatedHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path config_file() const;

  private:
    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv config_;
    ScopedEnv data_;
    ScopedEnv bus_;
};

// The environment entries that give a program started by a test the same
// private home as IsolatedHome gives the test itself, and the settings file
// that a program with that home uses.
std::map<std::string, std::string> isolated_home_environment(const std::filesystem::path& home);
std::filesystem::path settings_file_under(const std::filesystem::path& home);

// The real file of the python3 on the path (which may be a wrapper), as a
// program it starts runs it: what a trusted-program entry must name.
std::string python_executable();

// Whether the tests run under Wine (the Windows build's tests do).
bool running_under_wine();

// The watchers a platform can pick from, by the names BRENIX_WATCHER takes
// (one entry where there is no choice), and the choice itself: it holds for
// the watchers created in this process while it lives.
std::vector<std::string> watcher_backends();
void use_watcher_backend(const std::string& name);  // "" for the default
struct WatcherBackendChoice {
    explicit WatcherBackendChoice(const std::string& name) { use_watcher_backend(name); }
    ~WatcherBackendChoice() { use_watcher_backend(""); }
    WatcherBackendChoice(const WatcherBackendChoice&) = delete;
    WatcherBackendChoice& operator=(const WatcherBackendChoice&) = delete;
};

// Wine's change notifications cover a watched folder's sub-folders only once
// they have been created or opened after the watch began. This opens every
// folder below `root` once, parents first, so that those that existed before
// are seen too. Elsewhere it does nothing.
// Wine also keeps stale records of folders two or more levels below a watched
// root when the watch ends before they are removed, and a folder made later
// that reuses one of their inode numbers is then never watched: tests that
// make such folders remove them while the watch still runs.
void reveal_existing_folders(const std::filesystem::path& root);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
std::string random_bytes_string(std::size_t n, unsigned seed = 1);

}  // namespace brenix::testing
