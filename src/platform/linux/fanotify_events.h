// Walking the events of one read() from a fanotify descriptor, and the
// information records that follow each event's metadata.
#pragma once

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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

// A directory (as a file handle on a filesystem) and a name in it, from one
// information record. Points into the event it was read from.
struct FanotifyPlace {
    const __kernel_fsid_t* fsid = nullptr;
    const file_handle* handle = nullptr;
    // Empty, or ".", where the record names the directory itself.
    std::string_view name;

    // The directory's key: filesystem, handle type and handle bytes.
    std::string dir_key() const {
        std::string key(reinterpret_cast<const char*>(fsid), sizeof *fsid);
        key.append(reinterpret_cast<const char*>(&handle->handle_type), sizeof handle->handle_type);
        key.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
        return key;
    }
    bool names_the_directory() const { return name.empty() || name == "."; }
};

// What an event's information records say. Each record is checked against
// the event's length, and so is each handle and name inside one: a record
// that does not fit ends the reading.
struct FanotifyInfo {
    int pidfd = -1;                          // the caller's to close
    std::optional<FanotifyPlace> place;      // FAN_EVENT_INFO_TYPE_DFID(_NAME)
    std::optional<FanotifyPlace> old_place;  // the source of a rename
    std::optional<FanotifyPlace> new_place;  // its target
};

inline FanotifyInfo read_fanotify_info(const fanotify_event_metadata& ev) {
    FanotifyInfo info;
    const char* p = reinterpret_cast<const char*>(&ev) + ev.metadata_len;
    const char* const end = reinterpret_cast<const char*>(&ev) + ev.event_len;
    while (end - p >= static_cast<std::ptrdiff_t>(sizeof(fanotify_event_info_header))) {
        const auto* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
        if (hdr->len < sizeof *hdr || hdr->len > end - p) break;
        const char* const record_end = p + hdr->len;
        switch (hdr->info_type) {
            case FAN_EVENT_INFO_TYPE_PIDFD: {
                if (hdr->len >= sizeof(fanotify_event_info_pidfd))
                    info.pidfd = reinterpret_cast<const fanotify_event_info_pidfd*>(p)->pidfd;
                break;
            }
            case FAN_EVENT_INFO_TYPE_DFID:
            case FAN_EVENT_INFO_TYPE_DFID_NAME:
            case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
            case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: {
                const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(p);
                const char* handle_at = reinterpret_cast<const char*>(fid->handle);
                if (record_end - handle_at < static_cast<std::ptrdiff_t>(sizeof(file_handle)))
                    return info;
                const auto* handle = reinterpret_cast<const file_handle*>(handle_at);
                const char* name = reinterpret_cast<const char*>(handle->f_handle);
                if (handle->handle_bytes > static_cast<std::size_t>(record_end - name)) return info;
                name += handle->handle_bytes;
                FanotifyPlace place{&fid->fsid, handle, {}};
                if (hdr->info_type != FAN_EVENT_INFO_TYPE_DFID)
                    place.name = std::string_view(name, strnlen(name, record_end - name));
                if (hdr->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
                    info.old_place = place;
                } else if (hdr->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                    info.new_place = place;
                } else {
                    info.place = place;
                }
                break;
            }
            default:
                break;
        }
        p = record_end;
    }
    return info;
}

}  // namespace brenix::platform
