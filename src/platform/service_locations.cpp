// The fixed settings and key files of the system service, the same on every
// OS: set once at the service's start, read by each OS's settings location.
#include <mutex>

#include "platform/settings_location.h"

namespace brenix::platform {
namespace {

std::mutex service_mutex;
std::string service_settings;
std::string service_key;

}  // namespace

void use_service_locations(std::string settings_file, std::string key_file) {
    std::lock_guard lock(service_mutex);
    service_settings = std::move(settings_file);
    service_key = std::move(key_file);
}

std::string service_key_file() {
    std::lock_guard lock(service_mutex);
    return service_key;
}

std::string service_settings_file() {
    std::lock_guard lock(service_mutex);
    return service_settings;
}

}  // namespace brenix::platform
