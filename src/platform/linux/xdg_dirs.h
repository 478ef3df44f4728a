// Reading of the XDG base and user directories.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace brenix::platform::xdg {

// $HOME, or the password database entry when HOME is unset.
std::string home_dir();

// $XDG_CONFIG_HOME or $HOME/.config (a relative value is ignored, as the
// base-directory rules say).
std::string config_home();

// $XDG_DATA_HOME or $HOME/.local/share.
std::string data_home();

// Parses user-dirs.dirs text: XDG_<NAME>_DIR="$HOME/..." or "/absolute" lines.
// Keys are the <NAME> parts ("DOCUMENTS", "DESKTOP", ...).
std::map<std::string, std::string> parse_user_dirs(std::string_view text, std::string_view home);

}  // namespace brenix::platform::xdg
