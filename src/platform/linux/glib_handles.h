// Owning handles for GLib's reference-counted and allocated objects.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace brenix::platform {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
// A strong reference to a GObject; adopt a reference with GObjectPtr<T>(p).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference: for objects the caller does not own.
template <class T>
GObjectPtr<T> ref_object(T* object) {
    return GObjectPtr<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const {
        if (e != nullptr) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Fills a GErrorPtr through a GError** out parameter.
class GErrorOut {
  public:
    explicit GErrorOut(GErrorPtr& target) : target_(target) {}
    ~GErrorOut() { target_.reset(error_); }
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    operator GError**() { return &error_; }  // NOLINT: the out parameter

  private:
    GErrorPtr& target_;
    GError* error_ = nullptr;
};

struct GBytesUnref {
    void operator()(GBytes* b) const {
        if (b != nullptr) g_bytes_unref(b);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GVariantUnref {
    void operator()(GVariant* v) const {
        if (v != nullptr) g_variant_unref(v);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GDBusNodeInfoUnref {
    void operator()(GDBusNodeInfo* n) const {
        if (n != nullptr) g_dbus_node_info_unref(n);
    }
};

inline const char* error_text(const GErrorPtr& e) {
    return e ? e->message : "error desconocido";
}

}  // namespace brenix::platform
