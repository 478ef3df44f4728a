// ReadDirectoryChangesW watcher. Each watched root is one directory handle
// with a recursive change request in flight; the completions arrive on one I/O
// completion port that a reader thread drains, and a delivery thread hands the
// records to the hand-off, whose delivery thread passes them to the callback
// (which may block).
//
// The system reports a written file as added and then modified once per
// write, and never says when its writer closed it. Those reports are held
// until the file has been left alone for a moment and then go out as one
// Create (new file) or one Modify (existing file), so that the rules read the
// finished content.
//
// A root that is not there (not created yet, or gone) is looked for again
// every half second and watched, with what it holds reported, once it is.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/change_handoff.h"
#include "platform/text.h"
#include "platform/watcher.h"
#include "platform/windows/win32.h"

namespace brenix::platform {
namespace {

namespace fs = std::filesystem;
using win32::UniqueHandle;
using SteadyClock = std::chrono::steady_clock;

// With no close to wait for, a file left alone this long counts as written:
// the only signal there is, so it is kept short to judge an attack early.
constexpr auto kWriteSettleTime = std::chrono::milliseconds(500);
// Bytes of records waiting for delivery before the reader stops taking more
// from the system; the system's own buffer then overflows, which is reported.
constexpr std::size_t kHandoffBytes = std::size_t{32} << 20;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                                FILE_NOTIFY_CHANGE_SECURITY;
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr auto kLostRootRecheck = std::chrono::milliseconds(500);

// Completion keys of the reader's own packets; a watch's key is its address.
constexpr ULONG_PTR kStopKey = 1;
constexpr ULONG_PTR kRegisterKey = 2;

struct Watch {
    std::wstring root;       // the path given to watch()
    std::wstring folder;     // the folder whose changes are read
    std::wstring only_name;  // a single watched file: its name in `folder`
    UniqueHandle handle;
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
    bool pending = false;
    std::promise<Status> registered;
};

std::wstring join(const std::wstring& folder, std::wstring_view name) {
    std::wstring out = folder;
    if (!out.empty() && out.back() != L'\\' && out.back() != L'/') out.push_back(L'\\');
    out.append(name);
    return out;
}

bool is_plain_folder(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
           !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

class DirectoryWatcher final : public FileWatcher {
  public:
    DirectoryWatcher(UniqueHandle port, Callback callback)
        : port_(std::move(port)), handoff_(std::move(callback), {kWriteSettleTime, kHandoffBytes}) {
        reader_ = std::thread([this] { read_loop(); });
    }

    ~DirectoryWatcher() override {
        // Wakes a reader waiting for room, and delivers nothing more.
        handoff_.stop();
        ::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
        reader_.join();
    }

    Status watch(const fs::path& root) override {
        const std::wstring path = root.native();
        {
            std::lock_guard lock(roots_mutex_);
            auto& r = roots_[path];
            if (r.state == RootState::Watched) return Status::success();
            // Taken as watched while it is being registered, so that the
            // reader does not look for it as a lost root meanwhile.
            r.state = RootState::Watched;
        }
        DWORD code = ERROR_SUCCESS;
        auto w = open_watch(path, code);
        if (!w) return note_root(path, code);
        // The reader thread issues every request, so that none is tied to a
        // thread that may end before the watcher does.
        auto registered = w->registered.get_future();
        if (!::PostQueuedCompletionStatus(port_.get(), 0, kRegisterKey,
                                          reinterpret_cast<OVERLAPPED*>(w.get()))) {
            return note_root(path, ::GetLastError());
        }
        (void)w.release();  // owned by the reader thread from here on
        Status s = registered.get();
        if (s) note_root(path, ERROR_SUCCESS);
        return s;
    }

    WatcherHealth health() override {
        WatcherHealth h;
        h.backend = "ReadDirectoryChangesW";
        std::lock_guard lock(roots_mutex_);
        for (const auto& [path, r] : roots_) {
            h.roots.push_back(RootHealth{fs::path(path), r.state, r.reason});
        }
        h.watches_refused = watches_refused_;
        h.queue_overflows = queue_overflows_;
        return h;
    }

  private:
    struct Root {
        RootState state = RootState::Missing;
        std::string reason;
    };

    // Opens the folder to read for `path` and ties it to the port; nothing,
    // with the error code, when that cannot be done now.
    std::unique_ptr<Watch> open_watch(const std::wstring& path, DWORD& code) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            code = ::GetLastError();
            return nullptr;
        }
        auto w = std::make_unique<Watch>();
        w->root = path;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            w->folder = path;
        } else {
            // A single file: its folder is read, and only its own name kept.
            const fs::path root(path);
            w->folder = root.parent_path().native();
            w->only_name = root.filename().native();
            if (w->folder.empty()) w->folder = L".";
        }
        w->handle.reset(::CreateFileW(w->folder.c_str(), FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        if (!w->handle) {
            code = ::GetLastError();
            return nullptr;
        }
        if (::CreateIoCompletionPort(w->handle.get(), port_.get(),
                                     reinterpret_cast<ULONG_PTR>(w.get()), 0) == nullptr) {
            code = ::GetLastError();
            return nullptr;
        }
        return w;
    }

    // Records what became of a root; ERROR_SUCCESS means it is watched.
    Status note_root(const std::wstring& path, DWORD code) {
        std::lock_guard lock(roots_mutex_);
        auto& r = roots_[path];
        if (code == ERROR_SUCCESS) {
            r = Root{RootState::Watched, {}};
            return Status::success();
        }
        const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        if (!missing && r.state != RootState::Refused) ++watches_refused_;
        r = Root{missing ? RootState::Missing : RootState::Refused, win32::system_message(code)};
        return failure(path, code);
    }

    bool any_root_lost() {
        std::lock_guard lock(roots_mutex_);
        return std::any_of(roots_.begin(), roots_.end(),
                           [](const auto& r) { return r.second.state != RootState::Watched; });
    }

    // Reader thread: watches the roots that were not there before and now
    // are, and reports what they hold.
    void restore_lost_roots(std::vector<std::unique_ptr<Watch>>& watches) {
        std::vector<std::wstring> lost;
        {
            std::lock_guard lock(roots_mutex_);
            for (const auto& [path, r] : roots_) {
                if (r.state != RootState::Watched) lost.push_back(path);
            }
        }
        for (const auto& path : lost) {
            DWORD code = ERROR_SUCCESS;
            auto w = open_watch(path, code);
            if (w && !request_changes(*w)) {
                code = ::GetLastError();
                w.reset();
            }
            note_root(path, w ? ERROR_SUCCESS : code);
            if (!w) continue;
            const auto now = SteadyClock::now();
            if (w->only_name.empty()) {
                report_contents(path, now);
            } else {
                if (!handoff_.is_writing(path)) handoff_.note_write(path, /*created=*/true, now);
            }
            watches.push_back(std::move(w));
        }
    }

    static Failure failure(const std::wstring& path, DWORD code) {
        return Failure{"cannot watch " + win32::narrow(path) + ": " + win32::system_message(code)};
    }

    // ---- reader thread -------------------------------------------------

    bool request_changes(Watch& w) {
        w.overlapped = OVERLAPPED{};
        if (!::ReadDirectoryChangesW(w.handle.get(), w.buffer.data(), kBufferBytes,
                                     w.only_name.empty() ? TRUE : FALSE, kNotifyFilter, nullptr,
                                     &w.overlapped, nullptr)) {
            return false;
        }
        w.pending = true;
        return true;
    }

    void read_loop() {
        std::vector<std::unique_ptr<Watch>> watches;
        bool stopping = false;
        auto next_root_check = SteadyClock::now();
        for (;;) {
            if (!stopping && SteadyClock::now() >= next_root_check) {
                next_root_check = SteadyClock::now() + kLostRootRecheck;
                if (any_root_lost()) restore_lost_roots(watches);
            }
            const auto pending_requests = std::count_if(watches.begin(), watches.end(),
                                                        [](const auto& w) { return w->pending; });
            if (stopping && pending_requests == 0) break;
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok =
                ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped,
                                            stopping ? INFINITE : next_timeout(next_root_check));
            const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
            if (!ok && overlapped == nullptr) {
                if (error != WAIT_TIMEOUT) break;  // the port itself failed
                handoff_.flush_settled(SteadyClock::now());
                continue;
            }
            if (key == kStopKey) {
                // Requests in flight are cancelled and their completions
                // awaited: the system writes into their buffers until then.
                stopping = true;
                for (auto& w : watches) {
                    if (w->pending) ::CancelIoEx(w->handle.get(), &w->overlapped);
                }
                continue;
            }
            if (key == kRegisterKey) {
                std::unique_ptr<Watch> w(reinterpret_cast<Watch*>(overlapped));
                if (stopping || !request_changes(*w)) {
                    const DWORD code = stopping ? ERROR_OPERATION_ABORTED : ::GetLastError();
                    w->registered.set_value(failure(w->folder, code));
                    continue;  // no request in flight: freed here
                }
                w->registered.set_value(Status::success());
                watches.push_back(std::move(w));
                continue;
            }
            auto& w = *reinterpret_cast<Watch*>(key);
            w.pending = false;
            if (stopping) continue;
            if (!ok && error != ERROR_NOTIFY_ENUM_DIR) {
                push(WatchFailure{"stopped watching " + win32::narrow(w.folder) + ": " +
                                  win32::system_message(error)});
                continue;
            }
            if (!ok || bytes == 0) {
                // A folder that is gone reports nothing more: no new request.
                if (::GetFileAttributesW(w.folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
                    push(WatchFailure{"stopped watching " + win32::narrow(w.folder) +
                                      ": the folder is gone"});
                    note_root(w.root, ERROR_PATH_NOT_FOUND);
                    continue;
                }
                {
                    std::lock_guard lock(roots_mutex_);
                    ++queue_overflows_;
                }
                push(WatchFailure{"too many changes at once in " + win32::narrow(w.folder) +
                                  "; some were missed"});
            } else {
                handle_records(w, bytes);
            }
            // Holds the next request back while the hand-off is full: changes
            // meanwhile pile up in the system's buffer, which may overflow.
            handoff_.wait_for_room();
            if (!request_changes(w)) {
                push(WatchFailure{"stopped watching " + win32::narrow(w.folder) + ": " +
                                  win32::system_message(::GetLastError())});
            }
            handoff_.flush_settled(SteadyClock::now());
        }
    }

    DWORD next_timeout(SteadyClock::time_point next_root_check) {
        if (any_root_lost()) {
            const auto due =
                std::chrono::ceil<std::chrono::milliseconds>(next_root_check - SteadyClock::now());
            const DWORD wait = static_cast<DWORD>(std::clamp<long long>(due.count(), 1, 500));
            return std::min(wait, next_write_timeout());
        }
        return next_write_timeout();
    }

    DWORD next_write_timeout() const {
        const auto due = handoff_.next_settle(SteadyClock::now());
        if (!due) return INFINITE;
        return static_cast<DWORD>(std::clamp<long long>(due->count(), 1, 1000));
    }

    void handle_records(const Watch& w, DWORD bytes) {
        const auto* base = reinterpret_cast<const unsigned char*>(w.buffer.data());
        for (DWORD offset = 0; offset < bytes;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (w.only_name.empty() ||
                ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()),
                                       w.only_name.data(), static_cast<int>(w.only_name.size()),
                                       TRUE) == CSTR_EQUAL) {
                handle_action(info->Action, join(w.folder, name));
            }
            if (info->NextEntryOffset == 0) break;
            offset += info->NextEntryOffset;
        }
    }

