#include "recovery/writer_pacing.h"

#include <algorithm>
#include <utility>

#include "base/writers.h"

namespace brenix::recovery {
namespace {

// Processes whose families are kept while files wait, and decoy writers
// followed, at most: past that the table starts again.
constexpr std::size_t kMaxFamilies = 4096;
constexpr std::size_t kMaxDecoyWriters = 64;

}  // namespace

WriterPacing::WriterPacing(std::chrono::milliseconds judge_wait, FamilyOf family_of)
    : judge_wait_(judge_wait), ask_family_(std::move(family_of)) {}

std::string WriterPacing::pool_key(std::uint32_t pid, const ProcessFamily& family) {
    return brenix::pool_key(pid, family.parent, family.exe);
}

std::chrono::milliseconds WriterPacing::step() const {
    return std::max(std::chrono::milliseconds(1), judge_wait_ / 10);
}

const ProcessFamily& WriterPacing::family_of(std::uint32_t pid) {
    auto [it, fresh] = families_.try_emplace(pid);
    if (fresh) {
        if (families_.size() > kMaxFamilies) {
            families_.clear();
            it = families_.try_emplace(pid).first;
        }
        it->second = ask_family_(pid);
    }
    return it->second;
}

void WriterPacing::unjudged(const PacedFile& file, std::uint32_t pid, ProcessFamily family,
                            PacingClock::time_point now) {
    stepping_.erase(pool_key(pid, family));
    unjudged_.push_back({file, pid, now, std::move(family)});
}

bool WriterPacing::judged(const PacedFile& file) {
    const auto gone = std::erase_if(unjudged_, [&](const Unjudged& u) { return u.file == file; });
    if (unjudged_.empty()) families_.clear();
    return gone != 0;
}

void WriterPacing::look_queued(std::uint32_t pid) {
    ++looking_[pid];
}

void WriterPacing::look_taken(std::uint32_t pid) {
    if (auto it = looking_.find(pid); it != looking_.end() && --it->second <= 0) looking_.erase(it);
}

void WriterPacing::looked(std::uint32_t pid) {
    std::erase_if(stepping_, [&](const auto& s) { return s.second.pid == pid; });
    if (last_toucher_.pid == pid) last_toucher_.looked = true;
}

void WriterPacing::decoy_touched(std::uint32_t pid, PacingClock::time_point now) {
    if (decoy_writers_.size() >= kMaxDecoyWriters) decoy_writers_.clear();
    decoy_writers_[pid] = now;
}

void WriterPacing::decoy_written(std::uint32_t pid) {
    decoy_writers_.erase(pid);
}

bool WriterPacing::writes_decoy(std::uint32_t pid) const {
    return decoy_writers_.count(pid) != 0;
}

// A file its writer did not come back for within twice the wait no longer
// holds anyone.
bool WriterPacing::awaits_judgement(std::uint32_t pid, PacingClock::time_point now) {
    const auto oldest = now - 2 * judge_wait_;
    std::erase_if(unjudged_, [&](const Unjudged& u) { return u.since < oldest; });
    std::erase_if(decoy_writers_, [&](const auto& d) { return d.second < oldest; });
    if (looking_.count(pid) != 0 || decoy_writers_.count(pid) != 0) return true;
    return std::any_of(unjudged_.begin(), unjudged_.end(),
                       [&](const Unjudged& u) { return waits_for(pid, u); }) ||
           waits_for_step(pid, now);
}

// Whether another process of `pid`'s pool was let go a moment ago and its
// next file is not in yet: `pid` then waits its turn as if it had been held
// already, else a worker that comes late (started last, or done with a slow
// file) writes alongside the one let go.
bool WriterPacing::waits_for_step(std::uint32_t pid, PacingClock::time_point now) {
    std::erase_if(stepping_, [&](const auto& s) { return now - s.second.since >= step(); });
    if (stepping_.empty()) return false;
    const auto it = stepping_.find(pool_key(pid, family_of(pid)));
    return it != stepping_.end() && it->second.pid != pid;
}

// Whether `pid` waits for the judgement of `u`: its own file, or one of a
// process of the same program started by the same parent (a worker of the
// same pool, or the next run of a program run once per file). Not the
// children of the first process: unrelated services of one program.
bool WriterPacing::waits_for(std::uint32_t pid, const Unjudged& u) {
    if (u.pid == pid) return true;
    if (u.family.parent <= 1) return false;
    const ProcessFamily& family = family_of(pid);
    return family.parent == u.family.parent && family.exe == u.family.exe;
}

// Workers of a pool that start at once would each turn a file before the
// rules saw any. The step ends at the look at what the one on it wrote, or a
// step's time later. Only the second of two processes in a moment pays for
// the questions: one process alone, or one at a time, asks nothing.
void WriterPacing::touched(std::uint32_t pid, bool has_file, PacingClock::time_point now,
                           const std::function<bool()>& writing) {
    const Toucher last = std::exchange(last_toucher_, Toucher{pid, now, false});
    if (last.pid == 0 || last.pid == pid || last.looked || !has_file || now - last.at >= step())
        return;
    const std::string pool = pool_key(pid, family_of(pid));
    if (stepping_.count(pool) != 0) return;
    const ProcessFamily last_family = family_of(last.pid);
    if (pool_key(last.pid, last_family) != pool || !writing()) return;
    stepping_[pool] = Step{last.at, last.pid};
}

PacedWait WriterPacing::park(std::uint32_t pid, PacingClock::time_point now) {
    return PacedWait{pid, now + judge_wait_, false};
}

bool WriterPacing::count(PacedWait& w, PacingClock::time_point now) {
    if (w.counted) return false;
    if (std::none_of(unjudged_.begin(), unjudged_.end(),
                     [&](const Unjudged& u) { return waits_for(w.pid, u); }) &&
        !waits_for_step(w.pid, now))
        return false;
    w.counted = true;
    return true;
}

bool WriterPacing::Pass::release(PacedWait& w) {
    const bool waiting = pacing_.awaits_judgement(w.pid, now_);
    if (pacing_.count(w, now_)) ++counted_;
    if (waiting && now_ < w.until) return false;
    if (waiting) {
        // Only a wait for a judgement times out; one for the look alone was
        // not counted as a wait.
        if (w.counted) ++timeouts_;
        std::erase_if(pacing_.unjudged_,
                      [&](const Unjudged& u) { return pacing_.waits_for(w.pid, u); });
    } else if (w.counted) {
        // The accesses of a pool (or of a process's threads) that waited for
        // judgements go one at a time, oldest first: the next once the last
        // one's next file was judged, or a step later if it wrote none. Let
        // go together, each would damage one more file before the rules
        // could see any.
        std::string pool = pool_key(w.pid, pacing_.family_of(w.pid));
        if (stepped_.count(pool) != 0) return false;
        pacing_.stepping_[pool] = Step{now_, w.pid};
        stepped_.insert(std::move(pool));
    }
    return true;
}

std::optional<PacingClock::time_point> WriterPacing::next_step_end() const {
    std::optional<PacingClock::time_point> first;
    for (const auto& [pool, s] : stepping_)
        if (!first || s.since + step() < *first) first = s.since + step();
    return first;
}

}  // namespace brenix::recovery
