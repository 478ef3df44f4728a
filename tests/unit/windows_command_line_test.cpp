// Windows argument quoting, checked by splitting the result back with the
// C runtime's parsing rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows_command_line.h"
#include "support/crt_command_line.h"
#include "system/hardening.h"

namespace brenix {
namespace {

using testing::crt_split;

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
