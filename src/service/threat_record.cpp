/*
 * Rebuilds a threat from JSON in two tiers. The four texts and three enum names are required, and
 * one that is missing, of the wrong type or unknown rejects the record; process name, pid and
 * entropy are optional, and an unusable value is passed over. The text form parses first and then
 * takes the same path.
 */
#include "service/threat_record.h"

#include <array>

namespace brenix {
namespace {

// Matches against to_string(), so the accepted names follow that function, exact in case.
template <class Enum, std::size_t N>
std::optional<Enum> enum_named(const Json& value, const std::array<Enum, N>& all) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    for (const Enum e : all)
        if (to_string(e) == text) return e;
    return std::nullopt;
}

// A new enumerator must be added to its array here as well, or records that carry it are rejected.
constexpr std::array kTypes = {ThreatType::HighEntropyFile,   ThreatType::MassEncryption,
                               ThreatType::HoneypotTriggered, ThreatType::RansomwareExtension,
                               ThreatType::VSSDeleteAttempt,  ThreatType::SuspiciousProcess};
constexpr std::array kSeverities = {Severity::Low, Severity::Medium, Severity::High,
                                    Severity::Critical};
constexpr std::array kActions = {ActionTaken::Blocked, ActionTaken::ProcessKilled,
                                 ActionTaken::Alerted, ActionTaken::Quarantined,
                                 ActionTaken::Logged};

// The pointer leads into the object and holds only while that lives unchanged.
const Json* field(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool text_field(const Json& object, const char* name, std::string& out) {
    const Json* v = field(object, name);
    if (v == nullptr || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

}  // namespace

std::optional<ThreatEvent> threat_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    ThreatEvent e;
    if (!text_field(value, "id", e.id) || !text_field(value, "timestamp", e.timestamp) ||
        !text_field(value, "file_path", e.file_path) ||
        !text_field(value, "description", e.description)) {
        return std::nullopt;
    }
    const Json* type = field(value, "threat_type");
    const Json* severity = field(value, "severity");
    const Json* action = field(value, "action_taken");
    if (type == nullptr || severity == nullptr || action == nullptr) return std::nullopt;
    const auto t = enum_named(*type, kTypes);
    const auto s = enum_named(*severity, kSeverities);
    const auto a = enum_named(*action, kActions);
    if (!t || !s || !a) return std::nullopt;
    e.threat_type = *t;
    e.severity = *s;
    e.action_taken = *a;
    if (const Json* v = field(value, "process_name"); v != nullptr && v->is_string()) {
        e.process_name = v->get<std::string>();
    }
    if (const Json* v = field(value, "process_pid"); v != nullptr && v->is_number_unsigned()) {
        const auto pid = v->get<std::uint64_t>();
        // A larger number is ignored rather than cut down: 4294967296 would otherwise become pid
        // 0.
        if (pid <= 0xffffffffu) e.process_pid = static_cast<std::uint32_t>(pid);
    }
    // Whole numbers are taken too, so 7 reads as 7.0.
    if (const Json* v = field(value, "entropy"); v != nullptr && v->is_number()) {
        e.entropy = v->get<double>();
    }
    return e;
}

std::optional<ThreatEvent> threat_from_json_text(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return std::nullopt;
    return threat_from_json(*parsed);
}

}  // namespace brenix
