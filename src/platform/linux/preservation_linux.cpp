// Preservation with fanotify.
//
// Fanotify groups share the folder marks (one inode mark per folder, with
// FAN_EVENT_ON_CHILD, as the inotify watcher marks folders; never a mount or
// filesystem mark, which would hold every read on the machine):
//  - a permission group: pre-content events (FAN_PRE_ACCESS) where the kernel
//    and the filesystem have them, otherwise FAN_OPEN_PERM. The first access
//    to a file's content waits until the file is kept in the vault; then an
//    ignore mark on the file lets its later accesses through with no event.
//    With pre-content events, a second permission group holds the first open
//    of a file with content the same way (FAN_OPEN_PERM): an open with O_TRUNC
//    empties the file before any pre-content event, and a file kept at its
//    open raises none at its first read.
//  - a notification group reporting folder and name (FAN_REPORT_DFID_NAME):
//    who created, renamed, wrote and deleted which name, for the restore.
//
// A file no one has open for writing is copied after its first access goes
// on, under a read lease: the kernel refuses the lease while there is a
// writer and holds any writer's open until the lease is given back, so the
// file may be silenced before its copy is taken, and only a writer waits for
// the copy. A file someone has open for writing is copied before the access
// goes on.
//
// Three rules keep the machine usable whatever happens here: the kernel lets
// every held access go when the permission group's descriptor closes (this
// process exiting included); a held access older than kPreserveStallSeconds
// is let go by a watchdog thread and counted (the preserving thread may be
// stuck on a slow disk), which then lets every access go until it is back; and a full vault or a
// failed copy lets the access go unpreserved and counts it.
//
// The same thread keeps a fast writer in step with the rules: a file a
// process wrote and closed that looks scrambled holds that process's next
// access (after its file is kept) until the rules have judged the file, or
// half a second at most, so that the first files of an attack are judged, and
// the attacker stopped, before it reaches many more.
//
// Longer than most files here, and kept whole: what remains in it is the
// state of one held access on its way (queued, in flight, parked, silenced,
// looked at) that the reading thread, the stall guard and the looker share
// under one lock. What has state of its own lives beside it: the vaults in
// vault_store, the marks in folder_marks, the copying thread in
// leased_copier, the names in name_journal; the rules (pacing, vault
// policy, restore plan) in recovery/.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "platform/linux/beneath.h"
#include "platform/linux/fanotify_events.h"
#include "platform/linux/file_samples.h"
#include "platform/linux/folder_marks.h"
#include "platform/linux/leased_copier.h"
#include "platform/linux/name_journal.h"
#include "platform/linux/pending_open.h"
#include "platform/linux/process_pin.h"
#include "platform/linux/read_lease.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/vault_index.h"
#include "platform/linux/vault_store.h"
#include "platform/preservation.h"
#include "platform/processes.h"
#include "recovery/restore_plan.h"
#include "recovery/vault_policy.h"
#include "recovery/writer_pacing.h"

