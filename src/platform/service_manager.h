// What the system service needs from the service manager: the journal, where
// threats go as structured entries that fleets collect, readiness, and the
// signals that stop it.
#pragma once

#include <string_view>

#include "model/threat.h"

namespace brenix::platform {

// The fixed MESSAGE_ID of threat entries.
inline constexpr std::string_view kThreatMessageId = "5b1e0c7a9d3f4e21a6c8b2f0e4d7a913";

// Sends one structured entry. False when no journal is reachable; that is
// never an error for the caller.
bool send_threat_to_journal(const ThreatEvent& threat);

// Tells the service manager that the service is ready; nothing outside one.
void notify_service_ready();

// Keeps the stop signals (SIGTERM, SIGINT) for wait_for_stop_signal. Call
// before any thread starts.
void block_stop_signals();

// Returns when a stop signal arrives.
void wait_for_stop_signal();

}  // namespace brenix::platform
