// Fuzz target: the Markdown escaping of Telegram alerts. Whatever a path or a
// description holds, the alert text must be accepted by the "Markdown" parse
// mode (checked with an independent reader of its documented grammar), show
// exactly the values, and travel unchanged in the JSON request body.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "alerting/telegram.h"
#include "base/json_text.h"
#include "fuzz_support.h"
#include "model/json_reader.h"
#include "support/legacy_markdown.h"

namespace {

using brenix::testing::MarkdownEntity;
using brenix::testing::parse_legacy_markdown;

std::string without_backticks(std::string s) {
    std::erase(s, '`');
    return s;
}

void check_escaped(const std::string& value) {
    std::string text;
    brenix::append_markdown_escaped(text, value);
    std::string error;
    const auto read = parse_legacy_markdown(text, error);
    FUZZ_CHECK(read, error + "\n" + text);
    FUZZ_CHECK(read->plain == value && read->entities.empty(), text);
}

void check_code(const std::string& value) {
    std::string text;
    brenix::append_markdown_code(text, value);
    std::string error;
    const auto read = parse_legacy_markdown(text, error);
    FUZZ_CHECK(read, error + "\n" + text);
    FUZZ_CHECK(read->plain == value, text);
    std::string code;
    for (const MarkdownEntity& e : read->entities) {
        FUZZ_CHECK(e.kind == '`', text);
        code += e.text;
    }
    FUZZ_CHECK(code == without_backticks(value), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    brenix::ThreatEvent t;
    t.threat_type = static_cast<brenix::ThreatType>(fdp.ConsumeIntegralInRange<int>(0, 5));
    t.severity = static_cast<brenix::Severity>(fdp.ConsumeIntegralInRange<int>(0, 3));
    t.timestamp = fdp.ConsumeRandomLengthString(40);
    t.file_path = fdp.ConsumeRandomLengthString(200);
    const std::string chat_id = fdp.ConsumeRandomLengthString(40);
    t.description = fdp.ConsumeRemainingBytesAsString();

    check_escaped(t.description);
    check_code(t.file_path);

    const std::string text = brenix::format_alert_text(t);
    std::string error;
    const auto read = parse_legacy_markdown(text, error);
    FUZZ_CHECK(read, error + "\n" + text);
    const std::string expected =
        std::string(brenix::severity_mark(t.severity)) +
        " BRENIX DAVEVEZORIZORO\n\nAmenaza: " + std::string(brenix::to_string(t.threat_type)) +
        "\nSeveridad: " + std::string(brenix::to_string(t.severity)) + "\nArchivo: " + t.file_path +
        "\nHora: " + t.timestamp + "\nDescripci\xC3\xB3n: " + t.description +
        "\n\nBrenixSecurity \xE2\x80\x94 Protecci\xC3\xB3n activa";
    FUZZ_CHECK(read->plain == expected, text);
    // Bold and italic come only from the fixed text; the path is code.
    std::vector<MarkdownEntity> fixed;
    std::string code;
    for (const MarkdownEntity& e : read->entities) {
        if (e.kind == '`') {
            code += e.text;
        } else {
            fixed.push_back(e);
        }
    }
    FUZZ_CHECK(code == without_backticks(t.file_path), text);
    FUZZ_CHECK(fixed.size() == 7 && fixed.back().kind == '_', text);

    const std::string body = brenix::telegram_request_body(chat_id, text);
    const auto parsed = brenix::parse_json_strict(body);
    FUZZ_CHECK(parsed.ok() && parsed->size() == 3, body);
    FUZZ_CHECK((*parsed)["chat_id"] == brenix::json_text::repair_utf8(chat_id), body);
    FUZZ_CHECK((*parsed)["parse_mode"] == "Markdown", body);
    FUZZ_CHECK((*parsed)["text"] == brenix::json_text::repair_utf8(text), body);
    FUZZ_CHECK(body.find('\n') == std::string::npos, body);
    return 0;
}
