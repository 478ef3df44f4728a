/*
 * Turns raw fanotify events into journal entries with full paths, and works out which user each
 * one counts for. read() resolves the folders an event mentions through the shared marks, updates
 * those marks when directories appear, move or go, and picks the kind of entry from the sides of a
 * rename that resolved or from the event mask. user_of() is a separate step that goes from the
 * process to the owners on disk, with the process answers cached until forget_processes().
 */
#include "platform/linux/name_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/linux/fanotify_events.h"

namespace brenix::platform {
namespace {

namespace fs = std::filesystem;

struct Named {
    std::string path;
    dev_t dev = 0;
};

// Joins both parts in nanoseconds: 2 s and 5 ns give 2'000'000'005.
std::int64_t mtime_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::optional<JournalEntry> NameJournal::read(const fanotify_event_metadata& event,
                                              std::int64_t at_ns) {
    const FanotifyInfo info = read_fanotify_info(event);
    // The event's pidfd is an open descriptor that nothing here uses; left open, each event
    // carrying one would leak it.
    if (info.pidfd >= 0) ::close(info.pidfd);
    // A marked folder deleted: reported as itself.
    if ((event.mask & FAN_DELETE_SELF) != 0) {
        if (info.place) marks_.forget(info.place->dir_key());
        return std::nullopt;
    }
    // Gives nothing for a folder without a mark. The rename branches below rely on this to tell a
    // move out, a move in and a move within the watched folders apart.
    const auto named = [&](const std::optional<FanotifyPlace>& place) -> std::optional<Named> {
        if (!place) return std::nullopt;
        const MarkedFolder* folder = marks_.find(place->dir_key());
        if (folder == nullptr) return std::nullopt;
        if (place->names_the_directory()) return Named{folder->path.string(), folder->dev};
        return Named{(folder->path / place->name).string(), folder->dev};
    };
    const std::optional<Named> one = named(info.place);
    const std::optional<Named> from = named(info.old_place);
    const std::optional<Named> to = named(info.new_place);
    const bool is_dir = (event.mask & FAN_ONDIR) != 0;
    const bool rename = (event.mask & FAN_RENAME) != 0;
    JournalEntry e;
    NameEvent& n = e.name;
    n.is_dir = is_dir;
    n.at_ns = at_ns;
    n.pid = static_cast<std::uint32_t>(event.pid);
    struct stat st {};
    if (rename && from && !to) {
        // Moved out of the watched folders: gone, as far as they go.
        e.dev = from->dev;
        n.kind = NameKind::Delete;
        n.path = from->path;
    } else if (rename && to && !from) {
        // Moved in from elsewhere: new here.
        if (is_dir) marks_.mark_new(to->path);
        e.dev = to->dev;
        n.kind = NameKind::Create;
        n.path = to->path;
    } else if (rename && from && to) {
        if (is_dir) marks_.renamed(from->path, to->path);
        n.kind = NameKind::Rename;
        n.path = from->path;
        n.new_path = to->path;
        // Either side would do, as a rename cannot cross filesystems.
        e.dev = to->dev;
        if (::lstat(to->path.c_str(), &st) == 0) n.ino = st.st_ino;
    } else if (one) {
        e.dev = one->dev;
        n.path = one->path;
        // The first matching bit decides: a mask with both FAN_CREATE and FAN_CLOSE_WRITE gives
        // Create.
        if ((event.mask & FAN_CREATE) != 0) {
            n.kind = NameKind::Create;
            if (is_dir) marks_.mark_new(one->path);
        } else if ((event.mask & FAN_DELETE) != 0) {
            n.kind = NameKind::Delete;
        } else if ((event.mask & FAN_CLOSE_WRITE) != 0) {
            n.kind = NameKind::Write;
        } else {
            return std::nullopt;
        }
        // A deleted name is not looked up, since another file may stand there by now. If the
        // lookup fails, inode and time keep their defaults.
        if (n.kind != NameKind::Delete && ::lstat(one->path.c_str(), &st) == 0) {
            n.ino = st.st_ino;
            e.mtime_ns = mtime_of(st);
        }
    } else {
        return std::nullopt;
    }
    return e;
}

std::optional<std::uint32_t> NameJournal::uid_of(std::uint32_t pid) {
    auto [it, fresh] = uid_of_.try_emplace(pid);
    // A failed lookup is cached too, so a process already gone is not searched for again in /proc.
    if (!fresh) return it->second;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        // Real, effective, saved and file-system.
        unsigned long ids[4] = {};
        if (std::sscanf(line.c_str() + 4, "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) ==
            4)
            it->second = static_cast<std::uint32_t>(ids[3]);
        break;
    }
    return it->second;
}

std::uint32_t NameJournal::user_of(const NameEvent& n) {
    if (const auto uid = uid_of(n.pid)) return *uid;
    // After a rename the file stands at its new name, so the owner is looked up there.
    const std::string& at = n.kind == NameKind::Rename ? n.new_path : n.path;
    struct stat st {};
    if (n.kind != NameKind::Delete && ::lstat(at.c_str(), &st) == 0) return st.st_uid;
    if (::lstat(fs::path(at).parent_path().c_str(), &st) == 0) return st.st_uid;
    // With neither process, file nor folder to ask, the name counts for root.
    return 0;
}

}  // namespace brenix::platform
