#include <signal.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <string>

#include "platform/service_manager.h"

namespace brenix::platform {
namespace {

int priority_of(Severity severity) {
    switch (severity) {
        case Severity::Critical:
            return 2;
        case Severity::High:
            return 3;
        case Severity::Medium:
            return 4;
        case Severity::Low:
            return 5;
    }
    return 5;
}

}  // namespace

bool send_threat_to_journal(const ThreatEvent& t) {
    const std::string message_id(kThreatMessageId);
    const std::string process = t.process_name.value_or("");
    const std::string pid = t.process_pid ? std::to_string(*t.process_pid) : std::string();
    const std::string entropy = t.entropy ? std::to_string(*t.entropy) : std::string();
    const int rc = sd_journal_send(
        "MESSAGE=%s", t.description.c_str(), "MESSAGE_ID=%s", message_id.c_str(), "PRIORITY=%i",
        priority_of(t.severity), "SYSLOG_IDENTIFIER=brenix-guard", "BRENIX_THREAT_ID=%s",
        t.id.c_str(), "BRENIX_THREAT_TYPE=%s", std::string(to_string(t.threat_type)).c_str(),
        "BRENIX_SEVERITY=%s", std::string(to_string(t.severity)).c_str(), "BRENIX_FILE_PATH=%s",
        t.file_path.c_str(), "BRENIX_PROCESS_NAME=%s", process.c_str(), "BRENIX_PROCESS_PID=%s",
        pid.c_str(), "BRENIX_ENTROPY=%s", entropy.c_str(), "BRENIX_ACTION=%s",
        std::string(to_string(t.action_taken)).c_str(), nullptr);
    return rc >= 0;
}

void notify_service_ready() {
    sd_notify(0, "READY=1");
}

void block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
}

}  // namespace brenix::platform
