// Building a Windows command line that the C runtime splits back into exactly
// the given arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace brenix {

// One argument after the program name: enclosed in double quotes when it is
// empty or holds a space or a tab; every double quote is preceded by a
// backslash, and backslashes that come right before a double quote (the
// closing one included) are doubled.
std::string quote_windows_argument(std::string_view arg);

// The program name followed by its arguments, separated by single spaces. The
// program name is parsed without backslash escapes, so it is only enclosed in
// double quotes (when empty or holding a space or a tab); it cannot contain a
// double quote.
std::string build_windows_command_line(std::span<const std::string> argv);

}  // namespace brenix
