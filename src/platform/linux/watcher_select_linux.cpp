// Which watcher a guard gets: fanotify when it may (it names the process
// behind each change), inotify otherwise. BRENIX_WATCHER=inotify|fanotify
// forces one; a forced fanotify that cannot start still falls back.
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "platform/linux/watcher_backends.h"

namespace brenix::platform {
namespace {

// An inotify watcher that says why it stands in for fanotify.
class FallbackWatcher final : public FileWatcher {
  public:
    FallbackWatcher(std::unique_ptr<FileWatcher> inner, std::string reason)
        : inner_(std::move(inner)), reason_(std::move(reason)) {}
    Status watch(const std::filesystem::path& root) override { return inner_->watch(root); }
    WatcherHealth health() override {
        auto h = inner_->health();
        h.fallback_reason = reason_;
        return h;
    }

  private:
    std::unique_ptr<FileWatcher> inner_;
    std::string reason_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> create_file_watcher(FileWatcher::Callback callback) {
    const char* forced = std::getenv("BRENIX_WATCHER");
    const std::string choice = forced != nullptr ? forced : "";
    if (choice == "inotify") return create_inotify_watcher(std::move(callback));
    auto fan = create_fanotify_watcher(callback);
    if (fan) return fan;
    log().info("Vigilancia con inotify: fanotify no disponible ({})", fan.error());
    auto ino = create_inotify_watcher(std::move(callback));
    if (!ino) return ino;
    return std::unique_ptr<FileWatcher>(new FallbackWatcher(std::move(ino.value()), fan.error()));
}

}  // namespace brenix::platform
