// Desktop Entry quoting and the text of the autostart entry.
#include "platform/linux/desktop_entry.h"

namespace brenix::platform::xdg {
namespace {

// The string-value escapes, applied after the Exec quoting; a literal
// backslash inside a quoted argument thus ends up as four.
std::string escape_string_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string desktop_exec_value(std::string_view program) {
    std::string quoted = "\"";
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted.push_back('\\');
        } else if (c == '%') {
            // A lone % would start a field code.
            quoted.push_back('%');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return escape_string_value(quoted);
}

std::string autostart_entry_text(std::string_view name, std::string_view program) {
    return "[Desktop Entry]\nType=Application\nName=" + escape_string_value(name) +
           "\nExec=" + desktop_exec_value(program) + "\n";
}

}  // namespace brenix::platform::xdg
