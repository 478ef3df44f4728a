#include "model/content_memory.h"

namespace brenix {

std::optional<ContentClass> PathClassMemory::find(const std::string& path) const {
    const auto it = index_.find(path);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
}

void PathClassMemory::remember(const std::string& path, ContentClass value) {
    if (capacity_ == 0) return;
    if (const auto it = index_.find(path); it != index_.end()) {
        it->second->second = value;
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    if (index_.size() >= capacity_) {
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(path, value);
    index_.emplace(path, order_.begin());
}

}  // namespace brenix
