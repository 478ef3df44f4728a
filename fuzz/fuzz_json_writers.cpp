// Fuzz target: the JSON writers. Settings, threat records and statistics built
// from the input (any bytes in their texts, any double) are written, read back
// with the strict reader and compared field by field; key order and the
// layouts are checked with an independent ordered reading.
#include <fuzzer/FuzzedDataProvider.h>
#include <algorithm>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "fuzz_support.h"
#include "model/config.h"
#include "model/json_reader.h"
#include "model/threat.h"

namespace {

using brenix::Json;
using brenix::json_text::repair_utf8;
using Ordered = nlohmann::ordered_json;

struct Input {
    FuzzedDataProvider& fdp;

    std::string text() { return fdp.ConsumeRandomLengthString(80); }
    std::optional<std::string> optional_text() {
        if (!fdp.ConsumeBool()) return std::nullopt;
        return text();
    }
    std::vector<std::string> list() {
        std::vector<std::string> out(fdp.ConsumeIntegralInRange<std::size_t>(0, 4));
        for (auto& s : out)
            s = text();
        return out;
    }
    // Any bit pattern: NaNs, infinities, subnormals, negative zero.
    double any_double() { return std::bit_cast<double>(fdp.ConsumeIntegral<std::uint64_t>()); }
    template <class E>
    E any_enum(int last) {
        return static_cast<E>(fdp.ConsumeIntegralInRange<int>(0, last));
    }
};

std::vector<std::string> keys_in_order(const std::string& text) {
    std::vector<std::string> keys;
    const Ordered value = Ordered::parse(text);
    for (const auto& item : value.items())
        keys.push_back(item.key());
    return keys;
}

Json read_back(const std::string& text) {
    auto parsed = brenix::parse_json_strict(text);
    FUZZ_CHECK(parsed.ok(), (parsed.ok() ? std::string() : parsed.error()) + "\n" + text);
    return std::move(*parsed);
}

void expect_text(const Json& value, const std::string& original, const std::string& where) {
    FUZZ_CHECK(value.is_string() && value.get<std::string>() == repair_utf8(original), where);
}

void expect_optional_text(const Json& value, const std::optional<std::string>& original,
                          const std::string& where) {
    if (original) {
        expect_text(value, *original, where);
    } else {
        FUZZ_CHECK(value.is_null(), where);
    }
}

// Finite values come back exactly; the others are written as null.
void expect_double(const Json& value, double original, const std::string& where) {
    if (!std::isfinite(original)) {
        FUZZ_CHECK(value.is_null(), where);
        return;
    }
    FUZZ_CHECK(value.is_number_float() && value.get<double>() == original &&
                   std::signbit(value.get<double>()) == std::signbit(original),
               where);
}

void check_config(const std::string& text, const brenix::AppConfig& c,
                  const std::optional<std::string>& token) {
    static const std::vector<std::string> kKeys = {
        "telegram_token",  "telegram_chat_id", "protection_active", "auto_kill_process",
        "monitored_paths", "honeypot_paths",   "start_with_windows"};
    const Json v = read_back(text);
    // The keys every settings file has, in their order; optional keys added
    // later (trusted programs, preservation) follow them.
    const auto keys = keys_in_order(text);
    FUZZ_CHECK(keys.size() >= kKeys.size() && std::equal(kKeys.begin(), kKeys.end(), keys.begin()),
               text);
    expect_optional_text(v["telegram_token"], token, text);
    expect_optional_text(v["telegram_chat_id"], c.telegram_chat_id, text);
    FUZZ_CHECK(v["protection_active"] == c.protection_active, text);
    FUZZ_CHECK(v["auto_kill_process"] == c.auto_kill_process, text);
    FUZZ_CHECK(v["start_with_windows"] == c.start_with_windows, text);
    for (const char* key : {"monitored_paths", "honeypot_paths"}) {
        const auto& list =
            std::string(key) == "monitored_paths" ? c.monitored_paths : c.honeypot_paths;
        FUZZ_CHECK(v[key].is_array() && v[key].size() == list.size(), text);
        for (std::size_t i = 0; i < list.size(); ++i)
            expect_text(v[key][i], list[i], text);
    }
}

void check_threat(const Json& v, const brenix::ThreatEvent& t, const std::string& text) {
    FUZZ_CHECK(v.is_object() && v.size() == 10, text);
    expect_text(v["id"], t.id, text);
    expect_text(v["timestamp"], t.timestamp, text);
    FUZZ_CHECK(v["threat_type"] == brenix::to_string(t.threat_type), text);
    FUZZ_CHECK(v["severity"] == brenix::to_string(t.severity), text);
    expect_text(v["file_path"], t.file_path, text);
    expect_optional_text(v["process_name"], t.process_name, text);
    if (t.process_pid) {
        FUZZ_CHECK(v["process_pid"].is_number_unsigned() && v["process_pid"] == *t.process_pid,
                   text);
    } else {
        FUZZ_CHECK(v["process_pid"].is_null(), text);
    }
    if (t.entropy) {
        expect_double(v["entropy"], *t.entropy, text);
    } else {
        FUZZ_CHECK(v["entropy"].is_null(), text);
    }
    FUZZ_CHECK(v["action_taken"] == brenix::to_string(t.action_taken), text);
    expect_text(v["description"], t.description, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    Input in{fdp};

    brenix::AppConfig c;
    c.telegram_token = in.optional_text();
    c.telegram_chat_id = in.optional_text();
    c.protection_active = fdp.ConsumeBool();
    c.auto_kill_process = fdp.ConsumeBool();
    c.monitored_paths = in.list();
    c.honeypot_paths = in.list();
    c.start_with_windows = fdp.ConsumeBool();
    const std::optional<std::string> stored = in.optional_text();

    const std::string compact = brenix::config_to_json(c);
    check_config(compact, c, c.telegram_token);
    FUZZ_CHECK(Ordered::parse(compact).dump() == compact, compact);
    // The file layout is exactly two-space indentation, arrays one element a line.
    const std::string file_text = brenix::config_to_file_text(c, stored);
    check_config(file_text, c, stored);
    FUZZ_CHECK(Ordered::parse(file_text).dump(2) == file_text, file_text);

    std::vector<brenix::ThreatEvent> events(fdp.ConsumeIntegralInRange<std::size_t>(1, 3));
    for (auto& t : events) {
        t.id = in.text();
        t.timestamp = in.text();
        t.threat_type = in.any_enum<brenix::ThreatType>(5);
        t.severity = in.any_enum<brenix::Severity>(3);
        t.file_path = in.text();
        t.process_name = in.optional_text();
        if (fdp.ConsumeBool()) t.process_pid = fdp.ConsumeIntegral<std::uint32_t>();
        if (fdp.ConsumeBool()) t.entropy = in.any_double();
        t.action_taken = in.any_enum<brenix::ActionTaken>(4);
        t.description = in.text();
    }
    static const std::vector<std::string> kThreatKeys = {
        "id",           "timestamp",   "threat_type", "severity",     "file_path",
        "process_name", "process_pid", "entropy",     "action_taken", "description"};
    const std::string one = brenix::to_json(events[0]);
    check_threat(read_back(one), events[0], one);
    FUZZ_CHECK(keys_in_order(one) == kThreatKeys, one);
    const std::string all = brenix::to_json(events);
    const Json list = read_back(all);
    FUZZ_CHECK(list.is_array() && list.size() == events.size(), all);
    for (std::size_t i = 0; i < events.size(); ++i)
        check_threat(list[i], events[i], all);

    brenix::ProtectionStats s;
    s.status = in.text();
    s.threats_blocked = fdp.ConsumeIntegral<std::uint32_t>();
    s.files_monitored = fdp.ConsumeIntegral<std::uint64_t>();
    s.honeypots_active = fdp.ConsumeIntegral<std::uint32_t>();
    s.uptime_hours = in.any_double();
    s.last_scan = fdp.ConsumeRemainingBytesAsString();
    const std::string stats = brenix::to_json(s);
    const Json v = read_back(stats);
    FUZZ_CHECK(keys_in_order(stats) ==
                   (std::vector<std::string>{"status", "threats_blocked", "files_monitored",
                                             "honeypots_active", "uptime_hours", "last_scan"}),
               stats);
    expect_text(v["status"], s.status, stats);
    FUZZ_CHECK(v["threats_blocked"] == s.threats_blocked, stats);
    FUZZ_CHECK(v["files_monitored"] == s.files_monitored, stats);
    FUZZ_CHECK(v["honeypots_active"] == s.honeypots_active, stats);
    expect_double(v["uptime_hours"], s.uptime_hours, stats);
    expect_text(v["last_scan"], s.last_scan, stats);
    return 0;
}
