// Read leases. The kernel refuses one while anyone has the file open for
// writing, and holds a writer's open (or a truncate by name) of a leased file
// until the lease is given back. A writer breaking a lease signals its holder,
// with SIGIO unless the descriptor names another signal: this process ignores
// SIGIO, its holder lets the lease go by itself.
#pragma once

#include <fcntl.h>
#include <signal.h>

namespace brenix::platform {

// Takes a read lease on `fd`, a descriptor opened read-only: false when
// someone has the file open for writing (errno EAGAIN), or the filesystem
// or the process's rights allow no lease.
inline bool take_read_lease(int fd) {
    static const bool ignoring = [] {
        ::signal(SIGIO, SIG_IGN);
        return true;
    }();
    (void)ignoring;
    return ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

inline void give_lease_back(int fd) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
}

}  // namespace brenix::platform
