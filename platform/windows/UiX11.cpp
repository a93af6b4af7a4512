// The X server's windows of every process, over a connection of its own so that these
// calls work on any thread and also in a process that never starts the toolkit. Window
// manager requests follow EWMH; without a window manager the server is asked directly.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/windows/UiEngine.h"

namespace platform::ui {
namespace {

// Held by the exported functions that touch g_display, from before Connection() until they return,
// which serialises use of the one connection. The mutex is not recursive, so the helpers in this
// unnamed namespace expect it to be held already, and an exported function must not call another
// one that locks.
std::mutex g_lock;
Display* g_display = nullptr;

// Xlib's default handler ends the process on a protocol error. With this one, a request on a
// destroyed window fails quietly and the caller sees only a zero or failure status.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// Under g_lock.
Display* Connection() {
    // Opened on first use and then kept. A failed attempt leaves the pointer null, so the next
    // call tries again, and callers must expect null each time.
    if (!g_display) {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) return nullptr;
        g_display = XOpenDisplay(name);
        if (g_display) XSetErrorHandler(IgnoreErrors);  // a window may vanish between two calls
    }
    return g_display;
}

Atom A(Display* d, const char* name) { return XInternAtom(d, name, False); }

// A property's bytes (8-bit formats) or longs (32-bit formats, as Xlib hands them).
bool ReadProperty(Display* d, Window w, Atom property, Atom type, std::string* bytes, std::vector<long>* longs) {
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so one read covers at most 65536 items of format 32,
    // or 262144 bytes of text. A missing property still returns Success, with actual set to None.
    if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        !data)
        return false;
    // True means the property exists, not that the output was filled: with another type or format
    // the output stays as it was. That is why callers also test for an empty vector before taking
    // v[0].
    bool ok = actual != None;
    if (ok && format == 8 && bytes) bytes->assign(reinterpret_cast<char*>(data), count);
    if (ok && format == 32 && longs) {
        // Xlib hands format 32 items over as C longs, 8 bytes each on 64-bit Linux, hence
        // sizeof(long) and not 4.
        longs->resize(count);
        // An empty list (no window managed yet) has no storage to copy into.
        if (count) std::memcpy(longs->data(), data, count * sizeof(long));
    }
    XFree(data);
    return ok;
}

// EWMH orders this list from bottom to top, the same order XQueryTree uses for children, so
// ScreenWindows keeps one order whichever source it uses.
std::vector<Window> ManagedClients(Display* d) {
    std::vector<long> list;
    std::vector<Window> out;
    if (ReadProperty(d, DefaultRootWindow(d), A(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW, nullptr, &list) &&
        !list.empty()) {
        for (long w : list) out.push_back(static_cast<Window>(w));
        return out;
    }
    return out;
}

bool HasWmState(Display* d, Window w) {
    std::vector<long> v;
    return ReadProperty(d, w, A(d, "WM_STATE"), AnyPropertyType, nullptr, &v);
}

// Without a window manager's list: the root's children, and one level below for frames.
std::vector<Window> TreeClients(Display* d) {
    std::vector<Window> out;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        // Override-redirect windows, such as menus and tooltips, bypass the window manager and are
        // not application windows. A window that vanished since XQueryTree fails the attribute
        // call and is skipped too.
        if (!XGetWindowAttributes(d, children[i], &a) || a.override_redirect) continue;
        if (HasWmState(d, children[i]) || a.map_state != IsUnmapped) {
            out.push_back(children[i]);
            continue;
        }
        Window r2, p2, *sub = nullptr;
        unsigned m = 0;
        if (XQueryTree(d, children[i], &r2, &p2, &sub, &m)) {
            for (unsigned k = 0; k < m; ++k)
                if (HasWmState(d, sub[k])) out.push_back(sub[k]);
            if (sub) XFree(sub);
        }
    }
    if (children) XFree(children);
    return out;
}

// The event goes to the root window with the substructure masks because that is where a window
// manager listens; w only names the window concerned. Data items not given stay zero from the
// memset. Nothing is flushed here, so callers do that.
void SendWmMessage(Display* d, Window w, Atom type, long a0, long a1, long a2) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = a0;
    e.xclient.data.l[1] = a1;
    e.xclient.data.l[2] = a2;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// Tests for the property an EWMH window manager sets on the root. A manager that does not set it
// counts as absent, and callers then talk to the server directly.
bool WindowManagerRuns(Display* d) {
    std::vector<long> v;
    return ReadProperty(d, DefaultRootWindow(d), A(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, nullptr, &v) &&
           !v.empty();
}

}  // namespace

std::vector<unsigned long> ScreenWindows() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<unsigned long> out;
    Display* d = Connection();
    if (!d) return out;
    std::vector<Window> list = ManagedClients(d);
    if (list.empty()) list = TreeClients(d);
    for (Window w : list) out.push_back(w);
    return out;
}

