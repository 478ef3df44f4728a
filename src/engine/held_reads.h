// Changes whose files another process kept the rules from reading (a write
// lease: the read would have broken it), kept for another look; and how many
// of its own files each writer kept from the rules so.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/change.h"

namespace brenix {

// Engine thread only.
class HeldReads {
  public:
    using Clock = std::chrono::steady_clock;

    // Looked at again this often: a lease holder told of the read lets go
    // at once or is made to at the kernel's lease-break time (45 s).
    static constexpr auto kRetry = std::chrono::milliseconds(250);
    static constexpr auto kGiveUp = std::chrono::seconds(50);
    static constexpr std::size_t kMaxHeld = 256;
    // A writer that kept this many of its new files from the rules within
    // the window hides what it writes.
    static constexpr std::size_t kBlockedFiles = 3;
    static constexpr auto kBlockedWindow = std::chrono::seconds(10);

    struct Held {
        ChangeRecord record;
        Clock::time_point first;
        Clock::time_point next;
    };

    // Keeps the change for another look; false once it waited kGiveUp since
    // `first` or too many wait (then it is judged as it is).
    bool hold(const ChangeRecord& record, Clock::time_point first, Clock::time_point now);
    // Takes out the changes due for another look, oldest first.
    std::vector<Held> due(Clock::time_point now);
    // When the next look is due.
    std::optional<Clock::time_point> next() const;

    // `writer` kept its file `path` from the rules: the number of its files
    // kept so within the window, this one included.
    std::size_t blocked_by(std::uint32_t writer, const std::string& path, Clock::time_point now);

  private:
    std::vector<Held> held_;
    std::map<std::uint32_t, std::map<std::string, Clock::time_point>> blocked_;
};

}  // namespace brenix
