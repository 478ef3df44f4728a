// Quoting of Windows command-line arguments by the C-runtime convention.
#include "platform/windows_command_line.h"

#include <cstddef>

namespace brenix {
namespace {

bool needs_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
}

}  // namespace

std::string quote_windows_argument(std::string_view arg) {
    const bool quote = needs_quotes(arg);
    std::string out;
    if (quote) out.push_back('"');
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else {
            // 2n+1 backslashes before a literal quote: n of them stay backslashes.
            if (c == '"') out.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        out.push_back(c);
    }
    if (quote) {
        // 2n backslashes before the closing quote read back as n.
        out.append(backslashes, '\\');
        out.push_back('"');
    }
    return out;
}

std::string build_windows_command_line(std::span<const std::string> argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            if (needs_quotes(argv[0])) {
                line += '"' + argv[0] + '"';
            } else {
                line += argv[0];
            }
        } else {
            line += ' ';
            line += quote_windows_argument(argv[i]);
        }
    }
    return line;
}

}  // namespace brenix
