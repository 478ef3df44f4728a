// What a watcher last knew of each file below its folders, so that after
// missing changes (an OS queue overflow) it can tell which files changed
// since, and so that a change that only touched a file's attributes can be
// told from one that touched its content.
//
// Compact: per folder, a vector of fixed-size entries sorted by a 64-bit hash
// of the file's name (names themselves are not kept). Two names
// of one folder with the same hash count as one file; at worst that file is
// reported again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brenix::platform {

// What identifies a file's state on disk.
struct FileStamp {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // content last written
    std::int64_t ctime_ns = 0;  // anything last changed (content, attributes, name)

    bool same_content(const FileStamp& o) const {
        return inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
    }
    bool operator==(const FileStamp&) const = default;
};

class FileIndex {
  public:
    using Native = std::filesystem::path::string_type;

    // A file found in a folder walk, with what it is now.
    struct Listed {
        Native name;
        FileStamp stamp;
    };

    // What a walk of one folder found against what the index held, by how
    // urgently each needs judging.
    struct FolderChanges {
        // Names the index did not know (new files, files renamed in). The
        // flag says the content may be new: false for a file that left
        // another name of this folder with its content as it was.
        std::vector<std::pair<Native, bool>> new_names;
        // Size or modification time changed: the content was rewritten.
        std::vector<Native> rewritten;
        // Only the change time moved: attributes, maybe content written back
        // with its old size and time.
        std::vector<Native> touched;
        // How many known names were gone.
        std::size_t gone = 0;
    };

    // Sets what is known of `name` in `folder`.
    void set(const Native& folder, const Native& name, const FileStamp& stamp);
    std::optional<FileStamp> get(const Native& folder, const Native& name) const;
    void erase(const Native& folder, const Native& name);

    bool has_folder(const Native& folder) const;
    // Forgets the files of the folder (not those of folders below it).
    void erase_folder(const Native& folder);
    // Forgets the folder and everything below it.
    void erase_tree(const Native& folder);
    // The folder and everything below it now live at `to`.
    void rename_tree(const Native& from, const Native& to);

    // Replaces what is known of `folder` with `listed` and returns what
    // differs. A folder the index did not know reports every file as new.
    FolderChanges refresh(const Native& folder, const std::vector<Listed>& listed);

    std::size_t files() const;
    // Memory held, counted from the containers' sizes and capacities.
    std::size_t bytes() const;

  private:
    struct Entry {
        std::uint64_t name_hash;
        FileStamp stamp;
    };
    // Sorted by name hash, plus the names added since it was last sorted (a
    // short unsorted run, merged in when it grows): adding a file to a big
    // folder costs no move of the whole vector. Names removed from the
    // sorted run stay as marked holes until the next merge.
    struct Folder {
        std::vector<Entry> sorted;
        std::vector<Entry> recent;
        std::size_t holes = 0;
    };

    static std::uint64_t hash_name(const Native& name);
    static Entry* find(Folder& folder, std::uint64_t hash);
    static void merge(Folder& folder);

    std::unordered_map<Native, Folder> folders_;
};

}  // namespace brenix::platform
