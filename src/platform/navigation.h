// Which addresses the window's page may go to. The page is the embedded front
// end and nothing else; a link to the web goes to the user's browser.
#pragma once

#include <string_view>

namespace brenix {

// The custom scheme the embedded front end is served from, and its origin.
inline constexpr std::string_view kAppScheme = "brenix";
inline constexpr std::string_view kAppOrigin = "brenix://app/";

enum class NavigationDecision {
    Allow,          // a page of the embedded front end
    OpenInBrowser,  // a web link the user clicked: the user's browser opens it
    Refuse,         // anything else: the page stays where it is
};

// `user_clicked_link`: the navigation comes from the user clicking a link
// (in place or into a new window), not from script.
NavigationDecision decide_navigation(std::string_view uri, bool user_clicked_link);

}  // namespace brenix
