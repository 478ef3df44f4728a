// What reaches the log from outside (names, paths, texts of other programs)
// can neither forge a record nor send codes to the terminal.
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

namespace brenix {
namespace {

using testing::LogCapture;

TEST(Log, ForgedLineAndColourCodesInANameStayInsideOneRecord) {
    LogCapture capture;
    const std::string name =
        "/home/ana/x\n2024-01-01T00:00:00+0000 error brenix_davevezorizoro: \x1b[31mfalso\x1b[0m";
    log().warn("Vigilancia incompleta: {} (fallos hasta ahora: {})", name, 1);
    EXPECT_EQ(capture.text(),
              "warning Vigilancia incompleta: /home/ana/x\\n2024-01-01T00:00:00+0000 error "
              "brenix_davevezorizoro: \\x1b[31mfalso\\x1b[0m (fallos hasta ahora: 1)\n");
}

TEST(Log, EscapesControlsAndInvalidBytesAndKeepsValidText) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain ñandú 🐍 C:\\Users\\ana", "plain ñandú 🐍 C:\\Users\\ana"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x01\x1b\x1f\x7f", "\\x01\\x1b\\x1f\\x7f"},
        // C1 controls, among them the one-byte CSI, next to their neighbours.
        {"\xc2\x80|\xc2\x9b"
         "31m|\xc2\x9f|\xc2\xa0|\xc3\xa9",
         "\\xc2\\x80|\\xc2\\x9b31m|\\xc2\\x9f|\xc2\xa0|\xc3\xa9"},
        // Invalid UTF-8: lone continuation, truncated sequence, overlong
        // forms, a surrogate, past U+10FFFF, bytes never used.
        {"\x80x", "\\x80x"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xfe\xff", "\\xfe\\xff"},
        // A raw C1 CSI byte on its own is invalid UTF-8 and escaped as such.
        {"\x9b"
         "31m",
         "\\x9b31m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_log_text(c.in), c.out) << c.out;
        LogCapture capture;
        log().error("{}", c.in);
        EXPECT_EQ(capture.text(), "error " + c.out + "\n");
    }
}

}  // namespace
}  // namespace brenix
