#include "platform/file_index.h"

#include <algorithm>
#include <iterator>

namespace brenix::platform {
namespace {

bool is_under(const FileIndex::Native& path, const FileIndex::Native& prefix) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() == prefix.size()) return true;
    const auto sep = path[prefix.size()];
    return sep == '/' || sep == '\\';
}

}  // namespace

std::uint64_t FileIndex::hash_name(const Native& name) {
    // FNV-1a over the name's code units: the same on every run and platform.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const auto c : name) {
        h ^= static_cast<std::uint64_t>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

namespace {

// Marks a name removed from a folder's sorted run.
constexpr std::uint64_t kHole = ~std::uint64_t{0};
// Names added since the last sort that a folder keeps before merging them.
constexpr std::size_t kRecentMax = 512;

}  // namespace

FileIndex::Entry* FileIndex::find(Folder& folder, std::uint64_t hash) {
    const auto it =
        std::lower_bound(folder.sorted.begin(), folder.sorted.end(), hash,
                         [](const Entry& e, std::uint64_t h) { return e.name_hash < h; });
    if (it != folder.sorted.end() && it->name_hash == hash && it->stamp.inode != kHole) {
        return &*it;
    }
    for (Entry& e : folder.recent) {
        if (e.name_hash == hash) return &e;
    }
    return nullptr;
}

void FileIndex::merge(Folder& folder) {
    if (folder.recent.empty() && folder.holes == 0) return;
    std::sort(folder.recent.begin(), folder.recent.end(),
              [](const Entry& a, const Entry& b) { return a.name_hash < b.name_hash; });
    std::vector<Entry> merged;
    merged.reserve(folder.sorted.size() - folder.holes + folder.recent.size());
    std::merge(folder.sorted.begin(), folder.sorted.end(), folder.recent.begin(),
               folder.recent.end(), std::back_inserter(merged),
               [](const Entry& a, const Entry& b) { return a.name_hash < b.name_hash; });
    std::erase_if(merged, [](const Entry& e) { return e.stamp.inode == kHole; });
    // A name both removed and added again: its hole went above, one entry stays.
    merged.erase(
        std::unique(merged.begin(), merged.end(),
                    [](const Entry& a, const Entry& b) { return a.name_hash == b.name_hash; }),
        merged.end());
    folder.sorted = std::move(merged);
    folder.recent.clear();
    folder.recent.shrink_to_fit();
    folder.holes = 0;
}

void FileIndex::set(const Native& folder, const Native& name, const FileStamp& stamp) {
    Folder& f = folders_[folder];
    const std::uint64_t h = hash_name(name);
    if (Entry* e = find(f, h)) {
        e->stamp = stamp;
        return;
    }
    f.recent.push_back(Entry{h, stamp});
    if (f.recent.size() > kRecentMax) merge(f);
}

std::optional<FileStamp> FileIndex::get(const Native& folder, const Native& name) const {
    const auto f = folders_.find(folder);
    if (f == folders_.end()) return std::nullopt;
    // find() only reads; it takes a mutable folder to hand out a mutable entry.
    const Entry* e = find(const_cast<Folder&>(f->second), hash_name(name));
    if (!e) return std::nullopt;
    return e->stamp;
}

void FileIndex::erase(const Native& folder, const Native& name) {
    const auto f = folders_.find(folder);
    if (f == folders_.end()) return;
    Folder& fo = f->second;
    Entry* e = find(fo, hash_name(name));
    if (!e) return;
    if (e >= fo.recent.data() && e < fo.recent.data() + fo.recent.size()) {
        *e = fo.recent.back();
        fo.recent.pop_back();
        return;
    }
    e->stamp.inode = kHole;
    fo.holes += 1;
    if (fo.holes > kRecentMax && fo.holes > fo.sorted.size() / 4) merge(fo);
}

bool FileIndex::has_folder(const Native& folder) const {
    return folders_.contains(folder);
}

void FileIndex::erase_folder(const Native& folder) {
    folders_.erase(folder);
}

void FileIndex::erase_tree(const Native& folder) {
    std::erase_if(folders_, [&](const auto& entry) { return is_under(entry.first, folder); });
}

void FileIndex::rename_tree(const Native& from, const Native& to) {
    std::vector<std::pair<Native, Folder>> moved;
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (!is_under(it->first, from)) {
            ++it;
            continue;
        }
        moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
        it = folders_.erase(it);
    }
    for (auto& [path, f] : moved)
        folders_[path] = std::move(f);
}

