/*
 * Builds the process's logger on first use and rewrites control characters and broken UTF-8 in a
 * record before the sinks get it. Both public entry points, setup_logging() and log(), go through
 * instance(), whose static holds the logger, so the environment is read once. plain_length is the
 * single rule for what may stay: is_clean uses it to pass a record on unchanged, and
 * escape_log_text to choose what to copy, so the two cannot disagree.
 */
#include "base/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>

#include "base/json_text.h"

namespace brenix {
namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Length of the sequence at `i` when it may be copied as it is, else 0.
std::size_t plain_length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A result of 0 means "escape this", which covers control characters as well as invalid bytes;
    // `i` must be inside the text.
    if (c < 0x80) return is_control(c) ? 0 : 1;
    const std::size_t n = json_text::utf8_sequence_length(text, i);
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return 0;
    return n;
}

bool is_clean(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = plain_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_byte_escape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

// Escapes each record's text once, before it is handed to the sinks, so that
// every sink (and every formatter) only ever sees the escaped form.
class EscapingLogger final : public spdlog::logger {
  public:
    using spdlog::logger::logger;

    // The base class would clone into a plain spdlog logger, and records sent through that copy
    // would reach the sinks unescaped.
    std::shared_ptr<spdlog::logger> clone(std::string logger_name) override {
        auto copy = std::make_shared<EscapingLogger>(*this);
        copy->name_ = std::move(logger_name);
        return copy;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        // The usual record takes this way and costs no new string.
        if (is_clean(payload)) {
            spdlog::logger::sink_it_(msg);
            return;
        }
        // The message holds only a view of its payload, so this string must live until the sinks
        // have returned.
        const std::string escaped = escape_log_text(payload);
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
        spdlog::logger::sink_it_(copy);
    }
};

std::shared_ptr<spdlog::logger> make_logger() {
    const char* style = std::getenv("BRENIX_LOG_STYLE");
    const std::string_view s = style ? style : "auto";
    auto mode = spdlog::color_mode::automatic;
    if (s == "always") mode = spdlog::color_mode::always;
    if (s == "never") mode = spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto logger = std::make_shared<EscapingLogger>(kLogTarget, std::move(sink));

    // Names are matched exactly: "INFO" matches nothing and leaves the level at errors only.
    const char* level = std::getenv("BRENIX_LOG");
    const std::string_view l = level ? level : "";
    auto lvl = spdlog::level::err;
    if (l == "warn") lvl = spdlog::level::warn;
    if (l == "info") lvl = spdlog::level::info;
    if (l == "debug") lvl = spdlog::level::debug;
    logger->set_level(lvl);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S%z %^%l%$ %n: %v");
    // Trace is the lowest level, so each record written is flushed at once.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

// The language runs this initialisation once even when threads race to the first call, so they all
// get the same logger.
std::shared_ptr<spdlog::logger>& instance() {
    static std::shared_ptr<spdlog::logger> logger = make_logger();
    return logger;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = plain_length(text, i);
        if (n > 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        // Only a control character or a byte outside valid UTF-8 gets here. Apart from the
        // two-byte case below, one byte is taken per turn, so a cut-off E2 82 becomes "\xe2\x82".
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0xC2 && json_text::utf8_sequence_length(text, i) == 2) {
            // A C1 control: both bytes of its UTF-8 form.
            append_byte_escape(out, c);
            append_byte_escape(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
            continue;
        } else {
            append_byte_escape(out, c);
        }
        ++i;
    }
    return out;
}

void setup_logging() {
    (void)instance();
}

spdlog::logger& log() {
    return *instance();
}

}  // namespace brenix
