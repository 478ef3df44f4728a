#include "window/status_notifier_host.h"

#include <gio/gio.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "window/child_process.h"

namespace brenix::testing {
namespace {

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

}  // namespace

struct StatusNotifierHost::Impl {
    std::unique_ptr<ChildProcess> daemon;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> items;

    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(impl->mutex);
            impl->items.push_back(service[0] == '/' ? sender : service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
            return g_variant_new_boolean(TRUE);
        }
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        std::lock_guard lock(impl->mutex);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (const auto& i : impl->items)
            g_variant_builder_add(&b, "s", i.c_str());
        return g_variant_builder_end(&b);
    }
};

StatusNotifierHost::StatusNotifierHost(const std::filesystem::path& dir)
    : impl_(std::make_unique<Impl>()) {
    const std::filesystem::path socket = dir / "bus";
    address_ = "unix:path=" + socket.string();
    impl_->daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=" + address_},
        std::map<std::string, std::optional<std::string>>{}, dir / "dbus.log");
    if (!wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10))) {
        throw std::runtime_error("dbus-daemon did not start");
    }
    impl_->context = g_main_context_new();
    g_main_context_push_thread_default(impl_->context);
    GError* error = nullptr;
    impl_->bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (impl_->bus == nullptr) throw std::runtime_error(error->message);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_property, nullptr, {}};
    g_dbus_connection_register_object(impl_->bus, "/StatusNotifierWatcher", node->interfaces[0],
                                      &vtable, impl_.get(), nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    g_main_context_pop_thread_default(impl_->context);
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->thread = std::thread([impl = impl_.get()] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
}

StatusNotifierHost::~StatusNotifierHost() {
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
    g_object_unref(impl_->bus);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

std::optional<std::string> StatusNotifierHost::wait_for_item(std::chrono::milliseconds timeout) {
    std::optional<std::string> item;
    wait_until(
        [&] {
            std::lock_guard lock(impl_->mutex);
            if (!impl_->items.empty()) item = impl_->items.front();
            return item.has_value();
        },
        timeout);
    return item;
}

std::string StatusNotifierHost::item_text(const std::string& item, const std::string& property) {
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        text = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        const gchar* title = nullptr;
        g_variant_get_child(value, 2, "&s", &title);
        text = title;
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

void StatusNotifierHost::click(const std::string& item, const std::string& method) {
    GVariant* reply = g_dbus_connection_call_sync(impl_->bus, item.c_str(), "/StatusNotifierItem",
                                                  "org.kde.StatusNotifierItem", method.c_str(),
                                                  g_variant_new("(ii)", 0, 0), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace brenix::testing
