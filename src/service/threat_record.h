// Threat records read back from their JSON form (the history keeps them so).
#pragma once

#include <optional>
#include <string_view>

#include "model/json_reader.h"
#include "model/threat.h"

namespace brenix {

// The record written by to_json(ThreatEvent); nothing when a field is
// missing or of the wrong kind.
std::optional<ThreatEvent> threat_from_json(const Json& value);
std::optional<ThreatEvent> threat_from_json_text(std::string_view text);

}  // namespace brenix
