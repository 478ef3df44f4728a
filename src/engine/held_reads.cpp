#include "engine/held_reads.h"

#include <algorithm>
#include <iterator>

namespace brenix {

bool HeldReads::hold(const ChangeRecord& record, Clock::time_point first, Clock::time_point now) {
    if (now - first >= kGiveUp || held_.size() >= kMaxHeld) return false;
    held_.push_back({record, first, now + kRetry});
    return true;
}

std::vector<HeldReads::Held> HeldReads::due(Clock::time_point now) {
    // Those not due stay in front; the rest are moved out.
    const auto first_due = std::stable_partition(held_.begin(), held_.end(),
                                                 [&](const Held& h) { return h.next > now; });
    std::vector<Held> out(std::make_move_iterator(first_due), std::make_move_iterator(held_.end()));
    held_.erase(first_due, held_.end());
    std::sort(out.begin(), out.end(),
              [](const Held& a, const Held& b) { return a.first < b.first; });
    return out;
}

std::optional<HeldReads::Clock::time_point> HeldReads::next() const {
    if (held_.empty()) return std::nullopt;
    return std::min_element(held_.begin(), held_.end(),
                            [](const Held& a, const Held& b) { return a.next < b.next; })
        ->next;
}

std::size_t HeldReads::blocked_by(std::uint32_t writer, const std::string& path,
                                  Clock::time_point now) {
    for (auto it = blocked_.begin(); it != blocked_.end();) {
        std::erase_if(it->second,
                      [&](const auto& file) { return now - file.second >= kBlockedWindow; });
        it = it->second.empty() ? blocked_.erase(it) : std::next(it);
    }
    // Bounded as the held changes are: a writer past the count is known.
    if (blocked_.size() >= kMaxHeld && blocked_.count(writer) == 0) blocked_.clear();
    auto& files = blocked_[writer];
    if (files.size() < kMaxHeld) files.try_emplace(path, now);
    return files.size();
}

}  // namespace brenix