FileIndex::FolderChanges FileIndex::refresh(const Native& folder,
                                            const std::vector<Listed>& listed) {
    FolderChanges changes;
    std::vector<Entry> fresh;
    fresh.reserve(listed.size());
    for (const auto& l : listed)
        fresh.push_back(Entry{hash_name(l.name), l.stamp});
    std::vector<std::size_t> order(listed.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return fresh[a].name_hash < fresh[b].name_hash;
    });

    const auto known_it = folders_.find(folder);
    if (known_it != folders_.end()) merge(known_it->second);
    if (known_it == folders_.end()) {
        for (const auto& l : listed)
            changes.new_names.emplace_back(l.name, true);
    } else {
        const std::vector<Entry>& known = known_it->second.sorted;
        // Walk both sorted lists at once.
        std::vector<std::size_t> unknown;  // indexes into `listed`
        std::vector<bool> still_there(known.size(), false);
        std::size_t k = 0;
        for (const std::size_t i : order) {
            const std::uint64_t h = fresh[i].name_hash;
            while (k < known.size() && known[k].name_hash < h)
                ++k;
            if (k == known.size() || known[k].name_hash != h) {
                unknown.push_back(i);
                continue;
            }
            still_there[k] = true;
            const FileStamp& was = known[k].stamp;
            const FileStamp& now = listed[i].stamp;
            if (!now.same_content(was)) {
                changes.rewritten.push_back(listed[i].name);
            } else if (now.ctime_ns != was.ctime_ns) {
                changes.touched.push_back(listed[i].name);
            }
        }
        // A rename within the folder keeps the inode, size and time: look the
        // new names up among the gone ones by inode.
        std::vector<FileStamp> gone;
        for (std::size_t j = 0; j < known.size(); ++j) {
            if (!still_there[j]) gone.push_back(known[j].stamp);
        }
        changes.gone = gone.size();
        const auto by_inode = [](const FileStamp& a, const FileStamp& b) {
            return a.inode < b.inode;
        };
        std::sort(gone.begin(), gone.end(), by_inode);
        for (const std::size_t i : unknown) {
            const FileStamp& now = listed[i].stamp;
            auto [first, last] = std::equal_range(gone.begin(), gone.end(), now, by_inode);
            const bool same =
                std::any_of(first, last, [&](const FileStamp& g) { return g.same_content(now); });
            changes.new_names.emplace_back(listed[i].name, !same);
        }
    }

    std::vector<Entry> sorted;
    sorted.reserve(fresh.size());
    for (const std::size_t i : order)
        sorted.push_back(fresh[i]);
    // Two names with one hash: keep the first.
    sorted.erase(
        std::unique(sorted.begin(), sorted.end(),
                    [](const Entry& a, const Entry& b) { return a.name_hash == b.name_hash; }),
        sorted.end());
    sorted.shrink_to_fit();
    folders_[folder] = Folder{std::move(sorted), {}, 0};
    return changes;
}

std::size_t FileIndex::files() const {
    std::size_t n = 0;
    for (const auto& [folder, f] : folders_)
        n += f.sorted.size() - f.holes + f.recent.size();
    return n;
}

std::size_t FileIndex::bytes() const {
    // A hash node holds the key, the vector and a next pointer, plus its
    // bucket slot.
    constexpr std::size_t kNode = sizeof(Native) + sizeof(Folder) + 2 * sizeof(void*);
    std::size_t n = folders_.bucket_count() * sizeof(void*);
    for (const auto& [folder, f] : folders_) {
        n += kNode + (f.sorted.capacity() + f.recent.capacity()) * sizeof(Entry);
        if (folder.capacity() >= sizeof(Native)) {
            n += (folder.capacity() + 1) * sizeof(Native::value_type);
        }
    }
    return n;
}

}  // namespace brenix::platform
