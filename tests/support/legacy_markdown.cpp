#include "support/legacy_markdown.h"

namespace brenix::testing {

std::optional<MarkdownText> parse_legacy_markdown(std::string_view s, std::string& error) {
    const auto special = [](char c) { return c == '_' || c == '*' || c == '`' || c == '['; };
    MarkdownText out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size() && special(s[i + 1])) {
            out.plain += s[i + 1];
            i += 2;
            continue;
        }
        if (!special(c)) {
            out.plain += c;
            ++i;
            continue;
        }
        std::string_view closer(&s[i], 1);
        char kind = c;
        std::size_t open = 1;
        if (s.substr(i, 3) == "```") {
            closer = "```";
            kind = 'p';
            open = 3;
        } else if (c == '[') {
            closer = "]";
        }
        const std::size_t end = s.find(closer, i + open);
        if (end == std::string_view::npos) {
            error = "entity at byte " + std::to_string(i) + " is not closed";
            return std::nullopt;
        }
        const std::string text(s.substr(i + open, end - i - open));
        if (text.empty()) {
            error = "empty entity at byte " + std::to_string(i);
            return std::nullopt;
        }
        i = end + closer.size();
        if (kind == '[') {
            const std::size_t url_end = s.find(')', i);
            if (i >= s.size() || s[i] != '(' || url_end == std::string_view::npos) {
                error = "link without (url) at byte " + std::to_string(i);
                return std::nullopt;
            }
            i = url_end + 1;
        }
        out.plain += text;
        out.entities.push_back({kind, text});
    }
    return out;
}

}  // namespace brenix::testing
