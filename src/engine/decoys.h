// Decoy files: documents no person has a reason to touch, placed in chosen
// folders and fingerprinted, so that touching one gives ransomware away.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/change.h"
#include "model/app_state.h"
#include "model/threat.h"

namespace brenix {

inline constexpr std::string_view DECOY_FILE_NAME = "!brenix_protected.docx";

// The start of a ZIP local file header followed by three marker texts.
inline constexpr std::array<unsigned char, 108> DECOY_CONTENT = [] {
    std::array<unsigned char, 108> b{};
    constexpr unsigned char kHeader[] = {0x50, 0x4B, 0x03, 0x04, 0x14,
                                         0x00, 0x00, 0x00, 0x08, 0x00};
    constexpr std::string_view kTitle = "BrenixSecurity Protected Document";
    constexpr std::string_view kNotice = "Do not modify - Sistema de proteccion activo";
    constexpr std::string_view kMarker = "BRENIX_HONEYPOT_V1";
    std::size_t i = 0;
    for (const auto c : kHeader)
        b[i++] = c;
    for (const char c : kTitle)
        b[i++] = static_cast<unsigned char>(c);
    b[i++] = 0;
    for (const char c : kNotice)
        b[i++] = static_cast<unsigned char>(c);
    b[i++] = 0;
    for (const char c : kMarker)
        b[i++] = static_cast<unsigned char>(c);
    b[i++] = 0;
    return b;
}();

std::filesystem::path decoy_path(const std::string& folder);

// Places a decoy in every decoy folder that has none (an existing one is kept
// as it is), fingerprints each, sets `honeypots_active` and logs the count.
// Call with the state lock held.
void deploy_decoys(AppState& state);

// Fires when a file with the decoy's name is changed, renamed or deleted.
std::optional<ThreatEvent> decoy_touched_rule(const std::filesystem::path& path, ChangeKind kind);

// Compares each decoy with its fingerprint; records the first altered one
// with record_threat and returns it so that the caller, after releasing the
// lock, can emit it. Call with the state lock held.
std::optional<ThreatEvent> check_decoys(AppState& state);

}  // namespace brenix
