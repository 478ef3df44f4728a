// Walking the events of one read() from a fanotify descriptor.
#pragma once

#include <sys/fanotify.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace brenix::platform {

// Calls `handle` with each whole event of `buf` (`len` bytes read). Events
// that carry names are only 4-byte aligned in the buffer while the metadata
// needs 8, so each event is copied to aligned storage first.
template <typename Handle>
void for_each_fanotify_event(const char* buf, ssize_t len, Handle&& handle) {
    static thread_local std::vector<std::uint64_t> one;
    ssize_t offset = 0;
    while (len - offset >= static_cast<ssize_t>(FAN_EVENT_METADATA_LEN)) {
        fanotify_event_metadata meta{};
        std::memcpy(&meta, buf + offset, sizeof meta);
        if (meta.event_len < FAN_EVENT_METADATA_LEN ||
            static_cast<ssize_t>(meta.event_len) > len - offset)
            break;
        one.resize((meta.event_len + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        std::memcpy(one.data(), buf + offset, meta.event_len);
        handle(*reinterpret_cast<const fanotify_event_metadata*>(one.data()));
        offset += static_cast<ssize_t>(meta.event_len);
    }
}

}  // namespace brenix::platform
