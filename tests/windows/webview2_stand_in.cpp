// A stand-in for WebView2Loader.dll, for the window shell's tests under Wine
// (where WebView2 does not run). It exports the loader's entry point and
// implements those WebView2 objects that the shell uses: environment,
// controller, web view, settings, event arguments, the resource request and
// its response. It records what the shell calls, holds the shell's handlers as
// the real view does, and lets the test raise the view's events. Every object
// and every handler reference it holds is counted, so a test can tell that
// the shell released all of them. Completions arrive later on the calling
// thread's message loop, as with the real runtime.
//
// The objects are built on the C form of the interfaces: every slot of a
// vtable the shell has no business calling answers E_NOTIMPL and is counted.
// Those vtables make it long; it is kept as one file because it is one DLL
// whose objects count their references in one shared ledger.
#define CINTERFACE
#define COBJMACROS
#include <objbase.h>
#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#define STAND_IN_EXPORT extern "C" __declspec(dllexport)

namespace {

std::atomic<long> g_live{0};           // stand-in objects alive
std::atomic<long> g_held{0};           // references held on the shell's handlers
std::atomic<long> g_unimplemented{0};  // calls of slots the stand-in leaves out
std::mutex g_mutex;
std::string g_calls;   // one line per call
std::string g_posted;  // one line per message posted to the page
// What the exported entry point returns at once; a failure here means that the handler is neither
// held nor called. g_async_result is reported later, through the handler. StandIn_Reset sets both.
HRESULT g_sync_result = S_OK;
HRESULT g_async_result = S_OK;

// Converts in two passes: the first asks for the size, the second fills the string. The length -1
// makes the size include the terminator, so L"ab" gives n = 3 and a string of 2 bytes. An empty
// text gives n = 1 and skips the second pass.
std::string narrow(const wchar_t* text) {
    if (text == nullptr) return "(null)";
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// Takes g_mutex itself, so a caller must not hold it already: std::mutex is not recursive.
void record(const std::string& line) {
    std::lock_guard lock(g_mutex);
    g_calls += line;
    g_calls += '\n';
}

// Copies the text with its terminator into memory from CoTaskMemAlloc, because the receiver of a
// COM out string frees it with CoTaskMemFree. Each getter call therefore hands out a fresh copy.
LPWSTR co_string(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out != nullptr) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return out;
}

// Fills slots of any parameter list although it takes none: on x64 the caller cleans up the stack
// and the arguments are simply not read.
HRESULT STDMETHODCALLTYPE unimplemented() {
    ++g_unimplemented;
    return E_NOTIMPL;
}

// Every stand-in object: its vtable first, as COM lays out an interface.
struct Object {
    // Must stay the first member, and neither Object nor a type derived from it may get a virtual
    // method: the compiler's own table pointer would then come first and the shell would call
    // through the wrong table.
    const void* vtable = nullptr;
    // Starts at 1: that reference belongs to whoever called make(), who must pass it on or give it
    // back with object_release.
    std::atomic<ULONG> refs{1};
    // The one interface, besides IUnknown, that object_query answers for. It is a pointer, so the
    // IID must outlive the object, as the IID_ constants do.
    const IID* iid = nullptr;
    // Runs when the count reaches zero, before the object is deleted, so that an object can give
    // back the references it holds on others.
    std::function<void()> on_destroy;
    Object() { ++g_live; }
    ~Object() { --g_live; }
};

// Compares for an exact IID, so a later version of the same interface is refused with
// E_NOINTERFACE and a null result. On success the caller owns one more reference and must release
// it.
HRESULT STDMETHODCALLTYPE object_query(void* self, REFIID iid, void** out) {
    auto* o = static_cast<Object*>(self);
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, *o->iid)) {
        ++o->refs;
        *out = self;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE object_add_ref(void* self) {
    return ++static_cast<Object*>(self)->refs;
}

ULONG STDMETHODCALLTYPE object_release(void* self) {
    auto* o = static_cast<Object*>(self);
    // Kept in a local because the object may be gone by the time the count is returned.
    const ULONG left = --o->refs;
    if (left == 0) {
        if (o->on_destroy) o->on_destroy();
        delete o;
    }
    return left;
}

// Copies the bytes of a function pointer into a slot whose declared type differs: the slot takes
// the interface pointer as its first parameter, the shared functions take void*. The assertion
// keeps the copy from running past the slot.
template <class Slot, class Function>
void set_slot(Slot* slot, Function function) {
    static_assert(sizeof(Slot) == sizeof(Function));
    std::memcpy(static_cast<void*>(slot), &function, sizeof(function));
}

// A vtable with every slot unimplemented but the three of IUnknown.
template <class Vtbl>
Vtbl base_vtable() {
    Vtbl v;
    auto* stub = &unimplemented;
    auto* slots = reinterpret_cast<unsigned char*>(&v);
    // Treats the vtable as a plain array of pointers, which the C form of an interface is. With
    // 8-byte pointers, a vtable of 80 bytes has 10 slots.
    for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i) {
        std::memcpy(slots + i * sizeof(void*), &stub, sizeof(stub));
    }
    // Must come after the loop, which would otherwise put the stub over these three as well.
    set_slot(&v.QueryInterface, &object_query);
    set_slot(&v.AddRef, &object_add_ref);
    set_slot(&v.Release, &object_release);
    return v;
}