    void handle_action(DWORD action, const std::wstring& path) {
        const auto now = SteadyClock::now();
        switch (action) {
            case FILE_ACTION_ADDED:
                if (is_plain_folder(path)) {
                    push_change(ChangeKind::Create, path);
                    report_contents(path, now);
                } else {
                    handoff_.forget_write(path);
                    handoff_.note_write(path, /*created=*/true, now);
                }
                break;
            case FILE_ACTION_MODIFIED:
                handoff_.note_write(path, /*created=*/false, now);
                break;
            case FILE_ACTION_REMOVED:
                handoff_.forget_write(path);
                push_change(ChangeKind::Remove, path);
                break;
            case FILE_ACTION_RENAMED_OLD_NAME:
                handoff_.forget_write(path);
                push_change(ChangeKind::Modify, path);
                break;
            case FILE_ACTION_RENAMED_NEW_NAME:
                push_change(ChangeKind::Modify, path);
                break;
            default:
                break;
        }
    }

    // A folder that appeared with content (moved in from elsewhere): what it
    // holds is new to the watched tree. Links inside are not followed.
    void report_contents(const std::wstring& folder, SteadyClock::time_point now) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                            ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::wstring child = it->path().native();
            if (is_plain_folder(child)) {
                push_change(ChangeKind::Create, child);
            } else {
                if (!handoff_.is_writing(child)) handoff_.note_write(child, /*created=*/true, now);
            }
        }
    }

    void push_change(ChangeKind kind, const std::wstring& path) {
        handoff_.push_change(kind, path);
    }

    void push(WatchFailure failure) { handoff_.push_failure(std::move(failure.message)); }

    UniqueHandle port_;
    ChangeHandoff handoff_;

    std::mutex roots_mutex_;
    std::map<std::wstring, Root> roots_;
    std::uint64_t watches_refused_ = 0;
    std::uint64_t queue_overflows_ = 0;

    std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> create_file_watcher(FileWatcher::Callback callback) {
    UniqueHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port) return Failure{"I/O completion port: " + win32::error_text(::GetLastError())};
    return std::unique_ptr<FileWatcher>(new DirectoryWatcher(std::move(port), std::move(callback)));
}

}  // namespace brenix::platform
