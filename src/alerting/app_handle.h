// The running application as the back end sees it: the way events reach the
// front end. The console prints them; the window hands them to its page.
#pragma once

#include <string>
#include <string_view>

namespace brenix {

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Delivers a named event with its JSON payload. Callable from any thread;
    // does not wait for the receiver. Failures are the receiver's business.
    virtual void emit(std::string_view event, const std::string& payload_json) = 0;
};

}  // namespace brenix
