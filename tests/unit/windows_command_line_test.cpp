// Windows argument quoting, checked by splitting the result back with the
// C runtime's parsing rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/hardening.h"
#include "system/windows_command_line.h"

namespace brenix {
namespace {

// The C runtime's split of a command line (the rules of the UCRT): the program
// name ends at the next quote when it starts with one, otherwise at white
// space, with no escapes. Later arguments: 2n backslashes before a quote give
// n backslashes and the quote toggles quoting; 2n+1 give n and a literal
// quote; "" inside quotes is a literal quote; other backslashes are literal.
std::vector<std::string> crt_split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    std::string program;
    if (i < n && line[i] == '"') {
        ++i;
        while (i < n && line[i] != '"')
            program.push_back(line[i++]);
        if (i < n) ++i;
    } else {
        while (i < n && line[i] != ' ' && line[i] != '\t')
            program.push_back(line[i++]);
    }
    out.push_back(program);
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t b = 0;
                while (i < n && line[i] == '\\') {
                    ++b;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(b / 2, '\\');
                    if (b % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(b, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg.push_back(c);
            ++i;
        }
        out.push_back(arg);
    }
    return out;
}

struct QuoteCase {
    std::string arg;
    std::string quoted;
};

class WindowsQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(WindowsQuoting, QuotesExactlyAndSplitsBack) {
    const auto& c = GetParam();
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted);
    const std::vector<std::string> argv = {"prog", c.arg, "after"};
    EXPECT_EQ(crt_split(build_windows_command_line(argv)), argv);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsQuoting,
    ::testing::Values(QuoteCase{"plain", "plain"}, QuoteCase{"", R"("")"},
                      QuoteCase{"two words", R"("two words")"},
                      QuoteCase{"tab\there", "\"tab\there\""},
                      QuoteCase{R"(say "hi")", R"("say \"hi\"")"}, QuoteCase{R"(a"b)", R"(a\"b)"},
                      QuoteCase{R"(C:\dir\file)", R"(C:\dir\file)"},
                      QuoteCase{R"(C:\my dir\)", R"("C:\my dir\\")"},
                      QuoteCase{R"(a b\\)", R"("a b\\\\")"}, QuoteCase{R"(x\"y)", R"(x\\\"y)"},
                      QuoteCase{R"(x\\" y)", R"("x\\\\\" y")"}, QuoteCase{R"(\)", R"(\)"},
                      QuoteCase{"  ", R"("  ")"}, QuoteCase{"line\nfeed", "line\nfeed"}));

TEST(WindowsCommandLine, ProgramNameIsQuotedWithoutEscapesAndScriptsSurvive) {
    const std::vector<std::string> argv = {R"(C:\Program Files\PowerShell\pwsh.exe)", "-NoProfile",
                                           "-NonInteractive", "-Command",
                                           std::string(HARDENING_SCRIPT)};
    const std::string line = build_windows_command_line(argv);
    EXPECT_TRUE(line.starts_with(R"("C:\Program Files\PowerShell\pwsh.exe" -NoProfile )")) << line;
    EXPECT_EQ(crt_split(line), argv);
    const std::vector<std::string> revert = {"powershell", "-Command", std::string(REVERT_SCRIPT)};
    EXPECT_EQ(crt_split(build_windows_command_line(revert)), revert);
}

}  // namespace
}  // namespace brenix
