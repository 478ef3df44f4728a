// The journal of names: what the notification group's events say of the
// names in the watched folders (made, deleted, renamed, written), by which
// process and on whose share of the name history, for the restore to replay.
// The marks follow the folders: a folder deleted is forgotten, one made or
// moved in is marked, one renamed keeps its marks under its new path.
//
// Called on the preserver's reading thread with the preserver's lock held.
#pragma once

#include <sys/fanotify.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "platform/linux/folder_marks.h"
#include "platform/linux/vault_index.h"

namespace brenix::platform {

// One name event, on filesystem `dev`; a written file's modification time
// as the event was read.
struct JournalEntry {
    NameEvent name;
    dev_t dev = 0;
    std::int64_t mtime_ns = 0;
};

class NameJournal {
  public:
    explicit NameJournal(FolderMarks& marks) : marks_(marks) {}

    // The name `event` reports, at `at_ns`; none for an event that names
    // nothing in the watched folders, or a folder deleted. Its user is not
    // filled in (see user_of()).
    std::optional<JournalEntry> read(const fanotify_event_metadata& event, std::int64_t at_ns);
    // Whose share a name takes: its process's user (its file-system user),
    // else (the process gone before its event was read) the owner of the
    // file, else of its folder.
    std::uint32_t user_of(const NameEvent& n);
    // A quiet spell: what was learnt of processes is forgotten.
    void forget_processes() { uid_of_.clear(); }

  private:
    std::optional<std::uint32_t> uid_of(std::uint32_t pid);

    FolderMarks& marks_;
    std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> uid_of_;
};

}  // namespace brenix::platform
