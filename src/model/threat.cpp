#include "model/threat.h"

#include <array>
#include <chrono>
#include <stdexcept>

#include "base/json_text.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace brenix {

std::string_view to_string(ThreatType v) {
    switch (v) {
        case ThreatType::HighEntropyFile:
            return "HighEntropyFile";
        case ThreatType::MassEncryption:
            return "MassEncryption";
        case ThreatType::HoneypotTriggered:
            return "HoneypotTriggered";
        case ThreatType::RansomwareExtension:
            return "RansomwareExtension";
        case ThreatType::VSSDeleteAttempt:
            return "VSSDeleteAttempt";
        case ThreatType::SuspiciousProcess:
            return "SuspiciousProcess";
    }
    return "";
}

std::string_view to_string(Severity v) {
    switch (v) {
        case Severity::Low:
            return "Low";
        case Severity::Medium:
            return "Medium";
        case Severity::High:
            return "High";
        case Severity::Critical:
            return "Critical";
    }
    return "";
}

std::string_view to_string(ActionTaken v) {
    switch (v) {
        case ActionTaken::Blocked:
            return "Blocked";
        case ActionTaken::ProcessKilled:
            return "ProcessKilled";
        case ActionTaken::Alerted:
            return "Alerted";
        case ActionTaken::Quarantined:
            return "Quarantined";
        case ActionTaken::Logged:
            return "Logged";
    }
    return "";
}

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    // A threat must never be lost for want of an id: the platform source
    // aborts loudly only if the OS cannot supply random bytes at all.
    platform::random_bytes(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0xF]);
    }
    return out;
}

ThreatEvent new_threat_event(ThreatType type, Severity severity, std::string file_path,
                             std::optional<std::string> process_name, std::optional<double> entropy,
                             ActionTaken action, std::string description) {
    ThreatEvent e;
    e.id = new_uuid_v4();
    e.timestamp = platform::format_local_time(std::chrono::system_clock::now());
    e.threat_type = type;
    e.severity = severity;
    e.file_path = std::move(file_path);
    e.process_name = std::move(process_name);
    e.entropy = entropy;
    e.action_taken = action;
    e.description = std::move(description);
    return e;
}

void append_json(std::string& out, const ThreatEvent& e) {
    using namespace json_text;
    out += "{\"id\":";
    append_string(out, e.id);
    out += ",\"timestamp\":";
    append_string(out, e.timestamp);
    out += ",\"threat_type\":\"";
    out += to_string(e.threat_type);
    out += "\",\"severity\":\"";
    out += to_string(e.severity);
    out += "\",\"file_path\":";
    append_string(out, e.file_path);
    out += ",\"process_name\":";
    if (e.process_name) {
        append_string(out, *e.process_name);
    } else {
        out += "null";
    }
    out += ",\"process_pid\":";
    if (e.process_pid) {
        append_uint(out, *e.process_pid);
    } else {
        out += "null";
    }
    out += ",\"entropy\":";
    if (e.entropy) {
        append_double(out, *e.entropy);
    } else {
        out += "null";
    }
    out += ",\"action_taken\":\"";
    out += to_string(e.action_taken);
    out += "\",\"description\":";
    append_string(out, e.description);
    out += '}';
}

void append_json(std::string& out, const ProtectionStats& s) {
    using namespace json_text;
    out += "{\"status\":";
    append_string(out, s.status);
    out += ",\"threats_blocked\":";
    append_uint(out, s.threats_blocked);
    out += ",\"files_monitored\":";
    append_uint(out, s.files_monitored);
    out += ",\"honeypots_active\":";
    append_uint(out, s.honeypots_active);
    out += ",\"uptime_hours\":";
    append_double(out, s.uptime_hours);
    out += ",\"last_scan\":";
    append_string(out, s.last_scan);
    out += '}';
}

std::string to_json(const ThreatEvent& event) {
    std::string out;
    out.reserve(256 + event.file_path.size() + event.description.size());
    append_json(out, event);
    return out;
}

std::string to_json(const ProtectionStats& stats) {
    std::string out;
    out.reserve(160);
    append_json(out, stats);
    return out;
}

std::string to_json(const std::vector<ThreatEvent>& events) {
    std::string out;
    out.reserve(events.size() * 320 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) out.push_back(',');
        append_json(out, events[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace brenix
