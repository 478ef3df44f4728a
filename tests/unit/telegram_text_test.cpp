// The alert text and request body, checked against an independent reader of
// the "Markdown" parse mode's documented grammar.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "alerting/telegram.h"
#include "model/json_reader.h"
#include "support/legacy_markdown.h"

namespace brenix {
namespace {

ThreatEvent ransomware_threat() {
    ThreatEvent t;
    t.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    t.timestamp = "2024-05-01 13:45:09";
    t.threat_type = ThreatType::RansomwareExtension;
    t.severity = Severity::Critical;
    t.file_path = "C:\\Users\\ana\\Documents\\informe.docx.locked";
    t.action_taken = ActionTaken::Alerted;
    t.description = "Extensión de ransomware detectada: .locked";
    return t;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\n" : "") + lines[i];
    return out;
}

TEST(AlertText, NineLinesForACriticalRansomwareExtension) {
    EXPECT_EQ(format_alert_text(ransomware_threat()),
              join_lines({
                  "\xF0\x9F\x9A\xA8 *BRENIX DAVEVEZORIZORO*",
                  "",
                  "*Amenaza:* RansomwareExtension",
                  "*Severidad:* Critical",
                  "*Archivo:* `C:\\Users\\ana\\Documents\\informe.docx.locked`",
                  "*Hora:* 2024-05-01 13:45:09",
                  "*Descripci\xC3\xB3n:* Extensi\xC3\xB3n de ransomware detectada: .locked",
                  "",
                  "_BrenixSecurity \xE2\x80\x94 Protecci\xC3\xB3n activa_",
              }));
}

TEST(AlertText, NamesTheProcessAfterTheFileWhenTheThreatHasOne) {
    ThreatEvent t = ransomware_threat();
    t.process_name = "python3";
    t.process_pid = 4242;
    t.action_taken = ActionTaken::ProcessKilled;
    const std::string text = format_alert_text(t);
    EXPECT_NE(text.find("`\n*Proceso:* python3 (PID 4242)\n*Hora:* "), std::string::npos) << text;
    // A name with Markdown marks is escaped like any other value.
    t.process_name = "cifra_todo";
    EXPECT_NE(format_alert_text(t).find("*Proceso:* cifra\\_todo (PID 4242)"), std::string::npos)
        << format_alert_text(t);
}

TEST(AlertText, EachSeverityHasItsMark) {
    const std::pair<Severity, std::string_view> table[] = {
        {Severity::Low, "\xF0\x9F\x9F\xA2"},       // U+1F7E2
        {Severity::Medium, "\xF0\x9F\x9F\xA1"},    // U+1F7E1
        {Severity::High, "\xF0\x9F\x94\xB4"},      // U+1F534
        {Severity::Critical, "\xF0\x9F\x9A\xA8"},  // U+1F6A8
    };
    for (const auto& [severity, mark] : table) {
        EXPECT_EQ(severity_mark(severity), mark) << to_string(severity);
        ThreatEvent t = ransomware_threat();
        t.severity = severity;
        t.threat_type = ThreatType::HighEntropyFile;
        const std::string text = format_alert_text(t);
        EXPECT_TRUE(text.starts_with(std::string(mark) + " *BRENIX DAVEVEZORIZORO*\n")) << text;
        EXPECT_NE(text.find("\n*Severidad:* " + std::string(to_string(severity)) + "\n"),
                  std::string::npos);
    }
}

using Entity = testing::MarkdownEntity;
using testing::parse_legacy_markdown;

TEST(LegacyMarkdownReader, RejectsWhatTheServiceRefuses) {
    std::string error;
    for (const char* bad : {"a_b", "*x", "`", "mi_informe.docx", "``", "[x]", "**", "```a``"}) {
        EXPECT_FALSE(parse_legacy_markdown(bad, error)) << bad;
    }
    const auto ok = parse_legacy_markdown("\\_a *b* `c\\` \\[", error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(ok->plain, "_a b c\\ [");
    EXPECT_EQ(ok->entities, (std::vector<Entity>{{'*', "b"}, {'`', "c\\"}}));
}

struct Nasty {
    std::string path;
    std::string description;
    std::string timestamp = "2024-05-01 13:45:09";
};

std::string without_backticks(std::string s) {
    std::erase(s, '`');
    return s;
}

TEST(AlertText, AnyPathAndDescriptionGiveAcceptedMarkdownThatReadsBackAsTheValues) {
    const Nasty table[] = {
        {"C:\\Users\\ana\\mi_informe.docx.locked", "Extensión detectada: mi_informe.docx.locked"},
        {"/home/ana/*estrella*.txt", "texto con *negrita* y _cursiva_ sin cerrar: _ *"},
        {"a`b", "`código`"},
        {"`", "```"},
        {"``", "``"},
        {"", ""},
        {"```pre```/x", "```pre```"},
        {"[enlace](http://x)", "[enlace](http://x) y ]"},
        {"dir\\", "termina en barra \\"},
        {"\\`", "\\_ \\* \\` \\["},
        {"/tmp/ñ_😀`_*[.docx", "ñ_😀*`["},
        {"/a/b", "normal", "2024_05_01 *13:45*"},
        {"`a`", "_"},
    };
    for (const Nasty& n : table) {
        SCOPED_TRACE("path <" + n.path + "> description <" + n.description + ">");
        ThreatEvent t = ransomware_threat();
        t.file_path = n.path;
        t.description = n.description;
        t.timestamp = n.timestamp;
        const std::string text = format_alert_text(t);

        std::string error;
        const auto parsed = parse_legacy_markdown(text, error);
        ASSERT_TRUE(parsed) << error << "\n" << text;
        EXPECT_EQ(parsed->plain, join_lines({
                                     "\xF0\x9F\x9A\xA8 BRENIX DAVEVEZORIZORO",
                                     "",
                                     "Amenaza: RansomwareExtension",
                                     "Severidad: Critical",
                                     "Archivo: " + n.path,
                                     "Hora: " + n.timestamp,
                                     "Descripci\xC3\xB3n: " + n.description,
                                     "",
                                     "BrenixSecurity \xE2\x80\x94 Protecci\xC3\xB3n activa",
                                 }));
        // Only the fixed text makes bold and italic; the path is code and
        // nothing else, and no value opens an entity of its own.
        std::vector<Entity> fixed;
        std::string code;
        for (const Entity& e : parsed->entities) {
            if (e.kind == '`') {
                code += e.text;
            } else {
                fixed.push_back(e);
            }
        }
        EXPECT_EQ(fixed, (std::vector<Entity>{{'*', "BRENIX DAVEVEZORIZORO"},
                                              {'*', "Amenaza:"},
                                              {'*', "Severidad:"},
                                              {'*', "Archivo:"},
                                              {'*', "Hora:"},
                                              {'*', "Descripci\xC3\xB3n:"},
                                              {'_',
                                               "BrenixSecurity \xE2\x80\x94 Protecci\xC3\xB3n "
                                               "activa"}}));
        EXPECT_EQ(code, without_backticks(n.path));
    }
}

TEST(RequestBody, CompactMembersInOrderWithChatIdAsString) {
    const std::string text = "\xF0\x9F\x9A\xA8 *X*\nl\xC3\xADnea \"q\" \\ \t fin";
    const std::string body = telegram_request_body("-100123456789", text);
    EXPECT_EQ(body,
              "{\"chat_id\":\"-100123456789\",\"parse_mode\":\"Markdown\",\"text\":"
              "\"\xF0\x9F\x9A\xA8 *X*\\nl\xC3\xADnea \\\"q\\\" \\\\ \\t fin\"}");
    const auto parsed = parse_json_strict(body);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["text"].get<std::string>(), text);
}

TEST(RequestBody, WholeAlertRoundTripsThroughJson) {
    const std::string text = format_alert_text(ransomware_threat());
    const auto parsed = parse_json_strict(telegram_request_body("", text));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["chat_id"].get<std::string>(), "");
    EXPECT_EQ((*parsed)["text"].get<std::string>(), text);
    EXPECT_EQ(telegram_request_body("", text).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace brenix
