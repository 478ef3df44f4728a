/*
 * Groups processes by program and parentage, using only the facts the caller's lookup returns.
 * Nothing is kept between calls, and since each lookup may find the process gone, a missing answer
 * is handled wherever one is asked for.
 */
#include "base/writers.h"

#include <algorithm>

namespace brenix {

std::uint32_t eldest_same_program(std::uint32_t pid, const KinOf& kin_of,
                                  const std::function<bool(std::uint32_t)>& may_join) {
    const auto facts = kin_of(pid);
    if (!facts || facts->exe_path.empty()) return pid;
    std::uint32_t root = pid;
    // The hop limit ends the climb even if reused ids make the parent links run in a circle.
    for (std::uint32_t p = facts->parent, hops = 0; p > 1 && hops < 64; ++hops) {
        const auto f = kin_of(p);
        if (!f || f->exe_path != facts->exe_path || (may_join && !may_join(p))) break;
        // A pool is one user's: the climb stops below a process of another
        // user (a server whose child works for a user) and below a session
        // leader.
        if (f->uid != facts->uid || (f->session != 0 && f->session == p)) break;
        root = p;
        p = f->parent;
    }
    return root;
}

std::optional<std::uint32_t> one_writer(const std::vector<std::uint32_t>& found,
                                        const KinOf& kin_of) {
    if (found.empty()) return std::nullopt;
    const auto first = kin_of(found.front());
    if (!first) return std::nullopt;
    std::uint32_t chosen = 0;
    for (const std::uint32_t pid : found) {
        const auto f = kin_of(pid);
        if (!f) continue;
        if (f->exe_path != first->exe_path) return std::nullopt;
        // With 100 the parent of 120 and 130, and all three found, only 100 has a parent outside
        // the list and is chosen.
        const bool top = std::find(found.begin(), found.end(), f->parent) == found.end();
        if (top && (chosen == 0 || pid < chosen)) chosen = pid;
    }
    return chosen != 0 ? chosen : found.front();
}

std::string pool_key(std::uint32_t pid, std::uint32_t parent, const std::string& exe_path) {
    // Without a known parent and program, unrelated processes would share a key, so the pid stands
    // alone: "pid 42" against "10 /usr/bin/tool".
    if (parent <= 1 || exe_path.empty()) return "pid " + std::to_string(pid);
    return std::to_string(parent) + " " + exe_path;
}

}  // namespace brenix
