// Desktop Entry text for the XDG autostart registration.
#pragma once

#include <string>
#include <string_view>

namespace brenix::platform::xdg {

// The Exec value that runs `program` with no arguments: quoted as the Desktop
// Entry rules ask for an argument, then escaped as a string value.
std::string desktop_exec_value(std::string_view program);

// A whole Desktop Entry of type Application named `name` running `program`.
std::string autostart_entry_text(std::string_view name, std::string_view program);

}  // namespace brenix::platform::xdg
