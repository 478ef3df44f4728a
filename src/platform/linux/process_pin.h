// A process held by a pidfd: signals sent through it reach that process or
// nobody, never a later one that got the same id.
#pragma once

#include <cstdint>
#include <memory>

#include "base/change.h"
#include "platform/linux/unique_fd.h"

namespace brenix::platform {

class PidfdPin final : public ProcessPin {
  public:
    explicit PidfdPin(int pidfd) : fd_(pidfd) {}
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
};

// A pidfd for `pid`, or -1 (the process is gone, or pidfds are unsupported).
int open_pidfd(std::uint32_t pid);

// Whether the process behind `pidfd` has ended, reaped or not (its pidfd is
// readable from then on).
bool pidfd_ended(int pidfd);

// What /proc says about `pid` with `pin` (may be null) kept beside it; the
// executable path and user are left empty/0 when they cannot be read.
ChangeWriter describe_writer(std::uint32_t pid, std::shared_ptr<const ProcessPin> pin);

}  // namespace brenix::platform
