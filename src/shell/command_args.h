// Reading of command arguments with the one argument-error format:
// "invalid args `KEY` for command `NAME`: REASON".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/config.h"
#include "model/json_reader.h"

namespace brenix {

class CommandArgs {
  public:
    CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

    Result<std::string> text(std::string_view key) const;
    Result<bool> flag(std::string_view key) const;
    // A process id: a whole number from 1 to 4294967295.
    Result<std::uint32_t> pid(std::string_view key) const;
    Result<AppConfig> config(std::string_view key) const;

  private:
    const Json* find(std::string_view key) const;
    Failure invalid(std::string_view key, const std::string& reason) const;
    Failure missing(std::string_view key) const;

    std::string_view command_;
    const Json& args_;
};

}  // namespace brenix
