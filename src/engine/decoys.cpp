#include "engine/decoys.h"

#include "engine/file_rules.h"
#include "model/log.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/text.h"

namespace brenix {

std::filesystem::path decoy_path(const std::string& folder) {
    return platform::path_from_text(folder) / std::string(DECOY_FILE_NAME);
}

void deploy_decoys(AppState& state) {
    std::uint32_t count = 0;
    const std::vector<std::string> folders = state.config.honeypot_paths;
    for (const auto& folder : folders) {
        const auto p = decoy_path(folder);
        if (!platform::path_exists(p)) {
            const std::string_view bytes(reinterpret_cast<const char*>(DECOY_CONTENT.data()),
                                         DECOY_CONTENT.size());
            if (!platform::write_file_in_place(p, bytes)) {
                // A decoy cut short (a full disk) would pass for a good one at
                // the next start, its partial content becoming the reference.
                std::error_code ec;
                std::filesystem::remove(p, ec);
                continue;
            }
            platform::set_hidden_system_attributes(p);
        }
        // Whatever an existing decoy holds becomes its reference.
        if (auto hash = platform::file_sha256_hex(p)) {
            state.honeypot_hashes[platform::path_text(p)] = std::move(*hash);
        }
        ++count;
    }
    state.stats.honeypots_active = count;
    log().info("Honeypots desplegados: {}", count);
}

std::optional<ThreatEvent> decoy_touched_rule(const std::filesystem::path& path, ChangeKind kind) {
    if (kind != ChangeKind::Modify && kind != ChangeKind::Remove) return std::nullopt;
    const auto name = final_component(path);
    if (!name || platform::path_text(*name) != DECOY_FILE_NAME) return std::nullopt;
    return new_threat_event(
        ThreatType::HoneypotTriggered, Severity::Critical, platform::path_text(path), std::nullopt,
        std::nullopt, ActionTaken::Alerted,
        "🚨 HONEYPOT ACTIVADO: Un proceso ha intentado modificar un archivo señuelo. Ransomware "
        "detectado.");
}

std::optional<ThreatEvent> check_decoys(AppState& state) {
    for (const auto& folder : state.config.honeypot_paths) {
        const auto p = decoy_path(folder);
        if (!platform::path_exists(p)) continue;
        const std::string key = platform::path_text(p);
        const auto stored = state.honeypot_hashes.find(key);
        if (stored == state.honeypot_hashes.end()) continue;
        const auto hash = platform::file_sha256_hex(p);
        if (!hash || *hash == stored->second) continue;
        ThreatEvent threat = new_threat_event(
            ThreatType::HoneypotTriggered, Severity::Critical, key, std::nullopt, std::nullopt,
            ActionTaken::Alerted,
            "🚨 HONEYPOT MANIPULADO: Archivo señuelo modificado por proceso externo");
        record_threat(state, threat);
        return threat;
    }
    return std::nullopt;
}

}  // namespace brenix