namespace brenix::platform {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Values from the kernel's uapi header; older system headers lack them.
constexpr unsigned kFanMarkEvictable = 0x00000200;
constexpr unsigned kFanMarkIgnore = 0x00000400;
constexpr unsigned kFanMarkIgnoreSurv = kFanMarkIgnore | FAN_MARK_IGNORED_SURV_MODIFY;
// Left in a silenced file's ignore mask when its silence ends: an event this
// group never asks for, so that ending the silence changes the file's mark
// rather than destroying it, which costs the kernel about three times as
// much. The mark goes when the inode leaves the cache all the same.
constexpr unsigned kSilenceResidue = FAN_CLOSE_NOWRITE;

constexpr auto kExpireEvery = std::chrono::minutes(30);
// Empty files silenced until their writer closes them, at most.
constexpr std::size_t kMaxEmptySilenced = 100000;
constexpr std::size_t kMaxJudgedKept = 4096;
// Writers of scrambled files kept pinned, at most.
constexpr std::size_t kMaxSuspectPins = 64;
// First-touch descriptors kept open for the look at a writer's close, at most.
constexpr std::size_t kMaxOpenFds = 256;
// The preserving thread's longest wait for an event: a spell this quiet
// ends what it learnt about processes.
constexpr int kQuietMs = 200;
constexpr const char* kWentOn = "el acceso siguió antes de la copia";

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

std::string link_target(const std::string& link) {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string fd_path(int fd) {
    // Through this process's descriptor folder, opened once: a walk from
    // the root for each file costs more than the rest of its name.
    static const int fds = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return link_target("/proc/self/fd/" + std::to_string(fd));
    char buf[4096];
    const ssize_t n = ::readlinkat(fds, std::to_string(fd).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The name `fd`'s file had: the kernel marks a removed file's name.
std::string deleted_or_not(std::string path, int fd) {
    constexpr std::string_view kDeleted = " (deleted)";
    struct stat st {};
    if (path.ends_with(kDeleted) && ::fstat(fd, &st) == 0 && st.st_nlink == 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

using recovery::is_below;

// Whether the process holds the file (dev, ino) open for writing.
bool opened_for_writing(std::uint32_t pid, dev_t dev, ino_t ino) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(base + "/fd", ec)) {
        struct stat st {};
        if (::stat(fd.path().c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
        std::ifstream info(base + "/fdinfo/" + fd.path().filename().string());
        std::string key;
        while (info >> key) {
            if (key != "flags:") continue;
            std::string value;
            info >> value;
            const unsigned long flags = std::strtoul(value.c_str(), nullptr, 8);
            if ((flags & O_ACCMODE) != O_RDONLY) return true;
            break;
        }
    }
    return false;
}

// A held access waiting for its answer.
struct Held {
    int fd = -1;
    std::uint32_t pid = 0;
    SteadyClock::time_point since;
    bool answered = false;
    // The file's device and inode, once preserve() looked.
    dev_t dev = 0;
    ino_t ino = 0;
    // Copied after the answer under a read lease; the lease given back by
    // the stall guard (the copy may then hold a writer's changes).
    bool leased = false;
    bool lease_dropped = false;
    // The group whose event this is, when not the permission group's.
    int group = -1;
};

// A small file's content taken at its first touch, written into its
// vault's pack once the access is let go; under a read lease, only read then.
struct TakenCopy {
    bool pending = false;
    bool leased = false;
    // An empty file's first touch: nothing to keep, nor silenced yet.
    bool loud = false;
    std::vector<char> bytes;
    Vault* vault = nullptr;
    FileKey key{};
    // The file as it was then, and by whom; its name when already read.
    struct stat st {};
    std::int64_t at_ns = 0;
    std::uint32_t pid = 0;
    std::string path;
};

// A held access whose process waits for the judgement of its last file.
struct Parked {
    Held held;
    recovery::PacedWait wait;
    // Whether its file was kept and silenced (its descriptor is then kept
    // for the look at its close).
    bool silenced = false;
};

recovery::PacedFile paced(const FileKey& key) {
    return {key.dev, key.ino};
}

recovery::ProcessFamily family_of(std::uint32_t pid) {
    const auto facts = process_facts(pid);
    if (!facts) return {};
    return {facts->parent, facts->exe_path};
}

// A written file to ask about before its silence ends.
struct Closed {
    std::string path;
    FileKey key;
    std::int64_t mtime_ns = 0;
    std::uint32_t pid = 0;
    // The descriptor of its first touch, when still open.
    int fd = -1;
};

class FanotifyPreserver final : public Preserver {
  public:
    FanotifyPreserver(PreservationSettings settings, UniqueFd perm, UniqueFd opens, UniqueFd note,
                      UniqueFd wake, bool pre_content)
        : settings_(std::move(settings)),
          perm_(std::move(perm)),
          opens_(std::move(opens)),
          note_(std::move(note)),
          wake_(std::move(wake)),
          mode_(pre_content ? PreservationMode::PreContent : PreservationMode::OpenPerm),
          pacing_(std::chrono::milliseconds(settings_.judge_wait_ms), family_of),
          vaults_(settings_.vault_cap, settings_.name_history_per_user),
          marks_({perm_.get(), opens_.get(), note_.get()}, mode_, mutex_, vaults_,
                 settings_.folders_per_user, std::chrono::milliseconds(settings_.judge_wait_ms)),
          copier_(
              mutex_, [this](LeasedCopy& c, bool& cloned) { return copy_leased(c, cloned); },
              [this](LeasedCopy& c, bool copied, bool cloned) { copied_leased(c, copied, cloned); },
              [this](LeasedCopy&) { stored(); }) {
        test_copy_hang_ms_ = settings_.test_faults.copy_hang_ms;
        for (const auto& folder : settings_.vault_folders) {
            if (Status s = vaults_.open_at(folder); !s) {
                log().error("{}", s.error());
                // Its filesystem gets no vault elsewhere: files are kept where
                // the settings say, or recovery is said to be unavailable.
                vaults_.refuse(folder, s.error());
            }
        }
        reader_ = std::thread([this] { read_loop(); });
        watchdog_ = std::thread([this] { watchdog_loop(); });
        flusher_ = std::thread([this] { flush_loop(); });
        looker_ = std::thread([this] { look_loop(); });
        copier_.start();
        marks_.start();
    }

    ~FanotifyPreserver() override {
        marks_.stop();
        // The looker first: the reader lets its reads through until it is done.
        {
            std::lock_guard lock(mutex_);
            look_stop_ = true;
            look_cv_.notify_all();
        }
        if (looker_.joinable()) looker_.join();
        // The copier: the copy it makes is finished, those waiting dropped.
        copier_.stop();
        stop_ = true;
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        {
            std::lock_guard lock(watchdog_mutex_);
            watchdog_cv_.notify_all();
        }
        if (watchdog_.joinable()) watchdog_.join();
        if (reader_.joinable()) reader_.join();
        if (flusher_.joinable()) flusher_.join();
        flush();
        std::lock_guard lock(mutex_);
        for (auto& h : queue_) {
            answer(h);
            ::close(h.fd);
        }
        queue_.clear();
        for (auto& p : parked_) {
            answer(p.held);
            ::close(p.held.fd);
        }
        parked_.clear();
        close_open_fds();
    }

    Status watch(const fs::path& root) override {
        struct stat st {};
        if (::lstat(root.c_str(), &st) != 0)
            return Failure{root.string() + ": " + errno_text(errno)};
        if (!S_ISDIR(st.st_mode)) return Failure{root.string() + ": no es una carpeta"};
        std::lock_guard lock(mutex_);
        if (auto vault = vaults_.of(st.st_dev, root); !vault) return Failure{vault.error()};
        if (const auto inside = vaults_.vault_within(root))
            return Failure{"la bóveda " + inside->string() + " está dentro de " + root.string()};
        Status marked = marks_.mark_tree(root);
        if (marked) {
            fs::path normal = root.lexically_normal();
            if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
            roots_.push_back(normal);
        }
        return marked;
    }

    PreservationHealth health() override {
        PreservationHealth h;
        h.mode = mode_;
        h.held = held_;
        h.copied = copied_;
        h.cloned = cloned_;
        h.linked = linked_count_;
        h.large_write_opens = large_write_opens_;
        h.skipped_full = skipped_full_;
        h.failures = failures_;
        h.stalls = stalls_;
        h.rearmed = rearmed_;
        h.judge_waits = judge_waits_;
        h.judge_timeouts = judge_timeouts_;
        std::lock_guard lock(mutex_);
        h.vault_bytes = vaults_.bytes();
        h.folders_unmarked = marks_.unmarked();
        return h;
    }

    RestoreReport restore(const AttackScope& scope) override;
    void expire(std::int64_t now) override;

    void never_silence(const std::vector<fs::path>& files) override {
        std::unordered_set<FileKey, FileKeyHash> loud;
        for (const auto& f : files) {
            UniqueFd file(::open(f.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            loud.insert(FileKey{st.st_dev, st.st_ino});
            // Silenced already if read since: heard again from now on.
            unsilence(file);
        }
        std::lock_guard lock(mutex_);
        loud_ = std::move(loud);
    }

    void hold_writers_of(SuspectContent suspect) override {
        std::lock_guard lock(suspect_mutex_);
        suspect_ = std::move(suspect);
    }

    std::optional<ChangeWriter> writer_of(const fs::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        std::shared_ptr<const ProcessPin> pin;
        std::uint32_t pid = 0;
        {
            std::lock_guard lock(mutex_);
            const auto w = suspect_writers_.find(FileKey{st.st_dev, st.st_ino});
            if (w == suspect_writers_.end()) return std::nullopt;
            pid = w->second;
            const auto p = suspect_pins_.find(pid);
            if (p == suspect_pins_.end() || !alive(p->second.get())) return std::nullopt;
            pin = p->second;
        }
        // Its last closer, which need not be its writer (a descriptor can be
        // passed on): named only when it runs as the file's owner, so that
        // no one is stopped over another user's file.
        const auto facts = process_facts(pid);
        if (!facts || facts->uid != st.st_uid) return std::nullopt;
        return describe_writer(pid, std::move(pin));
    }

    void judged(const fs::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        const FileKey key{st.st_dev, st.st_ino};
        std::lock_guard lock(mutex_);
        if (judged_at_.size() >= kMaxJudgedKept) judged_at_.clear();
        judged_at_[key] = ns_of(st.st_mtim);
        if (pacing_.judged(paced(key)) && !parked_.empty()) {
            const std::uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
    }

  private:
    // --- the index ----------------------------------------------------------

    // Writes what waits for the index, one transaction per vault.
    void flush() {
        std::lock_guard flush_lock(flush_mutex_);
        {
            // A copy taken at an access already let go is written in a moment.
            std::unique_lock lock(mutex_);
            stored_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return storing_ == 0; });
        }
        std::vector<VaultStore::Pending> work;
        {
            std::lock_guard lock(mutex_);
            work = vaults_.take_pending();
        }
        for (auto& w : work) {
            if (Status s = w.vault->index->add_all(w.entries, w.names); !s)
                log().error("Índice de la bóveda: {}", s.error());
            names_changed(*w.vault);
        }
    }

    // The vault's count of its name history, once names came or went.
    void names_changed(Vault& v) {
        const std::uint64_t now = v.index->names_bytes();
        std::lock_guard lock(mutex_);
        v.names = now;
    }

    // Writes the index, keeps room in the vaults, and now and then lets
    // expired entries go: off the preserving thread, which keeps answering
    // meanwhile.
    void flush_loop() {
        auto last_expire = SteadyClock::now();
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            flush();
            trim();
            if (SteadyClock::now() - last_expire > kExpireEvery) {
                last_expire = SteadyClock::now();
                expire(now_ns());
            }
        }
    }

    // --- held accesses ----------------------------------------------------

    void answer(Held& h) {
        if (h.answered) return;
        fanotify_response r{};
        r.fd = h.fd;
        r.response = FAN_ALLOW;
        (void)!::write(h.group >= 0 ? h.group : perm_.get(), &r, sizeof r);
        h.answered = true;
    }

    void read_loop() {
        alignas(fanotify_event_metadata) char buf[64 * 1024];
        while (!stop_) {
            pollfd fds[4] = {{perm_.get(), POLLIN, 0},
                             {note_.get(), POLLIN, 0},
                             {wake_.get(), POLLIN, 0},
                             {opens_.get(), POLLIN, 0}};
            // A quiet spell (a full wait with nothing to do) ends what was
            // learnt about the running processes and the descriptors kept.
            const int wait_ms = poll_timeout_ms();
            if (::poll(fds, 4, wait_ms) == 0 && wait_ms == kQuietMs) {
                exe_of_.clear();
                journal_.forget_processes();
                std::lock_guard lock(mutex_);
                close_open_fds();
                empty_seen_.clear();
            }
            if (stop_) break;
            if ((fds[2].revents & POLLIN) != 0) {
                std::uint64_t n = 0;
                (void)!::read(wake_.get(), &n, sizeof n);
            }
            // Names first: a writer's close is queued before its next access,
            // and that access must know whether the closed file waits for
            // its judgement.
            if ((fds[1].revents & POLLIN) != 0) read_names(buf, sizeof buf);
            // Then the held ones a judgement lets go, before new accesses:
            // the one of a pool that goes takes its step first, and a worker
            // of that pool that comes meanwhile waits its turn behind it
            // (taken first, it found no step and went alongside).
            release_parked();
            if ((fds[3].revents & POLLIN) != 0) read_held(opens_.get(), buf, sizeof buf);
            if ((fds[0].revents & POLLIN) != 0) read_held(perm_.get(), buf, sizeof buf);
            release_parked();
            ungate();
        }
    }

    // Preserves on the thread that read the events: a hand-off to another
    // thread would cost more than the copy of a small file.
    void read_held(int group, char* buf, std::size_t size) {
        const ssize_t len = ::read(group, buf, size);
        if (len <= 0) return;
        {
            std::lock_guard lock(mutex_);
            auto* meta = reinterpret_cast<fanotify_event_metadata*>(buf);
            ssize_t left = len;
            for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
                if (meta->fd < 0) continue;
                Held h{meta->fd, static_cast<std::uint32_t>(meta->pid), SteadyClock::now(), false};
                if (group != perm_.get()) h.group = group;
                // This process's own reads (the rules, a restore) pass at once.
                if (h.pid == self_) {
                    answer(h);
                    ::close(h.fd);
                    continue;
                }
                if (group == opens_.get()) {
                    // The first open of a file with content is its first
                    // touch: an open with O_TRUNC empties the file before
                    // any pre-content event. A new, empty file is left to
                    // the pre-content events (see preserve()).
                    struct stat st {};
                    if (::fstat(h.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
                        answer(h);
                        ::close(h.fd);
                        continue;
                    }
                } else if (mode_ == PreservationMode::PreContent &&
                           (meta->mask & FAN_OPEN_PERM) != 0) {
                    pass_gate(h);
                    continue;
                }
                queue_.push_back(h);
                ++held_;
            }
        }
        TakenCopy taken;
        while (true) {
            Held h;
            {
                std::lock_guard lock(mutex_);
                if (stop_ || queue_.empty()) return;
                h = queue_.front();
                queue_.pop_front();
                in_flight_ = h;
            }
            if (const int hang = settings_.test_faults.hang_ms; hang > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(hang));
            taken.pending = taken.leased = taken.loud = false;
            bool kept = preserve(h, taken);
            {
                std::lock_guard lock(mutex_);
                in_flight_->leased = taken.leased;
                if (!in_flight_->answered) {
                    const bool decoy = !loud_.empty() && loud_.count(FileKey{h.dev, h.ino}) != 0;
                    // A file may be silenced only once its content is kept
                    // (a small file's is taken, and written just below).
                    if (kept && !decoy && !taken.loud) silence(h.fd);
                    follow_pool(h, SteadyClock::now());
                    if (decoy) touched_decoy(h);
                    // The decoy's writer goes on with the decoy itself.
                    if ((decoy && pacing_.writes_decoy(h.pid)) ||
                        !pacing_.awaits_judgement(h.pid, SteadyClock::now()))
                        answer(*in_flight_);
                }
            }
            // Written while the access goes on: the copy is in hand, or
            // taken now under its lease.
            if (taken.pending && !store_taken(taken, h.fd)) kept = false;
            std::lock_guard lock(mutex_);
            if (!in_flight_->answered && pacing_.awaits_judgement(h.pid, SteadyClock::now())) {
                Held parked = *in_flight_;
                parked.dev = h.dev;
                parked.ino = h.ino;
                park(parked, kept);
                in_flight_.reset();
                continue;
            }
            answer(*in_flight_);
            if (kept)
                keep_descriptor(h);
            else
                ::close(h.fd);
            in_flight_.reset();
        }
    }

    // The descriptor of a silenced file's first touch stays open a while:
    // should its toucher write it, the look at it then reads through it, and
    // reads through an event's descriptor raise no event. Let go at the
    // file's close, at a quiet spell, or when too many wait. Call with mutex_
    // held.
    void keep_descriptor(const Held& h) {
        if (!looks_wanted() || open_fds_.size() >= kMaxOpenFds) {
            ::close(h.fd);
            if (!open_fds_.empty()) close_open_fds();
            return;
        }
        auto [it, fresh] = open_fds_.try_emplace(FileKey{h.dev, h.ino}, h.fd);
        if (!fresh) {
            ::close(it->second);
            it->second = h.fd;
        }
    }

    void close_open_fds() {
        for (const auto& [key, fd] : open_fds_)
            ::close(fd);
        open_fds_.clear();
    }

    // --- keeping writers in step with the rules -----------------------------

    // A held access of a writer waiting for its judgement. Call with mutex_
    // held.
    void park(const Held& h, bool silenced) {
        const auto now = SteadyClock::now();
        parked_.push_back({h, pacing_.park(h.pid, now), silenced});
        if (pacing_.count(parked_.back().wait, now)) ++judge_waits_;
    }

    // A held access, for the pacing of its process's pool: the question
    // whether it writes its file is asked only of the second of two
    // processes in a moment. Held at its open, it has no descriptor yet:
    // what it asked for says. Call with mutex_ held.
    void follow_pool(const Held& h, SteadyClock::time_point now) {
        pacing_.touched(h.pid, h.ino != 0, now, [&] {
            return h.group >= 0 ? opening_for_writing(h.pid)
                                : opened_for_writing(h.pid, h.dev, h.ino);
        });
    }

    // A process about to write a decoy: until the look at what it wrote,
    // its next access waits, and the folders hold opens meanwhile, so that
    // it reaches no document before the decoy is judged (its other files
    // may be silenced, read by someone lately, and raise no event of their
    // own). A reader goes on. Call with mutex_ held.
    void touched_decoy(const Held& h) {
        if (!opened_for_writing(h.pid, h.dev, h.ino)) return;
        pacing_.decoy_touched(h.pid, SteadyClock::now());
        gate(fs::path(fd_path(h.fd)).parent_path());
    }

    // Lets go the held accesses whose files were judged, or that waited long
    // enough.
    void release_parked() {
        std::lock_guard lock(mutex_);
        if (parked_.empty()) return;
        auto pass = pacing_.pass(SteadyClock::now());
        std::erase_if(parked_, [&](Parked& p) {
            if (!pass.release(p.wait)) return false;
            answer(p.held);
            if (p.silenced)
                keep_descriptor(p.held);
            else
                ::close(p.held.fd);
            return true;
        });
        judge_waits_ += pass.waits_counted();
        judge_timeouts_ += pass.timeouts();
    }

    // An open while the folders hold opens: its process waits if a file it
    // wrote waits for its look or its judgement, any other goes on. Nothing
    // is kept here: the access to the file's content comes next. Call with
    // mutex_ held.
    void pass_gate(Held& h) {
        if (!pacing_.awaits_judgement(h.pid, SteadyClock::now())) {
            answer(h);
            ::close(h.fd);
            return;
        }
        park(h, false);
    }

    // Holds opens in the folders while a written file waits. Call with
    // mutex_ held.
    void gate(const fs::path& dir) { marks_.gate(dir, SteadyClock::now()); }

    void ungate() {
        std::lock_guard lock(mutex_);
        marks_.ungate(SteadyClock::now());
    }

    int poll_timeout_ms() {
        std::lock_guard lock(mutex_);
        if (parked_.empty()) return kQuietMs;
        auto first = parked_.front().wait.until;
        for (const auto& p : parked_)
            first = std::min(first, p.wait.until);
        if (const auto step_end = pacing_.next_step_end()) first = std::min(first, *step_end);
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(first - SteadyClock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 1, kQuietMs - 1));
    }

    // The rules' quick look at each written file: whether it looks
    // scrambled. Read through a descriptor checked to be the file that was
    // written (the name may stand for another by now).
    std::vector<bool> look_at(const std::vector<Closed>& closed) {
        std::vector<bool> out(closed.size(), false);
        SuspectContent suspect;
        {
            std::lock_guard lock(suspect_mutex_);
            suspect = suspect_;
        }
        if (!suspect) return out;
        thread_local std::vector<std::uint8_t> buffer(kSuspectSampleBytes);
        for (std::size_t i = 0; i < closed.size(); ++i) {
            const Closed& c = closed[i];
            UniqueFd opened;
            int fd = c.fd;
            if (fd < 0) {
                constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
                opened = UniqueFd(::open(c.path.c_str(), kFlags | O_NOATIME));
                // Refused to a guard whose capabilities were cut down.
                if (!opened && errno == EPERM) opened = UniqueFd(::open(c.path.c_str(), kFlags));
                struct stat st {};
                if (!opened || ::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                    st.st_ino != c.key.ino)
                    continue;
                fd = opened.get();
            }
            const auto read = read_samples_of(fd, buffer, kSuspectHeadBytes);
            if (!read) continue;
            const auto pieces = pieces_of(*read, buffer);
            out[i] = suspect(pieces.view(), pieces.size);
        }
        return out;
    }

    // The dead-man switch: whatever waits too long is let go, and while the
    // preserving thread stays stuck, every new access goes on unpreserved.
    void let_stalled_go() {
        const auto limit = SteadyClock::now() - std::chrono::seconds(kPreserveStallSeconds);
        std::uint64_t released = 0;
        bool stuck = false;
        {
            std::lock_guard lock(mutex_);
            if (in_flight_ && in_flight_->since < limit) {
                stuck = true;
                if (!in_flight_->answered) {
                    answer(*in_flight_);
                    ++released;
                }
                // Writers waiting for a copy under its lease go on too.
                if (in_flight_->leased && !in_flight_->lease_dropped) {
                    give_lease_back(in_flight_->fd);
                    in_flight_->lease_dropped = true;
                    ++released;
                }
            }
            // And those waiting for the copying thread, when it is that slow.
            released += copier_.let_writers_go(limit);
            while (!queue_.empty() && (stuck || queue_.front().since < limit)) {
                answer(queue_.front());
                ::close(queue_.front().fd);
                queue_.pop_front();
                ++released;
            }
            std::erase_if(parked_, [&](Parked& p) {
                if (!stuck && p.held.since >= limit) return false;
                answer(p.held);
                ::close(p.held.fd);
                ++released;
                return true;
            });
        }
        if (stuck) released += let_all_go();
        if (released == 0) return;
        stalls_ += released;
        log().error("Preservación atascada más de {} s: {} accesos continúan sin copia",
                    kPreserveStallSeconds, released);
    }

    // Allows every access waiting in the kernel's queue.
    std::uint64_t let_all_go() { return let_all_go(perm_.get()) + let_all_go(opens_.get()); }

    std::uint64_t let_all_go(int group) {
        alignas(fanotify_event_metadata) char buf[16 * 1024];
        std::uint64_t n = 0;
        while (true) {
            const ssize_t len = ::read(group, buf, sizeof buf);
            if (len <= 0) return n;
            auto* meta = reinterpret_cast<fanotify_event_metadata*>(buf);
            ssize_t left = len;
            for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
                if (meta->fd < 0) continue;
                Held h{meta->fd, static_cast<std::uint32_t>(meta->pid), SteadyClock::now(), false};
                h.group = group;
                answer(h);
                ::close(h.fd);
                ++n;
            }
        }
    }

    void watchdog_loop() {
        std::unique_lock lock(watchdog_mutex_);
        while (!stop_) {
            watchdog_cv_.wait_for(lock, std::chrono::milliseconds(200));
            if (stop_) return;
            lock.unlock();
            let_stalled_go();
            lock.lock();
        }
    }

    const std::string& exe_of(std::uint32_t pid) {
        auto [it, fresh] = exe_of_.try_emplace(pid);
        if (fresh) it->second = link_target("/proc/" + std::to_string(pid) + "/exe");
        return it->second;
    }

    // Keeps the file behind the held access; true when it is kept (or was
    // already) and may be silenced. A small file's content is only taken
    // into `taken`, for store_taken() to write once the access is answered.
    bool preserve(Held& h, TakenCopy& taken) {
        struct stat st {};
        if (::fstat(h.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        const FileKey key{st.st_dev, st.st_ino};
        h.dev = st.st_dev;
        h.ino = st.st_ino;
        {
            // Nothing to keep: a new file, most often, that its writer is
            // filling. Its first touch goes on unsilenced (a file written at
            // once, as an untar writes, raises no other, and a silence would
            // cost more than that touch); a second one before it was written
            // and closed, or renamed, silences it until then (see rearm), so
            // that it is not held at every write and kept part-way; its next
            // touch after that keeps it whole. Whoever touched it, a reader
            // too: until it is written there is nothing to lose, and its
            // writer's close ends the silence all the same (looking through
            // the process's open files to tell would cost more than the rest
            // of the access).
            std::lock_guard lock(mutex_);
            const bool seen = !empty_seen_.empty() && empty_seen_.erase(key) != 0;
            if (st.st_size == 0 && !seen) {
                if (empty_seen_.size() >= kMaxEmptySilenced) return false;
                empty_seen_.insert(key);
                taken.loud = true;
                return true;
            }
            if (seen) {
                if (empty_silenced_.size() >= kMaxEmptySilenced) return false;
                empty_silenced_.insert(key);
                return true;
            }
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        std::unique_lock lock(mutex_);
        // Let go by the stall guard already: the file may have changed since.
        if (went_on()) return false;
        if (vaults_.is_linked(key)) {
            lock.unlock();
            if (opened_for_writing(h.pid, st.st_dev, st.st_ino)) ++large_write_opens_;
            return false;
        }
        if (vaults_.is_kept(key, ns_of(st.st_mtim), size)) return true;
        // A known vault needs no name; a small file's name is read once the
        // access is let go (the entry's time is taken now: a restore follows
        // a rename in between to the original).
        std::string path;
        Vault* vault = vaults_.find(st.st_dev);
        if (vault == nullptr) {
            path = fd_path(h.fd);
            auto found = vaults_.of(st.st_dev, path);
            if (!found) {
                ++failures_;
                return false;
            }
            vault = found.value();
        }
        const recovery::KeepBy how = recovery::keep_by(size, settings_.size_limit);
        const bool large = how == recovery::KeepBy::Link;
        if (!large && !fill_of(*vault).fits(size)) make_room(*vault, size);
        if (!large && !fill_of(*vault).fits(size)) {
            ++skipped_full_;
            return false;
        }
        if (how == recovery::KeepBy::Pack) {
            // Only read now (or under a lease, once the access goes on), its
            // room held; written into the pack, with its entry made, once the
            // access is let go: the held process waits for the read at most.
            vault->bytes += size;
            ++storing_;
            lock.unlock();
            taken.leased = leases_ && take_read_lease(h.fd);
            if (!taken.leased) {
                const int err = read_content(h.fd, size, taken.bytes);
                lock.lock();
                if (err != 0 || went_on()) {
                    vault->bytes -= size;
                    stored();
                    ++failures_;
                    log().error("No se pudo guardar {}: {}", fd_path(h.fd),
                                err != 0 ? errno_text(err) : kWentOn);
                    return false;
                }
                lock.unlock();
            }
            taken.pending = true;
            taken.vault = vault;
            taken.key = key;
            taken.st = st;
            taken.at_ns = now_ns();
            taken.pid = h.pid;
            taken.path = std::move(path);
            ++copied_;
            return true;
        }
        VaultEntry e = entry_of(st, h.pid, now_ns());
        e.exe = exe_of(h.pid);
        e.path = path;
        e.stored = std::to_string(e.at_ns) + "-" + std::to_string(st.st_ino);
        const int dirfd = vault->dirfd.get();
        const bool try_clone = vault->clone_ok;
        lock.unlock();
        if (e.path.empty()) e.path = path = fd_path(h.fd);

        if (large) {
            // Guards against deletion and replacement only; the file stays
            // unsilenced so write-capable opens are seen and counted.
            const std::string from = "/proc/self/fd/" + std::to_string(h.fd);
            if (::linkat(AT_FDCWD, from.c_str(), dirfd, e.stored.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                ++failures_;
                return false;
            }
            lock.lock();
            vaults_.linked(*vault, std::move(e), key);
            ++linked_count_;
            return false;
        }
        if (copy_later(h, vault, e, key, try_clone)) return true;
        bool cloned = false;
        if (!copy_out(*vault, e, h.fd, try_clone, cloned)) return false;
        lock.lock();
        if (went_on()) {
            ::unlinkat(dirfd, e.stored.c_str(), 0);
            ++failures_;
            log().error("No se pudo guardar {}: {}", e.path, kWentOn);
            return false;
        }
        kept_own(*vault, std::move(e), key, try_clone, cloned);
        return true;
    }

    // Whether the held access went on before its file's copy was taken (the
    // stall guard let it go): the copy may hold the changes it made. Call
    // with mutex_ held.
    bool went_on() const { return in_flight_ && in_flight_->answered; }

    // Whether a lease outlasts the stall guard's patience: the kernel ends a
    // lease whose writer waited its lease-break-time.
    static bool leases_usable() {
        int enabled = 0;
        int break_seconds = 0;
        std::ifstream("/proc/sys/fs/leases-enable") >> enabled;
        std::ifstream("/proc/sys/fs/lease-break-time") >> break_seconds;
        return enabled == 1 && break_seconds > kPreserveStallSeconds;
    }

    // Leaves the copy of a file no one writes to the copying thread, under a
    // read lease: the access goes on at once, writers wait for the copy.
    // False when someone has it open for writing, or copies wait enough.
    bool copy_later(const Held& h, Vault* vault, VaultEntry& e, const FileKey& key,
                    bool try_clone) {
        if (!leases_) return false;
        {
            std::lock_guard lock(mutex_);
            if (copier_.full()) return false;
        }
        if (!take_read_lease(h.fd)) return false;
        const int fd = ::fcntl(h.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            give_lease_back(h.fd);
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            if (copier_.add(LeasedCopy{fd, vault, std::move(e), key, try_clone, h.since, false})) {
                ++storing_;
                return true;
            }
        }
        give_lease_back(h.fd);
        ::close(fd);
        return false;
    }

    // The copying thread's copy, without the lock.
    bool copy_leased(LeasedCopy& c, bool& cloned) {
        hang_for_test();
        return copy_out(*c.vault, c.entry, c.fd, c.try_clone, cloned);
    }

    // A copy the copying thread made, or could not. Call with mutex_ held.
    void copied_leased(LeasedCopy& c, bool copied, bool cloned) {
        if (copied && !c.dropped) {
            kept_own(*c.vault, std::move(c.entry), c.key, c.try_clone, cloned);
        } else {
            end_silence(c.fd);
            if (copied) {
                ::unlinkat(c.vault->dirfd.get(), c.entry.stored.c_str(), 0);
                ++failures_;
                log().error("No se pudo guardar {}: la copia tardó más de {} s", c.entry.path,
                            kPreserveStallSeconds);
            }
        }
        stored();
    }

    // Reads `size` bytes of `fd` from its start into `bytes` (fewer when the
    // file got shorter); 0, or the errno.
    static int read_content(int fd, std::uint64_t size, std::vector<char>& bytes) {
        bytes.resize(size);
        std::uint64_t n = 0;
        while (n < size) {
            const ssize_t r = ::pread(fd, bytes.data() + n, size - n, static_cast<off_t>(n));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno;
            if (r == 0) break;  // the file got shorter
            n += static_cast<std::uint64_t>(r);
        }
        bytes.resize(n);
        return 0;
    }

    // Copies the file behind `fd` into the vault file of entry `e`: a clone
    // where it can. False (nothing left in the vault) when that fails.
    bool copy_out(Vault& vault, const VaultEntry& e, int fd, bool try_clone, bool& cloned) {
        const int err = VaultStore::copy_out(vault, e, fd, try_clone, cloned);
        if (err == 0) return true;
        ++failures_;
        log().error("No se pudo guardar {}: {}", e.path, errno_text(err));
        return false;
    }

    // A file copied into a vault file of its own is kept. Call with mutex_
    // held.
    void kept_own(Vault& vault, VaultEntry e, const FileKey& key, bool try_clone, bool cloned) {
        vaults_.kept_own(vault, std::move(e), key, try_clone, cloned);
        ++(cloned ? cloned_ : copied_);
    }

    // A copy taken is written, or given up. Call with mutex_ held.
    void stored() {
        if (--storing_ == 0) stored_cv_.notify_all();
    }

    // Writes a small file's content taken at its first touch into the pack,
    // taking it first when it was left for after the answer under a lease;
    // false (the file unsilenced, its room given back) when that fails.
    bool store_taken(TakenCopy& taken, int fd) {
        taken.pending = false;
        if (taken.leased && !take_leased(taken, fd)) return false;
        Vault& vault = *taken.vault;
        const struct stat& st = taken.st;
        const std::uint64_t size = taken.bytes.size();
        VaultEntry e = entry_of(st, taken.pid, taken.at_ns);
        e.exe = exe_of(taken.pid);
        e.kind = EntryKind::Packed;
        e.size = size;
        e.path = taken.path.empty() ? deleted_or_not(fd_path(fd), fd) : taken.path;
        std::unique_lock lock(mutex_);
        // The room held was the size seen; the read may have found less.
        vault.bytes = vault.bytes - static_cast<std::uint64_t>(st.st_size) + size;
        const int pack = vaults_.pack_room(vault, size, e);
        int err = pack < 0 ? errno : 0;
        lock.unlock();
        // Read and written, not copy_file_range: into the middle of a file
        // that first tries to share extents, which for a small file costs
        // several times the copy on a filesystem that can.
        for (std::uint64_t done = 0; err == 0 && done < size;) {
            const ssize_t w = ::pwrite(pack, taken.bytes.data() + done, size - done,
                                       static_cast<off_t>(e.offset + done));
            if (w < 0 && errno != EINTR) err = errno;
            if (w == 0) err = EIO;
            if (w > 0) done += static_cast<std::uint64_t>(w);
        }
        lock.lock();
        stored();
        if (err == 0) {
            vaults_.kept_packed(vault, std::move(e), taken.key,
                                static_cast<std::uint64_t>(st.st_size));
            return true;
        }
        // Not kept after all: its silence ends, its room is given back.
        end_silence(fd);
        vault.bytes -= size;
        if (pack >= 0) vaults_.drop_packed(vault, e);
        --copied_;
        ++failures_;
        log().error("No se pudo guardar {}: {}", e.path, errno_text(err));
        return false;
    }

    // The first copy left for after an answer waits this long, in tests.
    void hang_for_test() {
        if (const int ms = test_copy_hang_ms_.exchange(0); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    // Takes a small file's copy left for after the answer, then gives the
    // lease back: true when it is in hand. A lease the stall guard gave back
    // meanwhile let writers in, so the copy may hold their changes: it is
    // dropped.
    bool take_leased(TakenCopy& taken, int fd) {
        hang_for_test();
        const auto size = static_cast<std::uint64_t>(taken.st.st_size);
        const int err = read_content(fd, size, taken.bytes);
        std::lock_guard lock(mutex_);
        const bool dropped = in_flight_ && in_flight_->lease_dropped;
        if (!dropped) give_lease_back(fd);
        if (in_flight_) in_flight_->leased = false;
        if (err == 0 && !dropped) return true;
        stored();
        end_silence(fd);
        taken.vault->bytes -= size;
        --copied_;
        ++failures_;
        if (dropped)
            log().error("No se pudo guardar {}: la copia tardó más de {} s", fd_path(fd),
                        kPreserveStallSeconds);
        else
            log().error("No se pudo guardar {}: {}", fd_path(fd), errno_text(err));
        return false;
    }

    // Lets the later accesses to the file behind `fd` through unseen.
    void silence(int fd) {
        ::fanotify_mark(perm_.get(), FAN_MARK_ADD | kFanMarkIgnoreSurv | kFanMarkEvictable,
                        (marks_.perm_mask() & ~FAN_EVENT_ON_CHILD) | kSilenceResidue, fd, nullptr);
        if (mode_ == PreservationMode::PreContent)
            ::fanotify_mark(opens_.get(), FAN_MARK_ADD | kFanMarkIgnoreSurv | kFanMarkEvictable,
                            FAN_OPEN_PERM, fd, nullptr);
    }

    // Takes the silence off the file behind `fd`. Call with mutex_ held.
    void end_silence(int fd) {
        ::fanotify_mark(perm_.get(), FAN_MARK_REMOVE | kFanMarkIgnore,
                        marks_.perm_mask() & ~FAN_EVENT_ON_CHILD, fd, nullptr);
        if (mode_ == PreservationMode::PreContent)
            ::fanotify_mark(opens_.get(), FAN_MARK_REMOVE | kFanMarkIgnore, FAN_OPEN_PERM, fd,
                            nullptr);
    }

    // Room for `size` bytes in the vault's pack, a new pack when it is full:
    // sets `e`'s pack and offset and returns the pack's descriptor, or -1
    // when no pack can be made (the file then gets a file of its own).
    // Call with mutex_ held.
    // A vault nearly full lets its oldest entries go until a sixteenth of
    // it is free, a batch at a time, so that first touches seldom have to
    // make room themselves.
    void trim() {
        // A restore's flush waits for this, which stops for it.
        std::lock_guard flush_lock(flush_mutex_);
        if (restoring_) return;
        std::vector<Vault*> vaults;
        {
            std::lock_guard lock(mutex_);
            for (Vault* v : vaults_.all())
                if (recovery::wants_trim(fill_of(*v))) vaults.push_back(v);
        }
        for (Vault* v : vaults) {
            while (!stop_ && !restoring_) {
                std::lock_guard lock(mutex_);
                if (!let_oldest_go(*v, recovery::trim_room(fill_of(*v)))) break;
            }
        }
    }

    // Oldest out, down to what fits; entries of the last minutes stay.
    // Call with mutex_ held.
    void make_room(Vault& vault, std::uint64_t need) {
        // No batch past the one that made room: the access waits meanwhile.
        // None while a restore may need them.
        if (restoring_) return;
        const auto want = recovery::room_for(fill_of(vault), need);
        if (!want) return;
        while (!fill_of(vault).fits(need) && let_oldest_go(vault, *want)) {
        }
    }

    // One batch of the oldest entries goes (see VaultStore); the files whose
    // copies went are heard again. Call with mutex_ held.
    bool let_oldest_go(Vault& vault, std::uint64_t want) {
        std::vector<VaultEntry> dropped;
        const bool went = vaults_.let_oldest_go(vault, want, dropped);
        hear_again(vault, dropped);
        return went;
    }

    // Files whose copies were let go are kept again at their next touch.
    // Call with mutex_ held.
    void hear_again(const Vault& vault, const std::vector<VaultEntry>& dropped) {
        for (const auto& e : dropped) {
            const UniqueFd at = open_name(e.path);
            struct stat st {};
            if (at && ::fstat(at.get(), &st) == 0 && st.st_ino == e.ino && st.st_dev == vault.dev)
                unsilence(at);
        }
    }

    // --- names ------------------------------------------------------------

    void read_names(char* buf, std::size_t size) {
        const ssize_t len = ::read(note_.get(), buf, size);
        if (len <= 0) return;
        const std::int64_t at = now_ns();
        std::map<dev_t, std::vector<NameEvent>> batches;
        // Written files whose silence ends once the rules had a look.
        std::vector<Closed> closed;
        std::unique_lock lock(mutex_);
        for_each_fanotify_event(buf, len, [&](const fanotify_event_metadata& event) {
            auto entry = journal_.read(event, at);
            if (!entry) return;
            NameEvent& n = entry->name;
            const auto pid = n.pid;
            const dev_t dev = entry->dev;
            const std::int64_t mtime = entry->mtime_ns;
            if (pid == self_ || n.is_dir) return;
            if (n.kind == NameKind::Write && n.ino != 0)
                closed.push_back({n.path, FileKey{dev, static_cast<ino_t>(n.ino)}, mtime, pid});
            else if (n.kind != NameKind::Delete)
                rearm(n.kind == NameKind::Rename ? n.new_path : n.path, dev, n.ino,
                      n.kind == NameKind::Create);
            n.uid = journal_.user_of(n);
            batches[dev].push_back(std::move(n));
        });
        for (auto& [dev, names] : batches)
            vaults_.add_names(dev, std::move(names));
        if (closed.empty()) return;
        // With no look to take, or none possible, their silence ends now.
        if (!looks_wanted()) {
            for (const Closed& c : closed)
                rearm(c.path, c.key.dev, c.key.ino, false);
            return;
        }
        // A file whose first touch's descriptor is still open is looked at
        // here, through it; any other on the looker's thread, so that this
        // one stays free to let this process's own reads through, and until
        // then their writers' next accesses wait.
        std::vector<Closed> here;
        bool queued = false;
        for (Closed& c : closed) {
            if (auto it = open_fds_.find(c.key); it != open_fds_.end()) {
                c.fd = it->second;
                open_fds_.erase(it);
                here.push_back(c);
                continue;
            }
            pacing_.look_queued(c.pid);
            to_look_.push_back(c);
            if (vaults_.keeps(c.key)) gate(fs::path(c.path).parent_path());
            queued = true;
        }
        if (queued) look_cv_.notify_one();
        if (here.empty()) return;
        lock.unlock();
        const std::vector<bool> scrambled = look_at(here);
        lock.lock();
        for (std::size_t i = 0; i < here.size(); ++i) {
            took_look(here[i], scrambled[i]);
            ::close(here[i].fd);
        }
    }

    // What a look found: a scrambled file not judged since waits for its
    // judgement; either way its silence ends. Call with mutex_ held.
    void took_look(const Closed& c, bool scrambled) {
        // A written decoy waits for its judgement whatever it looks like.
        const bool decoy = loud_.count(c.key) != 0;
        if (decoy) pacing_.decoy_written(c.pid);
        if (scrambled || decoy) {
            // Pinned now, while it surely runs: the rules may have to name it
            // when the watcher could not.
            if (suspect_writers_.size() >= kMaxJudgedKept) suspect_writers_.clear();
            suspect_writers_[c.key] = c.pid;
            const auto p = suspect_pins_.find(c.pid);
            if (p == suspect_pins_.end() || !alive(p->second.get())) {
                if (suspect_pins_.size() >= kMaxSuspectPins) suspect_pins_.clear();
                if (auto pin = pin_process(c.pid)) suspect_pins_[c.pid] = std::move(pin);
            }
            const auto it = judged_at_.find(c.key);
            if (it == judged_at_.end() || it->second != c.mtime_ns) {
                // Its pool's next access waits for this judgement now.
                pacing_.unjudged(paced(c.key), c.pid, family_of(c.pid), SteadyClock::now());
                gate(fs::path(c.path).parent_path());
            }
        }
        // Its writer's step ends: what it wrote is in (and waits for its
        // judgement if it looked scrambled).
        pacing_.looked(c.pid);
        // Looked at through its first touch's descriptor: the file itself,
        // whatever its name now. Otherwise by name: a file that left it by
        // now has its silence ended by its rename.
        if (c.fd >= 0)
            rearm_open(c.fd, c.key);
        else
            rearm(c.path, c.key.dev, c.key.ino, false);
    }

    // Whether the pinned process still runs.
    static bool alive(const ProcessPin* pin) {
        const auto* pidfd = dynamic_cast<const PidfdPin*>(pin);
        return pidfd != nullptr && !pidfd_ended(pidfd->fd());
    }

    bool looks_wanted() {
        if (mode_ != PreservationMode::PreContent) return false;
        std::lock_guard lock(suspect_mutex_);
        return static_cast<bool>(suspect_);
    }

    void look_loop() {
        std::unique_lock lock(mutex_);
        while (!look_stop_) {
            look_cv_.wait(lock, [&] { return look_stop_ || !to_look_.empty(); });
            if (look_stop_) return;
            std::vector<Closed> batch(to_look_.begin(), to_look_.end());
            to_look_.clear();
            lock.unlock();
            const std::vector<bool> scrambled = look_at(batch);
            lock.lock();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const Closed& c = batch[i];
                took_look(c, scrambled[i]);
                pacing_.look_taken(c.pid);
            }
            if (!parked_.empty()) {
                const std::uint64_t one = 1;
                (void)!::write(wake_.get(), &one, sizeof one);
            }
        }
    }

    // A kept and silenced file that someone wrote, or that now stands at a
    // name, is newer than its copy in the vault: its silence ends, so its
    // next touch keeps the current content. So does an empty file's once it
    // was written or renamed (its creation comes before its writes).
    // Call with mutex_ held.
    void rearm(const std::string& path, dev_t dev, std::uint64_t ino, bool created) {
        if (ino != 0 && !created && !empty_seen_.empty())
            empty_seen_.erase(FileKey{dev, static_cast<ino_t>(ino)});
        if (!vaults_.keeps_any() && empty_silenced_.empty()) return;
        // Most names stand for files neither kept nor silenced: known by the
        // inode the event's caller found at the name, they need no open.
        if (ino != 0) {
            const FileKey key{dev, static_cast<ino_t>(ino)};
            if (!vaults_.keeps(key) && (created || empty_silenced_.count(key) == 0)) return;
        }
        // The name is held open while the silence is taken off, so that a
        // rename in between cannot leave the file silenced and forgotten: a
        // file that left the name keeps its entry for the event of its rename.
        const UniqueFd at = open_name(path);
        struct stat st {};
        if (!at || ::fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (ino != 0 && (st.st_dev != dev || st.st_ino != ino)) return;
        const FileKey key{st.st_dev, st.st_ino};
        // Known by its inode, it was forgotten above.
        if (!created && ino == 0) empty_seen_.erase(key);
        const bool outdated = vaults_.outdated(key);
        const bool filled = !created && empty_silenced_.erase(key) != 0;
        if (!outdated && !filled) return;
        unsilence(at);
        if (outdated) ++rearmed_;
    }

    // As rearm() for a file written, through a descriptor open on it (its
    // first touch's), which needs no walk to its name. Call with mutex_ held.
    void rearm_open(int fd, const FileKey& key) {
        empty_seen_.erase(key);
        const bool outdated = vaults_.outdated(key);
        const bool filled = empty_silenced_.erase(key) != 0;
        if (!outdated && !filled) return;
        end_silence(fd);
        if (outdated) ++rearmed_;
    }

    // The file at a name, opened for its identity only: such an open raises
    // no event.
    static UniqueFd open_name(const std::string& path) {
        return UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }

    // Takes the silence off the file behind an open descriptor.
    void unsilence(const UniqueFd& file) {
        const std::string at = "/proc/self/fd/" + std::to_string(file.get());
        ::fanotify_mark(perm_.get(), FAN_MARK_REMOVE | kFanMarkIgnore,
                        marks_.perm_mask() & ~FAN_EVENT_ON_CHILD, AT_FDCWD, at.c_str());
        if (mode_ == PreservationMode::PreContent)
            ::fanotify_mark(opens_.get(), FAN_MARK_REMOVE | kFanMarkIgnore, FAN_OPEN_PERM, AT_FDCWD,
                            at.c_str());
    }

    // --- restore helpers --------------------------------------------------

    // The folder holding `path`, opened below the watched folder it is in
    // without following links.
    Result<UniqueFd> folder_of(const fs::path& path);
    Status place(Vault& vault, const VaultEntry& e, const fs::path& dest);
    bool move_into_vault(Vault& vault, const fs::path& path, std::uint32_t pid);

    PreservationSettings settings_;
    // This process: its own accesses pass, its own changes are not
    // recorded. Asked once, not at each batch of events (a system call).
    const std::uint32_t self_ = static_cast<std::uint32_t>(::getpid());
    UniqueFd perm_;
    // With pre-content events, the opens of files not kept yet: an open's
    // truncation comes before any pre-content event.
    UniqueFd opens_;
    UniqueFd note_;
    UniqueFd wake_;
    std::atomic<PreservationMode> mode_;
    // Whether first touches of files no one writes are copied after the
    // answer, under a read lease: not where the kernel would end a lease
    // before the stall guard does (its lease-break-time), nor where leases
    // are switched off.
    const bool leases_ = leases_usable();
    std::atomic<int> test_copy_hang_ms_{0};

    std::mutex mutex_;
    std::mutex watchdog_mutex_;
    std::condition_variable watchdog_cv_;
    std::deque<Held> queue_;
    std::optional<Held> in_flight_;
    std::vector<Parked> parked_;
    // Which held accesses wait for judgements, and how pools take turns.
    recovery::WriterPacing pacing_;
    // The modification time each file had when last judged.
    std::unordered_map<FileKey, std::int64_t, FileKeyHash> judged_at_;
    std::mutex suspect_mutex_;
    // Descriptors of silenced files' first touches, for the look at their
    // writers' close.
    std::unordered_map<FileKey, int, FileKeyHash> open_fds_;
    // Who wrote each file that looked scrambled, and those writers' pins.
    std::unordered_map<FileKey, std::uint32_t, FileKeyHash> suspect_writers_;
    std::unordered_map<std::uint32_t, std::shared_ptr<const ProcessPin>> suspect_pins_;
    // Written files waiting for the looker.
    std::deque<Closed> to_look_;
    std::condition_variable look_cv_;
    SuspectContent suspect_;
    // The executable of each process seen holding an access; the reader's own.
    std::unordered_map<std::uint32_t, std::string> exe_of_;
    // The vaults, and what they keep of each file.
    VaultStore vaults_;
    // The folders marked in the groups.
    FolderMarks marks_;
    // Larger files' copies made while their first touches go on.
    LeasedCopier copier_;
    // The names made in the watched folders.
    NameJournal journal_{marks_};
    // The folders watch() was given.
    std::vector<fs::path> roots_;
    std::unordered_set<FileKey, FileKeyHash> empty_silenced_;
    // Empty files touched once and not silenced, until written or renamed;
    // forgotten at a quiet spell (a name deleted leaves its entry, and its
    // inode's number may come back).
    std::unordered_set<FileKey, FileKeyHash> empty_seen_;
    // Files never silenced.
    std::unordered_set<FileKey, FileKeyHash> loud_;
    std::mutex restore_mutex_;
    std::atomic<bool> restoring_{false};
    // Copies taken and not written yet, and the signal that none is left.
    std::size_t storing_ = 0;
    std::condition_variable stored_cv_;

    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> copied_{0};
    std::atomic<std::uint64_t> cloned_{0};
    std::atomic<std::uint64_t> linked_count_{0};
    std::atomic<std::uint64_t> large_write_opens_{0};
    std::atomic<std::uint64_t> skipped_full_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::uint64_t> stalls_{0};
    std::atomic<std::uint64_t> rearmed_{0};
    std::atomic<std::uint64_t> judge_waits_{0};
    std::atomic<std::uint64_t> judge_timeouts_{0};

    std::atomic<bool> stop_{false};
    bool look_stop_ = false;  // under mutex_
    std::thread reader_;
    std::thread watchdog_;
    std::thread flusher_;
    std::thread looker_;
    std::mutex flush_mutex_;
};

Result<UniqueFd> FanotifyPreserver::folder_of(const fs::path& path) {
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : roots_)
            if (is_below(path.parent_path(), r) && r.native().size() > root.native().size())
                root = r;
    }
    if (root.empty()) return Failure{"fuera de las carpetas vigiladas"};
    // The watched folder is reached through no link, and the folder below it
    // without leaving it or following one: a user who put a link where a
    // folder of theirs was leads the restore nowhere.
    UniqueFd top = open_without_links(root, O_PATH | O_DIRECTORY);
    if (!top) return Failure{root.string() + ": " + errno_text(errno)};
    const fs::path below = path.parent_path().lexically_relative(root);
    if (below.empty() || below == ".") return top;
    UniqueFd folder = open_beneath(top.get(), below, O_PATH | O_DIRECTORY);
    if (!folder) return Failure{path.parent_path().string() + ": " + errno_text(errno)};
    return folder;
}

Status FanotifyPreserver::place(Vault& vault, const VaultEntry& e, const fs::path& dest) {
    auto folder = folder_of(dest);
    if (!folder) return Failure{folder.error()};
    return VaultStore::put_back(vault, e, folder->get(), dest.filename().string());
}

bool FanotifyPreserver::move_into_vault(Vault& vault, const fs::path& path, std::uint32_t pid) {
    auto folder = folder_of(path);
    if (!folder) return false;
    const auto size =
        VaultStore::move_in(vault, folder->get(), path.filename().string(), path, pid);
    if (!size) return false;
    std::lock_guard lock(mutex_);
    vault.bytes += *size;
    return true;
}

RestoreReport FanotifyPreserver::restore(const AttackScope& scope) {
    std::lock_guard restore_lock(restore_mutex_);
    // A full vault makes no room from the entries being read.
    restoring_ = true;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{restoring_};
    {
        // Room being made at a first touch is made by now.
        std::lock_guard barrier(mutex_);
    }
    // Whatever the kernel already told, in the index first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flush();
    RestoreReport report;
    const std::int64_t until = scope.until_ns != 0 ? scope.until_ns : now_ns();
    std::vector<Vault*> vaults;
    {
        std::lock_guard lock(mutex_);
        vaults = vaults_.all();
    }
    for (Vault* vault : vaults) {
        const auto plan =
            recovery::plan_restore(vault->index->names_between(scope.since_ns, INT64_MAX),
                                   vault->index->entries(), scope, until);
        // The attacker's files first: new files and originals under new names.
        for (const auto& [file, pid] : plan.attacker_files) {
            if (move_into_vault(*vault, file, pid)) ++report.moved_to_vault;
        }
        for (const auto& original : plan.originals) {
            const std::string& o = original.path;
            if (!original.copy) {
                report.failed.push_back({o, "no hay copia guardada"});
                continue;
            }
            const VaultEntry* best = &*original.copy;
            fs::path dest = o;
            struct stat st {};
            if (::lstat(o.c_str(), &st) == 0) {
                if (ns_of(st.st_mtim) > original.attacker_done_ns) {
                    // Changed after the attack by someone else: kept as it is.
                    dest = fs::path(o).parent_path() /
                           (fs::path(o).filename().string() + " (restaurado)");
                    ++report.set_aside;
                } else if (!(best->kind == EntryKind::Link && st.st_ino == best->ino)) {
                    if (move_into_vault(*vault, o, 0)) ++report.moved_to_vault;
                }
            }
            if (best->kind == EntryKind::Link && ::lstat(o.c_str(), &st) == 0 &&
                st.st_ino == best->ino) {
                if (ns_of(st.st_mtim) != best->mtime_ns)
                    report.failed.push_back({o, "archivo grande cambiado en su sitio"});
                else
                    ++report.restored;
                continue;
            }
            if (Status s = place(*vault, *best, dest); !s) {
                report.failed.push_back({o, s.error()});
                continue;
            }
            ++report.restored;
        }
    }
    log().info("Restauración: {} archivos restaurados, {} fallidos, {} a la bóveda",
               report.restored, report.failed.size(), report.moved_to_vault);
    return report;
}

// In batches, the preserving thread taking its turn between them; none while
// a restore reads the entries.
void FanotifyPreserver::expire(std::int64_t now) {
    const std::int64_t cutoff = recovery::retention_cutoff(now, settings_.retention_seconds);
    std::lock_guard restore_lock(restore_mutex_);
    flush();
    std::vector<Vault*> vaults;
    {
        std::lock_guard lock(mutex_);
        vaults = vaults_.all();
    }
    for (Vault* v : vaults) {
        while (true) {
            // Read and dropped under the lock: an entry goes once.
            std::lock_guard lock(mutex_);
            const auto old = v->index->entries_before(cutoff, recovery::kDropBatch);
            std::vector<VaultEntry> dropped;
            const bool went = !old.empty() && vaults_.drop(*v, old, dropped);
            hear_again(*v, dropped);
            if (!went || old.size() < static_cast<std::size_t>(recovery::kDropBatch)) break;
        }
        (void)v->index->forget_names_before(cutoff);
        names_changed(*v);
    }
}

}  // namespace

Result<std::unique_ptr<Preserver>> create_preserver(const PreservationSettings& settings) {
    if (!settings.enabled) return Failure{"desactivada en la configuración"};
    if (::geteuid() != 0) return Failure{"hace falta ejecutar como root"};
    // BRENIX_PRESERVE_MODE: "open-perm" skips pre-content events, "off"
    // switches preservation off (test runs that are not about it).
    const char* forced = std::getenv("BRENIX_PRESERVE_MODE");
    if (forced != nullptr && std::string_view(forced) == "off")
        return Failure{"desactivada por BRENIX_PRESERVE_MODE"};
    const bool pre_content = forced == nullptr || std::string_view(forced) != "open-perm";
    // The events' descriptors read without touching the files' access
    // times: the guard's copies and looks are not the users' reads. They
    // are opened without waiting: the kernel opens each as the guard reads
    // its event, and an open that would break a user's write lease waits
    // the lease-break time (45 s) unless the holder lets go, holding every
    // other user's first touch meanwhile. Non-blocking, that one event fails
    // to open and the kernel denies its access: only the lease holder's own
    // read of a file they hold a lease on is refused.
    UniqueFd perm(::fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_PRE_CONTENT |
                                      FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                                  O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NOATIME | O_NONBLOCK));
    if (!perm) return Failure{"fanotify: " + errno_text(errno)};
    UniqueFd opens(::fanotify_init(
        FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
        O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NOATIME | O_NONBLOCK));
    if (!opens) return Failure{"fanotify: " + errno_text(errno)};
    UniqueFd note(::fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_NOTIF |
                                      FAN_REPORT_DFID_NAME | FAN_UNLIMITED_QUEUE |
                                      FAN_UNLIMITED_MARKS,
                                  O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!note) return Failure{"fanotify: " + errno_text(errno)};
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Failure{"eventfd: " + errno_text(errno)};
    return std::unique_ptr<Preserver>(
        std::make_unique<FanotifyPreserver>(settings, std::move(perm), std::move(opens),
                                            std::move(note), std::move(wake), pre_content));
}

}  // namespace brenix::platform
