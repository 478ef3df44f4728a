// The tray icon: StatusNotifierItem over the session bus, or XEmbed.
#include "platform/linux/tray_gtk.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "platform/linux/glib_handles.h"

namespace brenix::platform {
namespace {

using Button = TrayEvent::Button;
using Kind = TrayEvent::Kind;
using State = TrayEvent::State;

// ---------------------------------------------------------------- XEmbed --

Button button_of(guint number) {
    switch (number) {
        case 1:
            return Button::Left;
        case 2:
            return Button::Middle;
        case 3:
            return Button::Right;
        default:
            return Button::None;
    }
}

// GtkStatusIcon is deprecated but remains GTK 3's only XEmbed tray client.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class XEmbedTray final : public TrayIcon {
  public:
    XEmbedTray(GdkPixbuf* icon, const std::string& tooltip, Callback callback)
        : callback_(std::move(callback)), icon_(gtk_status_icon_new_from_pixbuf(icon)) {
        gtk_status_icon_set_name(icon_.get(), "brenix-davevezorizoro");
        gtk_status_icon_set_title(icon_.get(), "BrenixDaveVezorizoro");
        gtk_status_icon_set_tooltip_text(icon_.get(), tooltip.c_str());
        g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_button), this);
        gtk_status_icon_set_visible(icon_.get(), TRUE);
    }

    ~XEmbedTray() override { g_signal_handlers_disconnect_by_data(icon_.get(), this); }

    bool shown() const override { return gtk_status_icon_is_embedded(icon_.get()) != FALSE; }

  private:
    // Every press and release is reported with its state; a second quick
    // press also comes as a double click. Returning TRUE keeps GTK's own
    // "activate" and "popup-menu" handling out of it.
    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
        TrayEvent e;
        e.button = button_of(event->button);
        switch (event->type) {
            case GDK_BUTTON_PRESS:
                e.kind = Kind::Click;
                e.state = State::Pressed;
                break;
            case GDK_2BUTTON_PRESS:
            case GDK_3BUTTON_PRESS:
                e.kind = Kind::DoubleClick;
                e.state = State::Pressed;
                break;
            case GDK_BUTTON_RELEASE:
                e.kind = Kind::Click;
                e.state = State::Released;
                break;
            default:
                return TRUE;
        }
        static_cast<XEmbedTray*>(self)->callback_(e);
        return TRUE;
    }

    Callback callback_;
    GObjectPtr<GtkStatusIcon> icon_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

// ------------------------------------------------------ StatusNotifierItem --

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr int kBusTimeoutMs = 2000;

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The icon in the item's pixmap form: ARGB32 in network byte order, in a
// few sizes for the host to choose from.
GVariant* pixmaps_of(GdkPixbuf* icon) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const int size : {22, 32, 48, 64}) {
        GObjectPtr<GdkPixbuf> scaled(
            gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
        if (!scaled) continue;
        GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
        if (!rgba) continue;
        const int stride = gdk_pixbuf_get_rowstride(rgba.get());
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
        std::vector<guchar> argb;
        argb.reserve(static_cast<std::size_t>(size) * size * 4);
        for (int y = 0; y < size; ++y) {
            const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = 0; x < size; ++x) {
                const guchar* p = row + x * 4;
                argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
            }
        }
        g_variant_builder_add(
            &builder, "(ii@ay)", size, size,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&builder);
}

bool host_registered(GDBusConnection* bus) {
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr,
        GErrorOut(error)));
    if (!reply) return false;
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    GVariantPtr value(boxed);
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(value.get());
}

class SniTray final : public TrayIcon {
  public:
    SniTray(GdkPixbuf* icon, std::string tooltip, Callback callback)
        : callback_(std::move(callback)),
          tooltip_(std::move(tooltip)),
          pixmaps_(g_variant_ref_sink(pixmaps_of(icon))) {}

    ~SniTray() override {
        if (registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), registration_);
    }

    bool shown() const override { return true; }

    Status start(GDBusConnection* bus) {
        bus_ = ref_object(bus);
        GErrorPtr error;
        std::unique_ptr<GDBusNodeInfo, GDBusNodeInfoUnref> node(
            g_dbus_node_info_new_for_xml(kItemXml, GErrorOut(error)));
        if (!node) return Failure{error_text(error)};
        static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0],
                                                          &vtable, this, nullptr, GErrorOut(error));
        if (registration_ == 0) return Failure{error_text(error)};

        // Every instance owns its own name, so two running copies show two icons.
        const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        GVariantPtr owned(g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
            GErrorOut(error)));
        if (!owned) return Failure{error_text(error)};
        GVariantPtr registered(g_dbus_connection_call_sync(
            bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            kBusTimeoutMs, nullptr, GErrorOut(error)));
        if (!registered) return Failure{error_text(error)};
        return Status::success();
    }

  private:
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer self) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // The host reports whole clicks: Activate is a left click,
        // SecondaryActivate a middle one, ContextMenu a right one.
        TrayEvent e;
        e.kind = Kind::Click;
        e.state = State::Released;
        const std::string_view m = method;
        if (m == "Activate") {
            e.button = Button::Left;
        } else if (m == "SecondaryActivate") {
            e.button = Button::Middle;
        } else if (m == "ContextMenu") {
            e.button = Button::Right;
        } else {
            return;
        }
        static_cast<SniTray*>(self)->callback_(e);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer self_ptr) {
        auto* self = static_cast<SniTray*>(self_ptr);
        const std::string_view p = property;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string("brenix-davevezorizoro");
        if (p == "Title") return g_variant_new_string("BrenixDaveVezorizoro");
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return g_variant_ref(self->pixmaps_.get());
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "",
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 self->tooltip_.c_str(), "");
        }
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        }
        return g_variant_new_string("");
    }

    Callback callback_;
    std::string tooltip_;
    GVariantPtr pixmaps_;
    GObjectPtr<GDBusConnection> bus_;
    guint registration_ = 0;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(GdkPixbuf* icon, const std::string& tooltip,
                                                   Callback callback) {
    if (icon == nullptr) return Failure{"falta el icono de la aplicación"};
    // Where a StatusNotifier host runs, the XEmbed tray (if any) is usually a
    // proxy for it: one icon, over D-Bus.
    GErrorPtr error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error)));
    if (bus && host_registered(bus.get())) {
        auto sni = std::make_unique<SniTray>(icon, tooltip, callback);
        if (Status started = sni->start(bus.get()); started) {
            return std::unique_ptr<TrayIcon>(std::move(sni));
        } else {
            log().warn("No se pudo registrar el icono de bandeja en D-Bus: {}", started.error());
        }
    }
    return std::unique_ptr<TrayIcon>(
        std::make_unique<XEmbedTray>(icon, tooltip, std::move(callback)));
}

}  // namespace brenix::platform
