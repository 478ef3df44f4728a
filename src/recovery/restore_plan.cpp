/*
 * Turns recorded name changes and vault entries into a restore plan, without touching the disk.
 * plan_restore first replays the changes in scope, telling changed originals from newly made files
 * and following originals through renames. It then picks a kept copy for each original. Each event
 * is read against the state earlier ones left, so `names` must come oldest first.
 */
#include "recovery/restore_plan.h"

#include <algorithm>
#include <map>
#include <set>

namespace brenix::recovery {

// Compares whole components of the normalized paths, so /data/ab is not below /data/a.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto p = path.lexically_normal();
    const auto f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

// Say a.doc is renamed to a.doc.x at 5 and written there at 7: the original is a.doc, both names
// are its aliases, and its first damage is at 7. A copy kept at 6 under a.doc.x with the same
// inode can serve; one kept at 8 cannot.
RestorePlan plan_restore(const std::vector<NameEvent>& names,
                         const std::vector<VaultEntry>& entries, const AttackScope& scope,
                         std::int64_t until_ns) {
    const auto in_folder = [&](const std::string& p) {
        return !p.empty() && (scope.folder.empty() || is_below(p, scope.folder));
    };
    // What the attacker did, replayed in order: the original name behind
    // each current name, the originals it changed, the files it made.
    std::map<std::string, std::string> origin;
    std::map<std::string, std::set<std::string>> aliases;
    std::map<std::string, std::uint64_t> ino_of;
    std::set<std::string> originals;
    std::set<std::string> made;
    std::map<std::string, std::uint32_t> made_by;
    // When the attacker last touched each name: a later change is someone else's.
    std::map<std::string, std::int64_t> last_touch;
    // When the attacker first wrote or deleted each original: a copy kept
    // after that may hold its work, not the original.
    std::map<std::string, std::int64_t> first_damage;
    const auto damaged = [&](const std::string& o, std::int64_t at) {
        auto [it, fresh] = first_damage.emplace(o, at);
        if (!fresh) it->second = std::min(it->second, at);
    };
    const auto origin_of = [&](const std::string& p) {
        auto it = origin.find(p);
        return it != origin.end() ? it->second : p;
    };
    for (const auto& n : names) {
        // Without pids, time decides; with them, the process alone does.
        const bool ours = scope.pids.empty() ? n.at_ns <= until_ns : scope.pids.count(n.pid) != 0;
        // A rename counts when either end lies in the folder.
        if (!ours || !(in_folder(n.path) || in_folder(n.new_path))) continue;
        for (const auto* p : {&n.path, &n.new_path})
            if (!p->empty()) last_touch[*p] = std::max(last_touch[*p], n.at_ns);
        switch (n.kind) {
            case NameKind::Create:
                made.insert(n.path);
                made_by[n.path] = n.pid;
                break;
            case NameKind::Write:
                if (made.count(n.path) == 0) {
                    const auto o = origin_of(n.path);
                    originals.insert(o);
                    aliases[o].insert(n.path);
                    if (n.ino != 0) ino_of.emplace(o, n.ino);
                    damaged(o, n.at_ns);
                }
                break;
            case NameKind::Delete:
                // A made file that is deleted again is forgotten; deleting anything else damages
                // an original.
                if (made.erase(n.path) == 0) {
                    const auto o = origin_of(n.path);
                    originals.insert(o);
                    aliases[o].insert(n.path);
                    damaged(o, n.at_ns);
                }
                // The name is free now: a file that later appears under it must not be traced to
                // the old original.
                origin.erase(n.path);
                break;
            case NameKind::Rename:
                if (made.erase(n.path) != 0) {
                    made.insert(n.new_path);
                    made_by[n.new_path] = n.pid;
                } else {
                    // A rename leaves the contents intact, so it sets no first damage and copies
                    // kept after it still qualify. After a to b, then b to c, origin maps c
                    // straight to a.
                    const auto o = origin_of(n.path);
                    originals.insert(o);
                    aliases[o].insert(n.path);
                    aliases[o].insert(n.new_path);
                    origin[n.new_path] = o;
                    if (n.ino != 0) ino_of[o] = n.ino;
                    made_by[n.new_path] = n.pid;
                }
                origin.erase(n.path);
                break;
        }
    }

    RestorePlan plan;
    // Originals under new names are the attacker's files too.
    for (const auto& [current, o] : origin)
        if (current != o) made.insert(current);
    for (const auto& m : made) {
        // A name deleted and then created again is in both sets; it is planned as an original.
        if (originals.count(m) == 0) plan.attacker_files.emplace_back(m, made_by[m]);
    }
    for (const auto& o : originals) {
        const auto& names_of = aliases[o];
        const VaultEntry* best = nullptr;
        const auto ino = ino_of.find(o);
        const auto damage = first_damage.find(o);
        const std::int64_t kept_by =
            damage != first_damage.end() ? std::min(damage->second, until_ns) : until_ns;
        for (const auto& e : entries) {
            if (e.kind == EntryKind::Attacker || e.at_ns > kept_by) continue;
            if (e.path != o && names_of.count(e.path) == 0) continue;
            // An alias may have belonged to another file, so a copy kept under one must match the
            // inode when that is known.
            if (ino != ino_of.end() && e.ino != ino->second && e.path != o) continue;
            if (best == nullptr || e.at_ns >= best->at_ns) best = &e;
        }
        RestorePlan::Original original;
        original.path = o;
        if (best != nullptr) original.copy = *best;
        const auto touched = last_touch.find(o);
        original.attacker_done_ns =
            touched != last_touch.end() ? std::min(touched->second, until_ns) : until_ns;
        plan.originals.push_back(std::move(original));
    }
    return plan;
}

}  // namespace brenix::recovery
