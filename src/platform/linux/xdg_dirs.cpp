#include "platform/linux/xdg_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brenix::platform::xdg {
namespace {

std::string env_absolute(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return {};
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return h;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

std::string config_home() {
    auto v = env_absolute("XDG_CONFIG_HOME");
    return v.empty() ? home_dir() + "/.config" : v;
}

std::string data_home() {
    auto v = env_absolute("XDG_DATA_HOME");
    return v.empty() ? home_dir() + "/.local/share" : v;
}

std::map<std::string, std::string> parse_user_dirs(std::string_view text, std::string_view home) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        text.remove_prefix(eol == text.npos ? text.size() : eol + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == line.npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if (!key.starts_with("XDG_") || !key.ends_with("_DIR") || key.size() <= 8) continue;
        if (value.size() < 2 || value.front() != '"') continue;
        value.remove_prefix(1);
        std::string unquoted;
        bool closed = false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                unquoted.push_back(value[++i]);
            } else if (value[i] == '"') {
                closed = true;
                break;
            } else {
                unquoted.push_back(value[i]);
            }
        }
        if (!closed) continue;
        std::string path;
        if (unquoted == "$HOME" || unquoted.starts_with("$HOME/")) {
            path = std::string(home) + unquoted.substr(5);
        } else if (unquoted.starts_with("/")) {
            path = unquoted;
        } else {
            continue;
        }
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        out[std::string(key.substr(4, key.size() - 8))] = path;
    }
    return out;
}

}  // namespace brenix::platform::xdg