std::string WindowCaption(unsigned long window) {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    std::string text;
    if (!d) return text;
    if (ReadProperty(d, window, A(d, "_NET_WM_NAME"), A(d, "UTF8_STRING"), &text, nullptr)) return text;
    ReadProperty(d, window, XA_WM_NAME, AnyPropertyType, &text, nullptr);
    return text;
}

std::string WindowClassProperty(unsigned long window) {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    std::string text;
    if (d) ReadProperty(d, window, A(d, "_DEPLOY_WINDOW_CLASS"), XA_STRING, &text, nullptr);
    return text;
}

// Returns 0 when the process is unknown. The number is whatever the client stored on its own
// window.
long WindowProcessId(unsigned long window) {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    std::vector<long> v;
    if (d && ReadProperty(d, window, A(d, "_NET_WM_PID"), XA_CARDINAL, nullptr, &v) && !v.empty()) return v[0];
    return 0;
}

unsigned long WindowTransientFor(unsigned long window) {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    Window owner = 0;
    if (d && XGetTransientForHint(d, window, &owner)) return owner;
    return 0;
}

bool WindowIsIconic(unsigned long window) {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    if (!d) return false;
    std::vector<long> v;
    // The first item of WM_STATE decides if it is present: {3, 0} is IconicState and gives true,
    // {1, 0} is NormalState and gives false without looking at _NET_WM_STATE.
    if (ReadProperty(d, window, A(d, "WM_STATE"), AnyPropertyType, nullptr, &v) && !v.empty())
        return v[0] == IconicState;
    std::vector<long> state;
    if (ReadProperty(d, window, A(d, "_NET_WM_STATE"), XA_ATOM, nullptr, &state))
        for (long s : state)
            if (static_cast<Atom>(s) == A(d, "_NET_WM_STATE_HIDDEN")) return true;
    return false;
}

bool WindowIsMapped(unsigned long window) {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    XWindowAttributes a;
    // IsViewable also requires mapped ancestors, so a mapped window inside an unmapped frame gives
    // false.
    return d && XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable;
}

bool WindowExists(unsigned long window) {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    XWindowAttributes a;
    // Relies on IgnoreErrors: for a stale id the attribute call returns zero instead of ending the
    // process.
    return d && window && XGetWindowAttributes(d, window, &a);
}

// True means that the request was sent, not that the window has become active.
bool ActivateWindow(unsigned long window) {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    if (!d) return false;
    if (WindowManagerRuns(d)) {
        // Source 2: a pager's request, which window managers grant without focus-stealing
        // checks, as Windows grants the foreground to the process that has it.
        SendWmMessage(d, window, A(d, "_NET_ACTIVE_WINDOW"), 2, CurrentTime, 0);
    } else {
        // Mapping comes first because the server refuses focus to a window that is not viewable.
        XMapRaised(d, window);
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
    }
    // Xlib buffers requests and nothing here waits for a reply, so without the flush the request
    // could sit in the buffer until some later call.
    XFlush(d);
    return true;
}

bool RestoreWindow(unsigned long window) {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    if (!d) return false;
    if (WindowManagerRuns(d)) {
        SendWmMessage(d, window, A(d, "_NET_WM_STATE"), 0 /* remove */, A(d, "_NET_WM_STATE_HIDDEN"), 0);
        SendWmMessage(d, window, A(d, "_NET_ACTIVE_WINDOW"), 2, CurrentTime, 0);
    }
    // Done with or without a window manager: under ICCCM, mapping an iconic window is how a client
    // asks for its normal state.
    XMapWindow(d, window);
    XFlush(d);
    return true;
}

Size ScreenSize() {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    // A fixed size stands in when there is no display, so callers never get a zero size from a
    // missing connection.
    if (!d) return Size{1280, 1024};
    return Size{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

long ProcessId() { return static_cast<long>(getpid()); }

bool WindowManagerRunning() {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    return d && WindowManagerRuns(d);
}

// Returns null without a connection or when the server refuses the image; otherwise the caller
// owns the result.
std::unique_ptr<Image> GrabScreen() {
    std::lock_guard<std::mutex> lock(g_lock);
    Display* d = Connection();
    if (!d) return nullptr;
    XSync(d, False);
    int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    XImage* x = XGetImage(d, DefaultRootWindow(d), 0, 0, w, h, AllPlanes, ZPixmap);
    if (!x) return nullptr;
    auto image = std::make_unique<Image>(w, h);
    auto* surface = static_cast<cairo_surface_t*>(image->Native());
    // Cairo needs a flush before its pixels are written directly and mark_dirty afterwards, or it
    // may work from stale cached contents.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y) {
        // The stride is in bytes and may exceed w * 4, so the row address is computed on the byte
        // pointer before the cast.
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        // XGetPixel hides the server's byte order and row padding. The mask keeps the low 24 bits:
        // 0xFF336699 is stored as 0x336699.
        for (int i = 0; i < w; ++i) row[i] = static_cast<uint32_t>(XGetPixel(x, i, y) & 0xFFFFFF);
    }
    cairo_surface_mark_dirty(surface);
    // Frees the pixel data along with the XImage structure.
    XDestroyImage(x);
    return image;
}

}  // namespace platform::ui
