#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_text.h"
#include "model/json_reader.h"

namespace brenix {
namespace {

struct ReaderCase {
    const char* name;
    std::string text;
    bool accepted;
    friend void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }
};

class StrictReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(StrictReader, AcceptsOnlyStrictDocuments) {
    const auto& c = GetParam();
    const auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.ok(), c.accepted) << (parsed.ok() ? std::string("accepted") : parsed.error());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictReader,
    ::testing::Values(
        ReaderCase{"object", R"({"a":1,"b":[true,null,"x"]})", true},
        ReaderCase{"trailing_whitespace", "{} \t\r\n", true},
        ReaderCase{"duplicate_key", R"({"a":1,"a":2})", false},
        ReaderCase{"nested_duplicate_key", R"({"x":{"k":1,"k":1}})", false},
        ReaderCase{"same_key_in_sibling_objects", R"([{"k":1},{"k":2}])", true},
        ReaderCase{"trailing_text", "{} x", false}, ReaderCase{"two_values", "{}{}", false},
        ReaderCase{"byte_order_mark", "\xEF\xBB\xBF{}", false},
        ReaderCase{"invalid_utf8_in_string", "{\"a\":\"\xC3\x28\"}", false},
        ReaderCase{"overlong_encoding", "{\"a\":\"\xC0\xAF\"}", false},
        ReaderCase{"comment", "{} // no", false},
        ReaderCase{"lone_surrogate_escape", R"({"a":"\ud800"})", false},
        ReaderCase{"number_overflow", "[1e999]", false}, ReaderCase{"empty", "", false},
        ReaderCase{"deep_nesting", std::string(100000, '[') + std::string(100000, ']'), false},
        ReaderCase{"nesting_at_limit", std::string(512, '[') + std::string(512, ']'), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonText, EscapesControlCharactersAndKeepsUnicode) {
    EXPECT_EQ(json_text::quoted("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")");
    EXPECT_EQ(json_text::quoted("🚨 señuelo"), "\"🚨 señuelo\"");
}

TEST(JsonText, RepairsInvalidUtf8WithReplacementCharacter) {
    EXPECT_EQ(json_text::quoted("a\xFF"
                                "b"),
              "\"a\xEF\xBF\xBD"
              "b\"");
    // A truncated sequence becomes one replacement character.
    EXPECT_EQ(json_text::repair_utf8("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_TRUE(json_text::is_valid_utf8(json_text::repair_utf8("\xED\xA0\x80\xF5x")));
}

TEST(JsonText, WritesShortestRoundTripNumbers) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {8.0, "8.0"},
        {1.26, "1.26"},
        {7.9, "7.9"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, expected] : cases) {
        std::string out;
        json_text::append_double(out, value);
        EXPECT_EQ(out, expected);
        if (std::isfinite(value)) {
            EXPECT_EQ(std::stod(out), value);
        }
    }
}

}  // namespace
}  // namespace brenix
