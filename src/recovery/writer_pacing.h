// Keeping fast writers in step with the rules. A file a process wrote that
// looks scrambled is not judged yet; until it is, that process's next held
// access waits (half a second at most), so that the first files of an attack
// are judged, and the attacker stopped, before it reaches many more. The
// workers of a pool (processes of one program started by one parent) go at
// that pace as one writer does, one at a time.
//
// No clock and no process table here: the caller passes the time of each
// event and a way to learn a process's parent and program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace brenix::recovery {

using PacingClock = std::chrono::steady_clock;

// A process's parent and program (0 and empty when it had ended).
struct ProcessFamily {
    std::uint32_t parent = 0;
    std::string exe;
    bool operator==(const ProcessFamily&) const = default;
};

// A file by its device and inode.
struct PacedFile {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const PacedFile&) const = default;
};

// A held access whose process waits for the judgement of its last file.
struct PacedWait {
    std::uint32_t pid = 0;
    PacingClock::time_point until;
    // Whether it waited for a judgement (not only for the look at its
    // writer's file), and was counted so.
    bool counted = false;
};

class WriterPacing {
  public:
    using FamilyOf = std::function<ProcessFamily(std::uint32_t pid)>;

    // `judge_wait` is the longest a held access waits for a judgement;
    // `family_of` is asked at most once per process while files wait.
    WriterPacing(std::chrono::milliseconds judge_wait, FamilyOf family_of);

    // The pool whose held accesses go one at a time (see base/writers.h).
    static std::string pool_key(std::uint32_t pid, const ProcessFamily& family);

    // A file `pid` wrote looked scrambled (or was a decoy) and was not
    // judged since: its pool's next access waits for its judgement.
    void unjudged(const PacedFile& file, std::uint32_t pid, ProcessFamily family,
                  PacingClock::time_point now);
    // The rules judged `file`; whether a wait for it ended.
    bool judged(const PacedFile& file);
    // A look at a file `pid` wrote was queued, or taken: a process waits
    // while a look at its file is queued.
    void look_queued(std::uint32_t pid);
    void look_taken(std::uint32_t pid);
    // What `pid` wrote was looked at: its step ends.
    void looked(std::uint32_t pid);

    // `pid` came to a decoy to write it: it waits until its decoy was
    // looked at, or twice the wait.
    void decoy_touched(std::uint32_t pid, PacingClock::time_point now);
    void decoy_written(std::uint32_t pid);
    bool writes_decoy(std::uint32_t pid) const;

    // Whether `pid` must wait: a file of its own or of its pool waits for
    // its judgement, a look at its file is queued, it writes a decoy, or
    // another of its pool is on its step.
    bool awaits_judgement(std::uint32_t pid, PacingClock::time_point now);

    // A held access of `pid` to a file (`has_file` false for one without a
    // file yet). When it comes a moment after another process of its pool
    // came to one, and nothing that one wrote was looked at since, that one
    // is on its step and this one waits its turn; `writing` says whether
    // `pid` holds the file open for writing, and is asked only then.
    void touched(std::uint32_t pid, bool has_file, PacingClock::time_point now,
                 const std::function<bool()>& writing);

    // A held access parked to wait; counted already when it waits for a
    // judgement (see count()).
    PacedWait park(std::uint32_t pid, PacingClock::time_point now);
    // Counts `w` once its writer turned out to wait for a judgement;
    // whether it was counted now.
    bool count(PacedWait& w, PacingClock::time_point now);

    // One pass over the parked accesses: whether `w` goes, waits, or waited
    // too long (its writer's files are then no longer waited for). Of a
    // pool whose accesses waited for judgements one goes each pass, oldest
    // first, and takes its step.
    class Pass {
      public:
        // Whether `w` goes now.
        bool release(PacedWait& w);
        // Accesses this pass counted as waiting for a judgement, and counted
        // ones that waited too long.
        std::uint64_t waits_counted() const { return counted_; }
        std::uint64_t timeouts() const { return timeouts_; }

      private:
        friend class WriterPacing;
        Pass(WriterPacing& pacing, PacingClock::time_point now) : pacing_(pacing), now_(now) {}
        WriterPacing& pacing_;
        PacingClock::time_point now_;
        // Pools one of whose accesses goes in this pass.
        std::set<std::string> stepped_;
        std::uint64_t counted_ = 0;
        std::uint64_t timeouts_ = 0;
    };
    Pass pass(PacingClock::time_point now) { return Pass(*this, now); }

    // When the first step ends, if any is taken.
    std::optional<PacingClock::time_point> next_step_end() const;
    // How long a pool's next held access waits for the one let go before it
    // to write a file that needs judging: a tenth of the longest wait.
    std::chrono::milliseconds step() const;

  private:
    struct Unjudged {
        PacedFile file;
        std::uint32_t pid = 0;
        PacingClock::time_point since;
        ProcessFamily family;
    };
    struct Step {
        PacingClock::time_point since;
        std::uint32_t pid = 0;
    };
    // The process whose access was held last, when, and whether a file it
    // wrote was looked at since.
    struct Toucher {
        std::uint32_t pid = 0;
        PacingClock::time_point at;
        bool looked = false;
    };

    const ProcessFamily& family_of(std::uint32_t pid);
    bool waits_for(std::uint32_t pid, const Unjudged& u);
    bool waits_for_step(std::uint32_t pid, PacingClock::time_point now);

    std::chrono::milliseconds judge_wait_;
    FamilyOf ask_family_;
    std::vector<Unjudged> unjudged_;
    // Families asked while files wait for their judgement; forgotten when
    // none does.
    std::unordered_map<std::uint32_t, ProcessFamily> families_;
    // Pools one of whose held accesses went a moment ago: when, and whose.
    std::map<std::string, Step> stepping_;
    Toucher last_toucher_;
    std::unordered_map<std::uint32_t, int> looking_;
    std::unordered_map<std::uint32_t, PacingClock::time_point> decoy_writers_;
};

}  // namespace brenix::recovery
