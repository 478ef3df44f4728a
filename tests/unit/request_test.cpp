// The request envelope is read once for both front ends: the console and the
// window's page channel refuse a bad envelope with the same text.
#include <gtest/gtest.h>

#include <sstream>

#include "shell/console.h"
#include "shell/request.h"
#include "shell/window_app.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

class Envelope : public ::testing::Test {
  protected:
    testing::IsolatedHome home_;
    SharedState state_{make_app_state(load_config(), std::chrono::system_clock::now())};
    std::ostringstream sink_;
    LineOutput out_{sink_};
    ConsoleAppHandle app_{out_};
    CommandContext ctx_{state_, app_};
};

TEST_F(Envelope, BothFrontEndsRefuseABadEnvelopeAlike) {
    struct Case {
        const char* text;
        const char* id_json;  // as the console echoes it
        const char* error;    // the whole text, or its start when `prefix`
        bool prefix = false;
    };
    const Case cases[] = {
        {"", "null", "la petición debe ser un objeto JSON"},
        {"42", "null", "la petición debe ser un objeto JSON"},
        {"[1,2]", "null", "la petición debe ser un objeto JSON"},
        {"{\"cmd\":", "null", "la petición no es JSON válido: ", true},
        {R"({"id":7,"id":8,"cmd":"cmd_get_stats"})", "null",
         "la petición no es JSON válido: duplicate key", true},
        {R"({"id":2})", "2", "la petición no nombra ningún comando (\"cmd\" debe ser un texto)"},
        {R"({"id":"x","cmd":7})", "\"x\"",
         "la petición no nombra ningún comando (\"cmd\" debe ser un texto)"},
        {R"({"id":5,"cmd":"cmd_get_stats","args":[]})", "5", "\"args\" debe ser un objeto JSON"},
        {R"({"cmd":"cmd_get_stats","args":"a"})", "null", "\"args\" debe ser un objeto JSON"},
        {R"({"id":4,"cmd":"cmd_nope"})", "4", "Comando desconocido: cmd_nope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Request request = parse_request(c.text);
        EXPECT_EQ(request.id_json, c.id_json);
        std::string id;
        const CommandReply reply = answer_request(ctx_, c.text, &id);
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(id, c.id_json);
        if (c.prefix) {
            EXPECT_TRUE(reply.body.starts_with(c.error)) << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.error);
        }
        Json text_json = reply.body;
        EXPECT_EQ(answer_request_line(ctx_, c.text),
                  "{\"id\":" + std::string(c.id_json) + ",\"error\":" + text_json.dump() + "}");
        EXPECT_EQ(answer_page_message(ctx_, c.text), "{\"error\":" + text_json.dump() + "}");
    }
}

TEST(RequestEnvelope, ReadsIdCommandAndArguments) {
    const Request full = parse_request(R"({"id":{"k":[1]},"cmd":"cmd_x","args":{"a":1}})");
    EXPECT_EQ(full.error, "");
    EXPECT_EQ(full.id_json, R"({"k":[1]})");
    EXPECT_EQ(full.cmd, "cmd_x");
    EXPECT_EQ(full.args, Json({{"a", 1}}));
    for (const char* bare : {R"({"cmd":"cmd_x"})", R"({"cmd":"cmd_x","args":null})"}) {
        const Request r = parse_request(bare);
        EXPECT_EQ(r.error, "") << bare;
        EXPECT_EQ(r.id_json, "null") << bare;
        EXPECT_TRUE(r.args.is_object() && r.args.empty()) << bare;
    }
}

}  // namespace
}  // namespace brenix
