#include "model/app_state.h"

#include "platform/clock.h"

namespace brenix {

AppState make_app_state(AppConfig config, std::chrono::system_clock::time_point now) {
    AppState s;
    s.config = std::move(config);
    s.stats.status = "disabled";
    s.stats.last_scan = platform::format_local_time(now);
    s.started_at = now;
    return s;
}

void record_threat(AppState& state, ThreatEvent event) {
    state.stats.threats_blocked += 1;
    state.events.push_back(std::move(event));
    if (state.events.size() > kMaxEvents) {
        state.events.erase(
            state.events.begin(),
            state.events.begin() + static_cast<std::ptrdiff_t>(kEventsDroppedWhenFull));
    }
}

ProtectionStats read_stats(AppState& state, std::chrono::system_clock::time_point now) {
    double hours = 0.0;
    if (now >= state.started_at) {
        const auto elapsed = now - state.started_at;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
        hours =
            (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) / 3600.0;
    }
    state.stats.uptime_hours = hours;
    return state.stats;
}

void clear_events(AppState& state) {
    state.events.clear();
}

std::vector<ThreatEvent> settle_suspended_process(AppState& state, std::uint32_t pid,
                                                  bool terminated) {
    static constexpr std::string_view kSuspended = " — proceso suspendido: ";
    std::vector<ThreatEvent> changed;
    for (ThreatEvent& e : state.events) {
        if (e.action_taken != ActionTaken::Blocked || e.process_pid != pid) continue;
        e.action_taken = terminated ? ActionTaken::ProcessKilled : ActionTaken::Alerted;
        if (const auto at = e.description.rfind(kSuspended); at != std::string::npos) {
            e.description.replace(at, kSuspended.size(),
                                  terminated ? " — proceso terminado: " : " — proceso reanudado: ");
        }
        changed.push_back(e);
    }
    return changed;
}

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

SharedState& shared_state() {
    // Function-local static: created once, other threads wait meanwhile.
    static SharedState instance(make_app_state(load_config(), std::chrono::system_clock::now()));
    return instance;
}

}  // namespace brenix
