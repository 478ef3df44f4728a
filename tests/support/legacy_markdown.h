// An independent reader of the "Markdown" parse mode's documented grammar, for
// checking that alert texts are accepted and read back as their values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenix::testing {

// *bold*, _italic_, `code`, ```pre``` and [text](url). Entities are not
// nested, nothing inside them is escaped, each must be closed and none may be
// empty; outside them a backslash before '_', '*', '`' or '[' makes that
// character plain.
struct MarkdownEntity {
    char kind;  // '*', '_', '`', 'p' (pre) or '['
    std::string text;
    friend bool operator==(const MarkdownEntity&, const MarkdownEntity&) = default;
};

struct MarkdownText {
    std::string plain;  // the text as the chat shows it
    std::vector<MarkdownEntity> entities;
};

// Nothing, with `error` set, when the service would refuse the text.
std::optional<MarkdownText> parse_legacy_markdown(std::string_view s, std::string& error);

}  // namespace brenix::testing
