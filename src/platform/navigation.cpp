#include "platform/navigation.h"

namespace brenix {
namespace {

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

NavigationDecision decide_navigation(std::string_view uri, bool user_clicked_link) {
    if (uri.substr(0, kAppOrigin.size()) == kAppOrigin) return NavigationDecision::Allow;
    // Only plain web addresses leave for the browser: other schemes could
    // open local files or start other programs.
    if (user_clicked_link &&
        (starts_with_no_case(uri, "https://") || starts_with_no_case(uri, "http://"))) {
        return NavigationDecision::OpenInBrowser;
    }
    return NavigationDecision::Refuse;
}

}  // namespace brenix