// Valid because an object starts with its vtable pointer, which is also the whole content of an
// interface in its C form. self() is the way back. Neither checks the type, so the pointer must
// come from a make() of the matching type.
template <class Interface, class T>
Interface* as(T* object) {
    return reinterpret_cast<Interface*>(object);
}

template <class T, class Interface>
T* self(Interface* object) {
    return reinterpret_cast<T*>(object);
}

// ---- the shell's handlers, held as the view holds them ----

template <class Handler>
void hold(Handler* h) {
    ++g_held;
    h->lpVtbl->AddRef(h);
}

template <class Handler>
void let_go(Handler* h) {
    --g_held;
    // May destroy the handler, so h must not be used after this call.
    h->lpVtbl->Release(h);
}

// ---- settings ----

struct Settings : Object {};

// The name serves twice, as the suffix of the function and, turned into text, as the line in the
// log: put_IsZoomControlEnabled called with FALSE records "put_IsZoomControlEnabled 0". The value
// is kept nowhere else.
#define STAND_IN_SETTING(name)                                                      \
    HRESULT STDMETHODCALLTYPE settings_##name(ICoreWebView2Settings*, BOOL value) { \
        record(std::string(#name " ") + (value ? "1" : "0"));                       \
        return S_OK;                                                                \
    }
STAND_IN_SETTING(put_AreDevToolsEnabled)
STAND_IN_SETTING(put_AreDefaultContextMenusEnabled)
STAND_IN_SETTING(put_IsZoomControlEnabled)
STAND_IN_SETTING(put_IsStatusBarEnabled)
#undef STAND_IN_SETTING

const ICoreWebView2SettingsVtbl* settings_vtable() {
    // Built once, on the first call, and shared by all settings objects. Being static, it outlives
    // them, which matters because objects hold just its address. The other vtable functions work
    // the same way.
    static const ICoreWebView2SettingsVtbl v = [] {
        auto t = base_vtable<ICoreWebView2SettingsVtbl>();
        t.put_AreDevToolsEnabled = settings_put_AreDevToolsEnabled;
        t.put_AreDefaultContextMenusEnabled = settings_put_AreDefaultContextMenusEnabled;
        t.put_IsZoomControlEnabled = settings_put_IsZoomControlEnabled;
        t.put_IsStatusBarEnabled = settings_put_IsStatusBarEnabled;
        return t;
    }();
    return &v;
}

// ---- resource request, its event arguments and the response ----

struct Request : Object {
    std::wstring uri;
};

HRESULT STDMETHODCALLTYPE request_get_uri(ICoreWebView2WebResourceRequest* This, LPWSTR* uri) {
    *uri = co_string(self<Request>(This)->uri);
    return S_OK;
}

const ICoreWebView2WebResourceRequestVtbl* request_vtable() {
    static const ICoreWebView2WebResourceRequestVtbl v = [] {
        auto t = base_vtable<ICoreWebView2WebResourceRequestVtbl>();
        t.get_Uri = request_get_uri;
        return t;
    }();
    return &v;
}

// The shell can hold and release a response but not read it, since its vtable has no working
// getters. StandIn_RequestResource reads these fields directly.
struct Response : Object {
    int status = 0;
    std::string headers;
    std::string body;
};

const ICoreWebView2WebResourceResponseVtbl* response_vtable() {
    static const ICoreWebView2WebResourceResponseVtbl v =
        base_vtable<ICoreWebView2WebResourceResponseVtbl>();
    return &v;
}

// Owns one reference on the request and one on the response, if there is one. The on_destroy set
// in StandIn_RequestResource gives them back.
struct ResourceArgs : Object {
    ICoreWebView2WebResourceRequest* request = nullptr;
    ICoreWebView2WebResourceResponse* response = nullptr;
};

HRESULT STDMETHODCALLTYPE resource_args_get_request(
    ICoreWebView2WebResourceRequestedEventArgs* This, ICoreWebView2WebResourceRequest** out) {
    auto* a = self<ResourceArgs>(This);
    // The caller gets a reference of its own, so the request stays alive even if it is kept longer
    // than the arguments.
    a->request->lpVtbl->AddRef(a->request);
    *out = a->request;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE resource_args_put_response(
    ICoreWebView2WebResourceRequestedEventArgs* This, ICoreWebView2WebResourceResponse* response) {
    auto* a = self<ResourceArgs>(This);
    // The new response is referenced before the old one is released. If the same response is put
    // twice, its count goes from 1 to 2 and back to 1; the other order would reach 0 and delete
    // it. A null response just clears the field.
    if (response != nullptr) response->lpVtbl->AddRef(response);
    if (a->response != nullptr) a->response->lpVtbl->Release(a->response);
    a->response = response;
    return S_OK;
}

const ICoreWebView2WebResourceRequestedEventArgsVtbl* resource_args_vtable() {
    static const ICoreWebView2WebResourceRequestedEventArgsVtbl v = [] {
        auto t = base_vtable<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
        t.get_Request = resource_args_get_request;
        t.put_Response = resource_args_put_response;
        return t;
    }();
    return &v;
}

// ---- navigation, web message and process failure arguments ----

struct NavigationArgs : Object {
    std::wstring uri;
    BOOL user = FALSE;
    BOOL cancel = FALSE;
};

HRESULT STDMETHODCALLTYPE navigation_get_uri(ICoreWebView2NavigationStartingEventArgs* This,
                                             LPWSTR* uri) {
    *uri = co_string(self<NavigationArgs>(This)->uri);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_get_user(ICoreWebView2NavigationStartingEventArgs* This,
                                              BOOL* user) {
    *user = self<NavigationArgs>(This)->user;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_put_cancel(ICoreWebView2NavigationStartingEventArgs* This,
                                                BOOL cancel) {
    self<NavigationArgs>(This)->cancel = cancel;
    return S_OK;
}

const ICoreWebView2NavigationStartingEventArgsVtbl* navigation_vtable() {
    static const ICoreWebView2NavigationStartingEventArgsVtbl v = [] {
        auto t = base_vtable<ICoreWebView2NavigationStartingEventArgsVtbl>();
        t.get_Uri = navigation_get_uri;
        t.get_IsUserInitiated = navigation_get_user;
        t.put_Cancel = navigation_put_cancel;
        return t;
    }();
    return &v;
}

struct MessageArgs : Object {
    std::wstring json;
};

HRESULT STDMETHODCALLTYPE message_get_json(ICoreWebView2WebMessageReceivedEventArgs* This,
                                           LPWSTR* json) {
    *json = co_string(self<MessageArgs>(This)->json);
    return S_OK;
}

const ICoreWebView2WebMessageReceivedEventArgsVtbl* message_vtable() {
    static const ICoreWebView2WebMessageReceivedEventArgsVtbl v = [] {
        auto t = base_vtable<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
        t.get_WebMessageAsJson = message_get_json;
        return t;
    }();
    return &v;
}

struct FailureArgs : Object {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
};

HRESULT STDMETHODCALLTYPE failure_get_kind(ICoreWebView2ProcessFailedEventArgs* This,
                                           COREWEBVIEW2_PROCESS_FAILED_KIND* kind) {
    *kind = self<FailureArgs>(This)->kind;
    return S_OK;
}

const ICoreWebView2ProcessFailedEventArgsVtbl* failure_vtable() {
    static const ICoreWebView2ProcessFailedEventArgsVtbl v = [] {
        auto t = base_vtable<ICoreWebView2ProcessFailedEventArgsVtbl>();
        t.get_ProcessFailedKind = failure_get_kind;
        return t;
    }();
    return &v;
}

// Gives a new object its vtable and interface id, without which it cannot be called or queried.
// The caller owns the single reference it starts with.
template <class T>
T* make(const void* vtable, const IID& iid) {
    auto* o = new T();
    o->vtable = vtable;
    o->iid = &iid;
    return o;
}

// ---- the web view ----

struct View : Object {
    std::map<std::int64_t, ICoreWebView2WebResourceRequestedEventHandler*> resource;
    std::map<std::int64_t, ICoreWebView2NavigationStartingEventHandler*> navigation;
    std::map<std::int64_t, ICoreWebView2NewWindowRequestedEventHandler*> new_window;
    std::map<std::int64_t, ICoreWebView2WebMessageReceivedEventHandler*> message;
    std::map<std::int64_t, ICoreWebView2ProcessFailedEventHandler*> failed;
    // Starts at 1, so a token that is still zero matches no handler.
    std::int64_t next_token = 1;

    void let_go_of_all() {
        for (auto& [t, h] : resource)
            let_go(h);
        for (auto& [t, h] : navigation)
            let_go(h);
        for (auto& [t, h] : new_window)
            let_go(h);
        for (auto& [t, h] : message)
            let_go(h);
        for (auto& [t, h] : failed)
            let_go(h);
        // The maps are emptied because their pointers are no longer backed by a reference. A
        // second call, or an event raised later on this view, then finds nothing.
        resource.clear();
        navigation.clear();
        new_window.clear();
        message.clear();
        failed.clear();
    }
};

// Set when a controller is created and cleared when the controller of this same view is closed.
// While it is null, the test's events report that there is no view.
View* g_view = nullptr;  // the newest view, for the test's events (not a reference)

template <class Handler>
HRESULT add_handler(const char* name, std::map<std::int64_t, Handler*>& to, View* view,
                    Handler* handler, EventRegistrationToken* token) {
    // Checked before hold(), so a refused registration leaves no reference behind and uses up no
    // token.
    if (handler == nullptr || token == nullptr) return E_POINTER;
    hold(handler);
    // The first handler of a view gets token 1, the next one 2, whatever their events. Tokens are
    // not reused after a removal.
    token->value = view->next_token++;
    to[token->value] = handler;
    record(std::string("add_") + name);
    return S_OK;
}

template <class Handler>
HRESULT remove_handler(const char* name, std::map<std::int64_t, Handler*>& from,
                       EventRegistrationToken token) {
    auto found = from.find(token.value);
    // An unknown token is not an error and leaves no line in the log. This is also the case for a
    // removal after Close, which has already emptied the maps.
    if (found == from.end()) return S_OK;
    let_go(found->second);
    from.erase(found);
    record(std::string("remove_") + name);
    return S_OK;
}

// Makes the add and remove functions for one event. The name ends up in the function names and in
// the log, for example "add_ProcessFailed"; member chooses the map of the view that both work on.
#define STAND_IN_EVENT(name, member, Handler)                                                  \
    HRESULT STDMETHODCALLTYPE view_add_##name(ICoreWebView2* This, Handler* handler,           \
                                              EventRegistrationToken* token) {                 \
        return add_handler(#name, self<View>(This)->member, self<View>(This), handler, token); \
    }                                                                                          \
    HRESULT STDMETHODCALLTYPE view_remove_##name(ICoreWebView2* This,                          \
                                                 EventRegistrationToken token) {               \
        return remove_handler(#name, self<View>(This)->member, token);                         \
    }
STAND_IN_EVENT(WebResourceRequested, resource, ICoreWebView2WebResourceRequestedEventHandler)
STAND_IN_EVENT(NavigationStarting, navigation, ICoreWebView2NavigationStartingEventHandler)
STAND_IN_EVENT(NewWindowRequested, new_window, ICoreWebView2NewWindowRequestedEventHandler)
STAND_IN_EVENT(WebMessageReceived, message, ICoreWebView2WebMessageReceivedEventHandler)
STAND_IN_EVENT(ProcessFailed, failed, ICoreWebView2ProcessFailedEventHandler)
#undef STAND_IN_EVENT

HRESULT STDMETHODCALLTYPE view_get_settings(ICoreWebView2*, ICoreWebView2Settings** out) {
    *out = as<ICoreWebView2Settings>(make<Settings>(settings_vtable(), IID_ICoreWebView2Settings));
    return S_OK;
}

// The filter is recorded but not applied: StandIn_RequestResource asks the handlers about any
// address, whether a filter covers it or not.
HRESULT STDMETHODCALLTYPE view_add_filter(ICoreWebView2*, LPCWSTR uri,
                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    record("AddWebResourceRequestedFilter " + narrow(uri) + " " +
           std::to_string(static_cast<int>(context)));
    return S_OK;
}

// Loads nothing and raises no NavigationStarting event; a test raises that with StandIn_Navigate.
HRESULT STDMETHODCALLTYPE view_navigate(ICoreWebView2*, LPCWSTR uri) {
    record("Navigate " + narrow(uri));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE view_reload(ICoreWebView2*) {
    record("Reload");
    return S_OK;
}

// Goes to g_posted rather than to the call log, so a test can count messages by their lines. It
// takes the lock itself, since record() writes to the other text.
HRESULT STDMETHODCALLTYPE view_post_json(ICoreWebView2*, LPCWSTR json) {
    std::lock_guard lock(g_mutex);
    g_posted += narrow(json);
    g_posted += '\n';
    return S_OK;
}

const ICoreWebView2Vtbl* view_vtable() {
    static const ICoreWebView2Vtbl v = [] {
        auto t = base_vtable<ICoreWebView2Vtbl>();
        t.get_Settings = view_get_settings;
        t.AddWebResourceRequestedFilter = view_add_filter;
        t.Navigate = view_navigate;
        t.Reload = view_reload;
        t.PostWebMessageAsJson = view_post_json;
        t.add_WebResourceRequested = view_add_WebResourceRequested;
        t.remove_WebResourceRequested = view_remove_WebResourceRequested;
        t.add_NavigationStarting = view_add_NavigationStarting;
        t.remove_NavigationStarting = view_remove_NavigationStarting;
        t.add_NewWindowRequested = view_add_NewWindowRequested;
        t.remove_NewWindowRequested = view_remove_NewWindowRequested;
        t.add_WebMessageReceived = view_add_WebMessageReceived;
        t.remove_WebMessageReceived = view_remove_WebMessageReceived;
        t.add_ProcessFailed = view_add_ProcessFailed;
        t.remove_ProcessFailed = view_remove_ProcessFailed;
        return t;
    }();
    return &v;
}

// ---- the controller ----

struct Controller : Object {
    // A counted reference, taken over from make() when the controller is created. It is null after
    // Close.
    View* view = nullptr;
};

HRESULT STDMETHODCALLTYPE controller_get_view(ICoreWebView2Controller* This, ICoreWebView2** out) {
    auto* c = self<Controller>(This);
    if (c->view == nullptr) {
        *out = nullptr;
        return E_FAIL;
    }
    // This reference is the caller's, so a view the shell still holds survives Close, though
    // without its handlers.
    ++c->view->refs;
    *out = as<ICoreWebView2>(c->view);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_put_visible(ICoreWebView2Controller*, BOOL visible) {
    record(std::string("put_IsVisible ") + (visible ? "1" : "0"));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_put_bounds(ICoreWebView2Controller*, RECT bounds) {
    // Records the size and drops the position: left 10, top 20, right 110, bottom 70 gives
    // "put_Bounds 100x50".
    record("put_Bounds " + std::to_string(bounds.right - bounds.left) + "x" +
           std::to_string(bounds.bottom - bounds.top));
    return S_OK;
}

// Succeeds without a line in the log. Being implemented, it also does not add to the unimplemented
// calls.
HRESULT STDMETHODCALLTYPE controller_move_focus(ICoreWebView2Controller*,
                                                COREWEBVIEW2_MOVE_FOCUS_REASON) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_close(ICoreWebView2Controller* This) {
    auto* c = self<Controller>(This);
    record("Close");
    if (c->view != nullptr) {
        // The handlers go first, while the controller's reference still keeps the view alive.
        c->view->let_go_of_all();
        // A newer view may have taken this place already, and closing an older controller must not
        // hide it from the test.
        if (g_view == c->view) g_view = nullptr;
        // The one place where the controller gives up its view: a controller that is released
        // without Close leaves the view in the live count. The field is null before the release,
        // so a second Close does nothing but record its line.
        object_release(std::exchange(c->view, nullptr));
    }
    return S_OK;
}

const ICoreWebView2ControllerVtbl* controller_vtable() {
    static const ICoreWebView2ControllerVtbl v = [] {
        auto t = base_vtable<ICoreWebView2ControllerVtbl>();
        t.get_CoreWebView2 = controller_get_view;
        t.put_IsVisible = controller_put_visible;
        t.put_Bounds = controller_put_bounds;
        t.MoveFocus = controller_move_focus;
        t.Close = controller_close;
        return t;
    }();
    return &v;
}

// ---- completions on the message loop ----

std::mutex g_later_mutex;
// Tasks waiting for their timer, keyed by the timer's id.
std::map<UINT_PTR, std::function<void()>> g_later;

void CALLBACK run_later(HWND, UINT, UINT_PTR id, DWORD) {
    // Timers repeat until they are killed, and each task must run once.
    KillTimer(nullptr, id);
    std::function<void()> task;
    {
        std::lock_guard lock(g_later_mutex);
        auto found = g_later.find(id);
        if (found == g_later.end()) return;
        // The task is moved out so that it can run after the lock is released. It calls the
        // shell's handlers, and one that creates a controller comes back into later(), which takes
        // the same mutex.
        task = std::move(found->second);
        g_later.erase(found);
    }
    task();
}

// Without a window the system picks the timer id, and run_later is called when this thread
// dispatches the timer message. A caller that does not run a message loop therefore never sees its
// completion.
void later(std::function<void()> task) {
    std::lock_guard lock(g_later_mutex);
    const UINT_PTR id = SetTimer(nullptr, 0, 0, run_later);
    g_later[id] = std::move(task);
}

// ---- the environment ----

struct Environment : Object {};

HRESULT STDMETHODCALLTYPE
environment_create_controller(ICoreWebView2Environment*, HWND parent,
                              ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    wchar_t title[256] = {};
    GetWindowTextW(parent, title, 256);
    // Logging the parent's title lets a test tell which window the view was made for.
    record("CreateCoreWebView2Controller " + narrow(title));
    // Held until the completion has run, because the shell may drop its own reference as soon as
    // this call returns and the task captures a bare pointer.
    hold(handler);
    later([handler] {
        auto* view = make<View>(view_vtable(), IID_ICoreWebView2);
        auto* controller = make<Controller>(controller_vtable(), IID_ICoreWebView2Controller);
        // The view's first reference passes to the controller, so it is not released here.
        controller->view = view;
        g_view = view;
        handler->lpVtbl->Invoke(handler, S_OK, as<ICoreWebView2Controller>(controller));
        // Gives back the reference from make(). A handler that kept the controller has raised the
        // count to 2, and it falls to 1; otherwise the controller is deleted here.
        object_release(controller);
        let_go(handler);
    });
    return S_OK;
}

std::string read_stream(IStream* stream) {
    std::string out;
    if (stream == nullptr) return out;
    char buffer[4096];
    ULONG got = 0;
    // Reads from the stream's current position until a read fails or brings nothing. A short read
    // is not taken for the end: 5000 bytes arrive as 4096, then 904, then 0.
    while (SUCCEEDED(stream->lpVtbl->Read(stream, buffer, sizeof(buffer), &got)) && got > 0) {
        out.append(buffer, got);
    }
    return out;
}

// Reads the content to its end before returning, so the response needs no reference on the stream.
// The reason phrase is ignored.
HRESULT STDMETHODCALLTYPE environment_create_response(ICoreWebView2Environment*, IStream* content,
                                                      int status, LPCWSTR, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) {
    auto* r = make<Response>(response_vtable(), IID_ICoreWebView2WebResourceResponse);
    r->status = status;
    r->headers = narrow(headers);
    r->body = read_stream(content);
    *out = as<ICoreWebView2WebResourceResponse>(r);
    return S_OK;
}

const ICoreWebView2EnvironmentVtbl* environment_vtable() {
    static const ICoreWebView2EnvironmentVtbl v = [] {
        auto t = base_vtable<ICoreWebView2EnvironmentVtbl>();
        t.CreateCoreWebView2Controller = environment_create_controller;
        t.CreateWebResourceResponse = environment_create_response;
        return t;
    }();
    return &v;
}

// Owns the text behind the pointers that StandIn_Text and StandIn_RequestResource return. The next
// call of either one overwrites it, so callers must copy the result first.
std::string g_text;  // what the last text query returned

}  // namespace

STAND_IN_EXPORT HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // Recorded before any check, so that a failed start shows in the log too.
    record("CreateCoreWebView2EnvironmentWithOptions " + narrow(browser_folder) + " " +
           narrow(user_data_folder));
    if (FAILED(g_sync_result)) return g_sync_result;
    if (handler == nullptr) return E_POINTER;
    hold(handler);
    later([handler] {
        if (FAILED(g_async_result)) {
            // The later failure reaches the handler as a result code with a null environment; the
            // handler must look at the code first.
            handler->lpVtbl->Invoke(handler, g_async_result, nullptr);
        } else {
            auto* environment =
                make<Environment>(environment_vtable(), IID_ICoreWebView2Environment);
            handler->lpVtbl->Invoke(handler, S_OK, as<ICoreWebView2Environment>(environment));
            object_release(environment);
        }
        let_go(handler);
    });
    return S_OK;
}

// Leaves g_live and g_held alone: objects that an earlier test did not release stay in the count.
STAND_IN_EXPORT void StandIn_Reset(HRESULT sync_result, HRESULT async_result) {
    std::lock_guard lock(g_mutex);
    g_calls.clear();
    g_posted.clear();
    g_sync_result = sync_result;
    g_async_result = async_result;
    g_unimplemented = 0;
}

// "calls" or "posted": the lines recorded so far.
STAND_IN_EXPORT const char* StandIn_Text(const char* what) {
    std::lock_guard lock(g_mutex);
    // Any word other than "calls" selects the posted messages. The text is copied under the lock,
    // so it stays unchanged while other threads go on recording.
    g_text = std::strcmp(what, "calls") == 0 ? g_calls : g_posted;
    return g_text.c_str();
}

STAND_IN_EXPORT long StandIn_LiveObjects() {
    // One figure for both kinds of leak: two objects and three held handlers give 5.
    return g_live + g_held;
}
STAND_IN_EXPORT long StandIn_UnimplementedCalls() {
    return g_unimplemented;
}

// Asks the shell for `uri` as the view would: "STATUS\r\nHEADERS\r\n\r\nBODY",
// or "" when no handler answered with a response.
STAND_IN_EXPORT const char* StandIn_RequestResource(const wchar_t* uri) {
    g_text.clear();
    if (g_view == nullptr) return g_text.c_str();
    auto* request = make<Request>(request_vtable(), IID_ICoreWebView2WebResourceRequest);
    request->uri = uri;
    auto* args =
        make<ResourceArgs>(resource_args_vtable(), IID_ICoreWebView2WebResourceRequestedEventArgs);
    args->request = as<ICoreWebView2WebResourceRequest>(request);
    // Capturing the bare pointer works because this runs inside the last release, before the
    // arguments are deleted. The request's first reference was handed to the arguments above and
    // is given back here.
    args->on_destroy = [args] {
        object_release(args->request);
        if (args->response != nullptr) object_release(args->response);
    };
    // Walks a copy of the map, because a handler may add or remove registrations while it runs and
    // so invalidate the iteration.
    for (auto& [t, h] : std::map(g_view->resource)) {
        h->lpVtbl->Invoke(h, as<ICoreWebView2>(g_view),
                          as<ICoreWebView2WebResourceRequestedEventArgs>(args));
    }
    if (args->response != nullptr) {
        auto* r = self<Response>(args->response);
        // Read before the arguments are released, since that may delete the response. A page that
        // was found starts with "200\r\n", five characters that a test can compare.
        g_text = std::to_string(r->status) + "\r\n" + r->headers + "\r\n\r\n" + r->body;
    }
    object_release(args);
    return g_text.c_str();
}

// A navigation the page starts: 1 when the shell cancelled it, 0 when not,
// -1 when no view is there.
STAND_IN_EXPORT int StandIn_Navigate(const wchar_t* uri, BOOL user_initiated) {
    if (g_view == nullptr) return -1;
    auto* args =
        make<NavigationArgs>(navigation_vtable(), IID_ICoreWebView2NavigationStartingEventArgs);
    args->uri = uri;
    args->user = user_initiated;
    for (auto& [t, h] : std::map(g_view->navigation)) {
        h->lpVtbl->Invoke(h, as<ICoreWebView2>(g_view),
                          as<ICoreWebView2NavigationStartingEventArgs>(args));
    }
    // Taken before the release below, which may delete the arguments.
    const int cancelled = args->cancel ? 1 : 0;
    object_release(args);
    return cancelled;
}

// The page posts a message (its JSON text).
STAND_IN_EXPORT int StandIn_PostFromPage(const wchar_t* json) {
    if (g_view == nullptr) return -1;
    auto* args = make<MessageArgs>(message_vtable(), IID_ICoreWebView2WebMessageReceivedEventArgs);
    args->json = json;
    for (auto& [t, h] : std::map(g_view->message)) {
        h->lpVtbl->Invoke(h, as<ICoreWebView2>(g_view),
                          as<ICoreWebView2WebMessageReceivedEventArgs>(args));
    }
    object_release(args);
    return 0;
}

// A process of the view fails.
STAND_IN_EXPORT int StandIn_FailProcess(int kind) {
    if (g_view == nullptr) return -1;
    auto* args = make<FailureArgs>(failure_vtable(), IID_ICoreWebView2ProcessFailedEventArgs);
    args->kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind);
    View* view = g_view;
    // A handler may answer the failure by closing the controller, which clears g_view and gives up
    // the controller's reference. This extra one, and the local pointer, keep the view usable
    // until the loop ends.
    ++view->refs;
    for (auto& [t, h] : std::map(view->failed)) {
        h->lpVtbl->Invoke(h, as<ICoreWebView2>(view),
                          as<ICoreWebView2ProcessFailedEventArgs>(args));
    }
    object_release(view);
    object_release(args);
    return 0;
}
