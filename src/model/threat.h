// Threat records, the statistics record and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenix {

enum class ThreatType : std::uint8_t {
    HighEntropyFile,
    MassEncryption,
    HoneypotTriggered,
    RansomwareExtension,
    VSSDeleteAttempt,
    SuspiciousProcess,
};

enum class Severity : std::uint8_t { Low, Medium, High, Critical };

enum class ActionTaken : std::uint8_t { Blocked, ProcessKilled, Alerted, Quarantined, Logged };

std::string_view to_string(ThreatType v);
std::string_view to_string(Severity v);
std::string_view to_string(ActionTaken v);

struct ThreatEvent {
    std::string id;
    std::string timestamp;
    ThreatType threat_type = ThreatType::HighEntropyFile;
    Severity severity = Severity::Low;
    std::string file_path;
    std::optional<std::string> process_name;
    std::optional<std::uint32_t> process_pid;
    std::optional<double> entropy;
    ActionTaken action_taken = ActionTaken::Logged;
    std::string description;

    friend bool operator==(const ThreatEvent&, const ThreatEvent&) = default;
};

struct ProtectionStats {
    std::string status;
    std::uint32_t threats_blocked = 0;
    std::uint64_t files_monitored = 0;
    std::uint32_t honeypots_active = 0;
    double uptime_hours = 0.0;
    std::string last_scan;

    friend bool operator==(const ProtectionStats&, const ProtectionStats&) = default;
};

// A version-4 UUID from the operating system's random source, lower case,
// hyphenated 8-4-4-4-12.
std::string new_uuid_v4();

// Builds a threat record stamped with a fresh id and the current local time.
ThreatEvent new_threat_event(ThreatType type, Severity severity, std::string file_path,
                             std::optional<std::string> process_name, std::optional<double> entropy,
                             ActionTaken action, std::string description);

void append_json(std::string& out, const ThreatEvent& event);
void append_json(std::string& out, const ProtectionStats& stats);
std::string to_json(const ThreatEvent& event);
std::string to_json(const ProtectionStats& stats);
std::string to_json(const std::vector<ThreatEvent>& events);

}  // namespace brenix
