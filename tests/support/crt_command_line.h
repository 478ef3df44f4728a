// An independent splitter of Windows command lines by the C runtime's rules,
// for checking the quoting that builds them.
#pragma once

#include <string>
#include <vector>

namespace brenix::testing {

// The UCRT's split: the program name ends at the next quote when it starts
// with one, otherwise at white space, with no escapes. Later arguments: 2n
// backslashes before a quote give n backslashes and the quote toggles
// quoting; 2n+1 give n and a literal quote; "" inside quotes is a literal
// quote; other backslashes are literal. White space is space and tab.
std::vector<std::string> crt_split(const std::string& line);

}  // namespace brenix::testing
