#include "engine/decoys.h"

#include "base/log.h"
#include "engine/file_rules.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/text.h"

namespace brenix {

std::filesystem::path decoy_path(const std::string& folder) {
    return platform::path_from_text(folder) / std::string(DECOY_FILE_NAME);
}

namespace {

// An existing decoy larger than this is no decoy of ours: it is not read,
// fingerprinted or counted.
constexpr std::size_t kMaxDecoyBytes = 1u << 20;

void warn_once(AppState& state, const std::filesystem::path& decoy, const std::string& why) {
    if (state.decoys_warned.insert(platform::path_text(decoy)).second) {
        log().warn("Señuelo no desplegado: {} ({})", platform::path_text(decoy), why);
    }
}

std::string_view problem_text(platform::ReadProblem problem) {
    switch (problem) {
        case platform::ReadProblem::NotRegularFile:
            return "no es un archivo normal";
        case platform::ReadProblem::Denied:
            return "permiso denegado";
        case platform::ReadProblem::Gone:
            return "ya no existe";
        case platform::ReadProblem::Held:
            return "retenido por otro proceso";
        case platform::ReadProblem::Other:
            break;
    }
    return "no se pudo leer";
}

}  // namespace

void deploy_decoys(AppState& state) {
    std::uint32_t count = 0;
    const std::vector<std::string> folders = state.config.honeypot_paths;
    const std::filesystem::path name{std::string(DECOY_FILE_NAME)};
    for (const auto& folder_text : folders) {
        const auto folder = platform::path_from_text(folder_text);
        const auto p = folder / name;
        const std::string_view bytes(reinterpret_cast<const char*>(DECOY_CONTENT.data()),
                                     DECOY_CONTENT.size());
        // Made only where nothing is, links included: a decoy path planted as
        // a link never leads the write to a file elsewhere. A write that fails
        // (a full disk) leaves no decoy cut short to pass for a good one.
        if (!platform::create_new_file_in(folder, name, bytes)) continue;
        // Whatever an existing decoy holds becomes its reference; what cannot
        // be one is left alone and keeps no reference from an earlier start.
        const std::string key = platform::path_text(p);
        state.honeypot_hashes.erase(key);
        const auto existing = platform::read_small_file_in(folder, name, kMaxDecoyBytes);
        if (!existing) {
            if (existing.failure().problem != platform::ReadProblem::Gone) {
                warn_once(state, p,
                          std::string(problem_text(existing.failure().problem)) + ": " +
                              existing.failure().detail);
            }
            continue;
        }
        if (existing->too_large) {
            warn_once(state, p, "demasiado grande para ser un señuelo");
            continue;
        }
        auto hash = platform::sha256_hex(existing->bytes);
        if (!hash) continue;
        state.honeypot_hashes[key] = DecoyFingerprint{std::move(*hash), existing->bytes.size()};
        state.decoys_warned.erase(key);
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
    const std::filesystem::path name{std::string(DECOY_FILE_NAME)};
    for (const auto& folder_text : state.config.honeypot_paths) {
        const auto folder = platform::path_from_text(folder_text);
        const std::string key = platform::path_text(folder / name);
        const auto stored = state.honeypot_hashes.find(key);
        if (stored == state.honeypot_hashes.end()) continue;
        const DecoyFingerprint& print = stored->second;
        // A size other than the recorded one is an alteration that needs no
        // read; the read never goes past that size plus one byte.
        const auto now =
            platform::read_small_file_in(folder, name, static_cast<std::size_t>(print.size));
        bool altered = false;
        if (!now) {
            // A decoy that was deleted is caught by the change rule; one
            // replaced by a link or a FIFO is no longer the decoy.
            altered = now.failure().problem == platform::ReadProblem::NotRegularFile;
        } else {
            altered = now->too_large || now->bytes.size() != print.size;
            if (!altered) {
                const auto hash = platform::sha256_hex(now->bytes);
                altered = hash && *hash != print.sha256;
            }
        }
        if (!altered) continue;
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
