// Captures what the program logs while the object lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "base/log.h"

namespace brenix::testing {

class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        old_level_ = log().level();
        log().set_level(spdlog::level::debug);
        log().sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = log().sinks();
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
        log().set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, one "LEVEL text" line per record.
    std::string text() { return sink_->text(); }

  private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::string text() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_ += spdlog::level::to_string_view(msg.level).data();
            lines_ += ' ';
            lines_.append(msg.payload.data(), msg.payload.size());
            lines_ += '\n';
        }
        void flush_() override {}

      private:
        std::string lines_;
    };

    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum old_level_ = spdlog::level::err;
};

}  // namespace brenix::testing
