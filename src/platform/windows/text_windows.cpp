// Path text and Unicode lower case on Windows. File names are UTF-16; their
// text form is UTF-8 with unpaired surrogates shown as U+FFFD.
#include "platform/text.h"
#include "platform/windows/win32.h"

namespace brenix::platform {
namespace {

// Linguistic casing is Unicode's simple mapping, letter for letter (the
// default, file-system casing leaves letters such as the Kelvin sign alone).
// The only letter whose full lower case differs from its simple one is U+0130
// (capital I with dot above): "i" followed by U+0307 rather than a plain "i".
constexpr wchar_t kCapitalIWithDot = 0x0130;
constexpr std::wstring_view kSmallIWithDot = L"i\u0307";

bool lower_into(std::wstring& out, std::wstring_view segment) {
    if (segment.empty()) return true;
    const int n = static_cast<int>(segment.size());
    std::wstring mapped(segment.size(), L'\0');
    const int written =
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING,
                        segment.data(), n, mapped.data(), n, nullptr, nullptr, 0);
    if (written <= 0) return false;
    mapped.resize(static_cast<std::size_t>(written));
    out += mapped;
    return true;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    return win32::narrow(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(win32::widen(text));
}

std::string to_lower_unicode(std::string_view text) {
    const std::wstring wide = win32::widen(text);
    std::wstring out;
    out.reserve(wide.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = wide.find(kCapitalIWithDot, start);
        const std::wstring_view segment =
            std::wstring_view(wide).substr(start, at == std::wstring::npos ? at : at - start);
        // Should the system refuse, the text keeps its letters as they are.
        if (!lower_into(out, segment)) out += segment;
        if (at == std::wstring::npos) break;
        out += kSmallIWithDot;
        start = at + 1;
    }
    return win32::narrow(out);
}

}  // namespace brenix::platform
