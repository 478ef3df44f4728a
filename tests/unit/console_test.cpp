#include <gtest/gtest.h>

#include <sstream>

#include "shell/console.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

class Console : public ::testing::Test {
  protected:
    testing::IsolatedHome home_;
    SharedState state_{make_app_state(load_config(), std::chrono::system_clock::now())};
    std::ostringstream sink_;
    LineOutput out_{sink_};
    ConsoleAppHandle app_{out_};
    CommandContext ctx_{state_, app_};
};

struct LineCase {
    const char* line;
    const char* answer_prefix;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line; }
};

class RequestLines : public Console, public ::testing::WithParamInterface<LineCase> {};

TEST_P(RequestLines, GetTheirAnswer) {
    const std::string answer = answer_request_line(ctx_, GetParam().line);
    EXPECT_TRUE(answer.starts_with(GetParam().answer_prefix)) << answer;
    EXPECT_TRUE(Json::accept(answer)) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLines,
    ::testing::Values(
        LineCase{R"({"id":1,"cmd":"cmd_get_events"})", R"({"id":1,"ok":[]})"},
        LineCase{R"({"id":"a","cmd":"cmd_get_events","args":{}})", R"({"id":"a","ok":[]})"},
        LineCase{R"({"id":{"k":[1]},"cmd":"cmd_clear_events","args":null})",
                 R"({"id":{"k":[1]},"ok":null})"},
        LineCase{R"({"cmd":"cmd_get_events"})", R"({"id":null,"ok":[]})"},
        LineCase{"not json", R"({"id":null,"error":"la petición no es JSON válido: )"},
        LineCase{"[1,2]", R"({"id":null,"error":"la petición debe ser un objeto JSON"})"},
        LineCase{R"({"id":2})", R"({"id":2,"error":"la petición no nombra ningún comando)"},
        LineCase{R"({"id":3,"cmd":7})", R"({"id":3,"error":"la petición no nombra ningún comando)"},
        LineCase{R"({"id":4,"cmd":"cmd_nope"})",
                 R"({"id":4,"error":"Comando desconocido: cmd_nope"})"},
        LineCase{R"({"id":5,"cmd":"cmd_get_stats","args":[]})",
                 R"({"id":5,"error":"\"args\" debe ser un objeto JSON"})"},
        LineCase{
            R"({"id":6,"cmd":"cmd_test_entropy","args":{"filePath":true}})",
            R"({"id":6,"error":"invalid args `filePath` for command `cmd_test_entropy`: invalid type: boolean `true`, expected a string"})"},
        LineCase{R"({"id":7,"id":8,"cmd":"cmd_get_stats"})",
                 R"({"id":null,"error":"la petición no es JSON válido: duplicate key)"},
        LineCase{"{\"id\":9,\"cmd\":\"cmd_get_stats\"} trailing", R"({"id":null,"error":)"},
        LineCase{
            "{\"id\":\"\xFF\",\"cmd\":\"cmd_get_stats\"}",
            R"({"id":null,"error":"la petición no es JSON válido: the text is not valid UTF-8"})"}),
    [](const auto& info) { return "line" + std::to_string(info.index); });

TEST_F(Console, AnswersEveryLineInOrderAndGoesOnAfterBadInput) {
    std::istringstream in(std::string("{\"id\":1,\"cmd\":\"cmd_get_events\"}\n") +
                          "garbage\n\n  \r\n" + std::string(kMaxRequestLine + 10, 'x') + "\n" +
                          "{\"id\":2,\"cmd\":\"cmd_clear_events\"}\r\n" +
                          "{\"id\":3,\"cmd\":\"cmd_get_events\"}");  // no final line feed
    run_console(in, out_, ctx_);
    std::istringstream lines(sink_.str());
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);)
        got.push_back(l);
    ASSERT_EQ(got.size(), 5u) << sink_.str().substr(0, 2000);
    EXPECT_EQ(got[0], R"({"id":1,"ok":[]})");
    EXPECT_TRUE(got[1].starts_with(R"({"id":null,"error":"la petición no es JSON válido)"));
    EXPECT_EQ(got[2], R"({"id":null,"error":"la petición supera el tamaño máximo de 16 MiB"})");
    EXPECT_EQ(got[3], R"({"id":2,"ok":null})");
    EXPECT_EQ(got[4], R"({"id":3,"ok":[]})");
}

TEST_F(Console, EventsArePrintedAsWholeLines) {
    app_.emit("threat_detected", R"({"id":"x"})");
    EXPECT_EQ(sink_.str(), "{\"event\":\"threat_detected\",\"payload\":{\"id\":\"x\"}}\n");
}

}  // namespace
}  // namespace brenix
