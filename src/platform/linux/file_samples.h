// Sampled reads of a descriptor already open, for code of this platform that
// must read a file it has checked (its identity, its marks) first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/files.h"

namespace brenix::platform {

// Reads `fd` (a regular file) in the pieces read_file_samples takes.
ReadResult<FileSamples> read_samples_of(int fd, std::span<std::uint8_t> buffer, std::size_t head);

}  // namespace brenix::platform
