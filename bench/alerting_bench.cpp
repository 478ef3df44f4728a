// Figures for building the Telegram alert (escaped text and JSON body), each
// printed beside plain concatenation without escaping measured in the same run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "alerting/telegram.h"
#include "bench_timing.h"

namespace {

using brenix::bench::time_per_call;

volatile std::size_t g_sink;

// The same nine lines with every value inserted as it stands.
std::string plain_text(const brenix::ThreatEvent& t) {
    return std::string(brenix::severity_mark(t.severity)) + " *BRENIX DAVEVEZORIZORO*\n\n" +
           "*Amenaza:* " + std::string(brenix::to_string(t.threat_type)) + "\n" + "*Severidad:* " +
           std::string(brenix::to_string(t.severity)) + "\n" + "*Archivo:* `" + t.file_path +
           "`\n" + "*Hora:* " + t.timestamp + "\n" + "*Descripción:* " + t.description + "\n\n" +
           "_BrenixSecurity — Protección activa_";
}

std::vector<brenix::ThreatEvent> sample_threats() {
    std::vector<brenix::ThreatEvent> out;
    for (int i = 0; i < 64; ++i) {
        brenix::ThreatEvent t;
        t.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
        t.timestamp = "2024-05-01 13:45:09";
        t.threat_type = brenix::ThreatType::RansomwareExtension;
        t.severity = brenix::Severity::Critical;
        // Half of the names carry characters that need escaping.
        t.file_path = "/home/ana/Documentos/proyecto/" +
                      std::string(i % 2 ? "mi_informe_" : "informe-") + std::to_string(i) +
                      ".docx.locked";
        t.action_taken = brenix::ActionTaken::Alerted;
        t.description = "🚨 EXTENSIÓN RANSOMWARE detectada: .locked → archivo cifrado";
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

int main() {
    const auto threats = sample_threats();
    const double n = static_cast<double>(threats.size());
    const std::string chat = "-100123456789";

    const double text = time_per_call([&] {
                            for (const auto& t : threats)
                                g_sink = brenix::format_alert_text(t).size();
                        }) /
                        n;
    const double text_plain = time_per_call([&] {
                                  for (const auto& t : threats)
                                      g_sink = plain_text(t).size();
                              }) /
                              n;
    const double full =
        time_per_call([&] {
            for (const auto& t : threats)
                g_sink = brenix::telegram_request_body(chat, brenix::format_alert_text(t)).size();
        }) /
        n;
    const double full_plain = time_per_call([&] {
                                  for (const auto& t : threats)
                                      g_sink =
                                          brenix::telegram_request_body(chat, plain_text(t)).size();
                              }) /
                              n;

    std::printf(
        "alert text per threat %.3f us   plain concatenation, no escaping %.3f us   ratio %.2fx\n",
        text * 1e6, text_plain * 1e6, text / text_plain);
    std::printf(
        "alert text + JSON body per threat %.3f us   same with the plain text %.3f us   ratio "
        "%.2fx\n",
        full * 1e6, full_plain * 1e6, full / full_plain);
}
