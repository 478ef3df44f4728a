// Fuzz target: the ransomware extension rule on paths of arbitrary bytes. It
// must not fail, must find the same extension as a plain reference reading of
// the final name, fire exactly when that extension is listed, and describe
// the threat in valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "engine/file_rules.h"
#include "fuzz_support.h"
#include "platform/text.h"

namespace {

// The final name: the last component that is neither empty nor "."; none
// when that is "..".
std::optional<std::string> reference_final_name(std::string_view path) {
    std::optional<std::string> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") last = std::string(part);
        start = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

// The text after the last dot, unless that dot is the first character.
std::optional<std::string> reference_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path path(bytes);

    const auto name = reference_final_name(bytes);
    const auto component = brenix::final_component(path);
    FUZZ_CHECK(name.has_value() == component.has_value(), bytes);
    if (name) FUZZ_CHECK(component->native() == *name, bytes);

    const auto ext = name ? reference_extension(*name) : std::nullopt;
    if (name) FUZZ_CHECK(brenix::name_extension(*name) == ext, *name);

    std::string dotted;
    bool listed = false;
    if (ext) {
        dotted = "." + brenix::platform::to_lower_unicode(*ext);
        for (const auto entry : brenix::RANSOMWARE_EXTENSIONS)
            listed = listed || ascii_case_equal(dotted, entry);
    }

    const auto threat = brenix::ransomware_extension_rule(path);
    FUZZ_CHECK(threat.has_value() == listed, bytes);
    if (!threat) return 0;
    FUZZ_CHECK(threat->threat_type == brenix::ThreatType::RansomwareExtension, bytes);
    FUZZ_CHECK(threat->severity == brenix::Severity::Critical, bytes);
    FUZZ_CHECK(threat->action_taken == brenix::ActionTaken::Alerted, bytes);
    FUZZ_CHECK(threat->file_path == brenix::json_text::repair_utf8(bytes), threat->file_path);
    FUZZ_CHECK(threat->description == "\xF0\x9F\x9A\xA8 EXTENSI\xC3\x93N RANSOMWARE detectada: " +
                                          dotted + " \xE2\x86\x92 archivo cifrado por ransomware",
               threat->description);
    FUZZ_CHECK(brenix::json_text::is_valid_utf8(threat->description), threat->description);
    return 0;
}
