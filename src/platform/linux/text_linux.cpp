#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/json_text.h"
#include "platform/text.h"

namespace brenix::platform {

// On Linux a file name is any bytes; the text form repairs what is not UTF-8.
std::string path_text(const std::filesystem::path& path) {
    return json_text::repair_utf8(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string to_lower_unicode(std::string_view text) {
    const std::string repaired = json_text::repair_utf8(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace brenix::platform
