// The information records after a fanotify event's metadata, as the watcher
// and the preserver read them: well-formed ones give their directory, name
// and pidfd; records that claim more than the event holds end the reading
// without anything read past the event.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/fanotify_events.h"

namespace brenix::platform {
namespace {

// An event built byte by byte: metadata, then records.
class EventBytes {
  public:
    EventBytes() { bytes_.resize(sizeof(fanotify_event_metadata)); }

    // A directory record: header, fsid, handle, then `name` as given (the
    // caller adds the terminating NUL where it wants one).
    EventBytes& dir_record(std::uint8_t type, const std::string& handle, const std::string& name,
                           int len_delta = 0) {
        std::string rec(sizeof(fanotify_event_info_header), '\0');
        rec.append(sizeof(__kernel_fsid_t), '\x07');
        const std::uint32_t handle_bytes = static_cast<std::uint32_t>(handle.size());
        const std::int32_t handle_type = 1;
        rec.append(reinterpret_cast<const char*>(&handle_bytes), sizeof handle_bytes);
        rec.append(reinterpret_cast<const char*>(&handle_type), sizeof handle_type);
        rec += handle;
        rec += name;
        return record(type, rec, len_delta);
    }

    EventBytes& pidfd_record(int pidfd) {
        std::string rec(sizeof(fanotify_event_info_header), '\0');
        rec.append(reinterpret_cast<const char*>(&pidfd), sizeof pidfd);
        return record(FAN_EVENT_INFO_TYPE_PIDFD, rec, 0);
    }

    // The event's bytes, 8-byte aligned as for_each_fanotify_event leaves them.
    const fanotify_event_metadata& event() {
        fanotify_event_metadata meta{};
        meta.event_len = static_cast<std::uint32_t>(bytes_.size());
        meta.vers = FANOTIFY_METADATA_VERSION;
        meta.metadata_len = sizeof meta;
        meta.fd = FAN_NOFD;
        std::memcpy(bytes_.data(), &meta, sizeof meta);
        aligned_.assign((bytes_.size() + 7) / 8, 0);
        std::memcpy(aligned_.data(), bytes_.data(), bytes_.size());
        return *reinterpret_cast<const fanotify_event_metadata*>(aligned_.data());
    }

  private:
    EventBytes& record(std::uint8_t type, std::string rec, int len_delta) {
        fanotify_event_info_header hdr{};
        hdr.info_type = type;
        hdr.len = static_cast<std::uint16_t>(static_cast<int>(rec.size()) + len_delta);
        std::memcpy(rec.data(), &hdr, sizeof hdr);
        bytes_.insert(bytes_.end(), rec.begin(), rec.end());
        return *this;
    }

    std::vector<char> bytes_;
    std::vector<std::uint64_t> aligned_;
};

TEST(FanotifyInfo, ReadsDirectoriesNamesAndThePidfd) {
    EventBytes e;
    e.pidfd_record(42)
        .dir_record(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, "abcd", std::string("viejo.doc\0\0\0", 12))
        .dir_record(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, "efgh", std::string("nuevo.doc\0", 10));
    const FanotifyInfo info = read_fanotify_info(e.event());
    EXPECT_EQ(info.pidfd, 42);
    EXPECT_FALSE(info.place);
    ASSERT_TRUE(info.old_place && info.new_place);
    EXPECT_EQ(info.old_place->name, "viejo.doc");
    EXPECT_EQ(info.new_place->name, "nuevo.doc");
    EXPECT_NE(info.old_place->dir_key(), info.new_place->dir_key());
    EXPECT_EQ(info.old_place->dir_key().size(), sizeof(__kernel_fsid_t) + sizeof(int) + 4);

    EventBytes self;
    self.dir_record(FAN_EVENT_INFO_TYPE_DFID_NAME, "abcd", std::string(".\0", 2));
    const FanotifyInfo dir = read_fanotify_info(self.event());
    ASSERT_TRUE(dir.place);
    EXPECT_TRUE(dir.place->names_the_directory());
    EXPECT_EQ(dir.place->dir_key(), info.old_place->dir_key());
}

TEST(FanotifyInfo, RecordsThatDoNotFitTheEventAreNotRead) {
    struct Case {
        const char* what;
        std::string handle;
        std::string name;
        int len_delta;
        bool place_read;
        std::string name_read;
    };
    const std::vector<Case> cases = {
        // The name runs to the record's end without a NUL: read up to it.
        {"name without its NUL", "abcd", "informe", 0, true, "informe"},
        // The record says it is longer than the event.
        {"record past the event", "abcd", std::string("a\0", 2), 64, false, ""},
        // The record is shorter than its own handle.
        {"handle past the record", "abcdefgh", "", -6, false, ""},
        // A record shorter than its header would never end the loop.
        {"length below the header", "abcd", "", -22, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventBytes e;
        e.dir_record(FAN_EVENT_INFO_TYPE_DFID_NAME, c.handle, c.name, c.len_delta);
        const FanotifyInfo info = read_fanotify_info(e.event());
        EXPECT_EQ(info.place.has_value(), c.place_read);
        if (info.place && c.place_read) {
            EXPECT_EQ(info.place->name, c.name_read);
        }
    }
}

}  // namespace
}  // namespace brenix::platform
