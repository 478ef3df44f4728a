#include "model/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace brenix {
namespace {

std::shared_ptr<spdlog::logger> make_logger() {
    const char* style = std::getenv("BRENIX_LOG_STYLE");
    const std::string_view s = style ? style : "auto";
    auto mode = spdlog::color_mode::automatic;
    if (s == "always") mode = spdlog::color_mode::always;
    if (s == "never") mode = spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto logger = std::make_shared<spdlog::logger>(kLogTarget, std::move(sink));

    const char* level = std::getenv("BRENIX_LOG");
    const std::string_view l = level ? level : "";
    auto lvl = spdlog::level::err;
    if (l == "warn") lvl = spdlog::level::warn;
    if (l == "info") lvl = spdlog::level::info;
    if (l == "debug") lvl = spdlog::level::debug;
    logger->set_level(lvl);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S%z %^%l%$ %n: %v");
    logger->flush_on(spdlog::level::trace);
    return logger;
}

std::shared_ptr<spdlog::logger>& instance() {
    static std::shared_ptr<spdlog::logger> logger = make_logger();
    return logger;
}

}  // namespace

void setup_logging() {
    (void)instance();
}

spdlog::logger& log() {
    return *instance();
}

}  // namespace brenix
