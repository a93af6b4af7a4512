// Toolkit widgets of the engine: top-level frames over a backing surface, canvases that
// show their part of that surface, and the native controls.
#include <wx/wx.h>
#include <wx/calctrl.h>
#include <wx/combo.h>
#include <wx/graphics.h>
#include <wx/listctrl.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <pango/pango.h>

#include <algorithm>
#include <cstdio>
#include <cairo.h>

#include "platform/windows/UiEngine.h"

namespace platform::ui {
namespace {

// The text goes through ValidUtf8 first because wxString::FromUTF8 gives an empty string for
// malformed input, which would blank a whole caption over one bad byte.
wxString W(const std::string& utf8) { return wxString::FromUTF8(ValidUtf8(utf8)); }
std::string U(const wxString& s) { return s.utf8_string(); }

wxFont ToWxFont(const FontSpec& spec) {
    // A width of 0 lets the toolkit pick the width that suits the pixel height. The height is held
    // to at least 1.
    wxFontInfo info(wxSize(0, std::max(1, spec.pixelHeight)));
    info.FaceName(W(spec.family.empty() ? std::string("DejaVu Sans") : spec.family));
    // A weight of 0 or less means normal (400); other values are forced into 100 to 900. So 0
    // gives 400, 50 gives 100 and 1000 gives 900.
    info.Weight(std::clamp(spec.weight <= 0 ? 400 : spec.weight, 100, 900));
    info.Italic(spec.italic).Underlined(spec.underline).Strikethrough(spec.strikeOut);
    return wxFont(info);
}

// Windows virtual-key values of the toolkit's key codes (a US keyboard for punctuation).
int VirtualKey(int code) {
    // Both cases of a letter give one value, as a virtual key names a key and not a character: 'a'
    // and 'A' both return 0x41. The range tests come before the table, which holds just the codes
    // they leave over.
    if (code >= 'a' && code <= 'z') return code - 'a' + 'A';
    if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')) return code;
    // The digits and function keys are consecutive on both sides, so an offset is enough:
    // WXK_NUMPAD5 gives 0x65 and WXK_F5 gives 0x74.
    if (code >= WXK_NUMPAD0 && code <= WXK_NUMPAD9) return 0x60 + (code - WXK_NUMPAD0);
    if (code >= WXK_F1 && code <= WXK_F24) return 0x70 + (code - WXK_F1);
    // Shifted characters are listed beside the plain ones because the toolkit may report either
    // for the same key: ';' and ':' both give 0xBA, '!' gives the value of '1'. Several keypad
    // codes share a value with their twins on the main keyboard; KeyOf adds the extended flag for
    // telling such pairs apart.
    static const struct {
        int wx, vk;
    } table[] = {
        {WXK_BACK, 0x08},       {WXK_TAB, 0x09},          {WXK_RETURN, 0x0D},      {WXK_NUMPAD_ENTER, 0x0D},
        {WXK_SHIFT, 0x10},      {WXK_CONTROL, 0x11},      {WXK_ALT, 0x12},         {WXK_PAUSE, 0x13},
        {WXK_CAPITAL, 0x14},    {WXK_ESCAPE, 0x1B},       {WXK_SPACE, 0x20},       {WXK_PAGEUP, 0x21},
        {WXK_PAGEDOWN, 0x22},   {WXK_END, 0x23},          {WXK_HOME, 0x24},        {WXK_LEFT, 0x25},
        {WXK_UP, 0x26},         {WXK_RIGHT, 0x27},        {WXK_DOWN, 0x28},        {WXK_INSERT, 0x2D},
        {WXK_DELETE, 0x2E},     {WXK_NUMPAD_PAGEUP, 0x21}, {WXK_NUMPAD_PAGEDOWN, 0x22}, {WXK_NUMPAD_END, 0x23},
        {WXK_NUMPAD_HOME, 0x24}, {WXK_NUMPAD_LEFT, 0x25}, {WXK_NUMPAD_UP, 0x26},   {WXK_NUMPAD_RIGHT, 0x27},
        {WXK_NUMPAD_DOWN, 0x28}, {WXK_NUMPAD_INSERT, 0x2D}, {WXK_NUMPAD_DELETE, 0x2E}, {WXK_NUMPAD_BEGIN, 0x0C},
        {WXK_NUMPAD_MULTIPLY, 0x6A}, {WXK_NUMPAD_ADD, 0x6B}, {WXK_NUMPAD_SUBTRACT, 0x6D}, {WXK_NUMPAD_DECIMAL, 0x6E},
        {WXK_NUMPAD_DIVIDE, 0x6F}, {WXK_NUMLOCK, 0x90},   {WXK_SCROLL, 0x91},      {WXK_MENU, 0x5D},
        {';', 0xBA}, {':', 0xBA}, {'=', 0xBB}, {'+', 0xBB}, {',', 0xBC}, {'<', 0xBC}, {'-', 0xBD}, {'_', 0xBD},
        {'.', 0xBE}, {'>', 0xBE}, {'/', 0xBF}, {'?', 0xBF}, {'`', 0xC0}, {'~', 0xC0}, {'[', 0xDB}, {'{', 0xDB},
        {'\\', 0xDC}, {'|', 0xDC}, {']', 0xDD}, {'}', 0xDD}, {'\'', 0xDE}, {'"', 0xDE},
        {'!', '1'}, {'@', '2'}, {'#', '3'}, {'$', '4'}, {'%', '5'}, {'^', '6'}, {'&', '7'}, {'*', '8'},
        {'(', '9'}, {')', '0'},
    };
    for (const auto& e : table)
        if (e.wx == code) return e.vk;
    // Zero stands for a key without a mapping. KeyOf passes it on unchanged, so a sink can receive
    // vk 0.
    return 0;
}

// Builds the neutral key record for both key paths: OnCharHook in FrameImpl, which runs before the
// focused control, and the key-down handler of CanvasWindow, which runs after it.
KeyInput KeyOf(const wxKeyEvent& e, bool down) {
    KeyInput k;
    k.vk = VirtualKey(e.GetKeyCode());
    k.down = down;
    k.ctrl = e.RawControlDown();
    k.shift = e.ShiftDown();
    k.alt = e.AltDown();
    k.scanCode = e.GetRawKeyFlags() & 0xFF;
    int c = e.GetKeyCode();
    // The main Enter and the keypad's Enter both carry vk 0x0D, and only this flag separates them.
    // In the same way WXK_INSERT and WXK_DELETE are extended while their keypad versions, with the
    // same vk, are not.
    k.extended = c == WXK_NUMPAD_ENTER || (c >= WXK_PAGEUP && c <= WXK_DOWN) || c == WXK_INSERT || c == WXK_DELETE;
    return k;
}

class FrameImpl;

// The position of a window inside its top level's client canvas.
wxPoint OffsetInTop(wxWindow* w, wxWindow* top) {
    wxPoint p(0, 0);
    // Positions are relative to the parent, so they are summed on the way up; top itself adds
    // nothing. A control at (10, 20) inside a child dialog at (5, 40) gives (15, 60). With w equal
    // to top the result is (0, 0).
    while (w && w != top) {
        p += w->GetPosition();
        w = w->GetParent();
    }
    return p;
}

class CanvasWindow;

// The handle that the window side owns for a drawn area. The toolkit window behind it is a
// separate CanvasWindow, which belongs to the toolkit's window tree and is taken down through
// Destroy in the destructor, not by delete.
class CanvasImpl : public Canvas {
public:
    CanvasImpl(Sink* sink, wxWindow* parent, FrameImpl* frame, const Rect& rect, bool focusable);
    ~CanvasImpl() override;
    void SetBounds(const Rect& r) override;
    void Show(bool show) override;
    void Enable(bool enable) override;
    void Focus() override;
    bool HasFocus() const override;
    void Raise() override;
    void* Native() const override;
    Rect ScreenRect() const override;
    void Present(const Rect& rect) override;
    void SetTooltip(const std::string& text) override;
    CanvasWindow* window() const { return window_; }
    FrameImpl* frame() const { return frame_; }

private:
    CanvasWindow* window_;
    // Not owned. It is the top level whose surface this canvas shows.
    FrameImpl* frame_;
};

// The toolkit window behind a canvas. It keeps no pixels: OnPaint copies its part of the frame's
// surface, and the handlers pass input to sink_. The pointer becomes null when the owning handle
// goes, so handlers test it before use.
class CanvasWindow : public wxWindow {
public:
    // A frame's client canvas is built without a top and becomes its own; canvases inside it get
    // that client canvas. The size is at least 1 x 1, even for an empty rectangle. wxWANTS_CHARS
    // makes Tab, Enter and the arrows arrive here as keys instead of being used for dialog
    // navigation.
    CanvasWindow(wxWindow* parent, const Rect& r, bool focusable, Sink* sink, FrameImpl* frame, wxWindow* top)
        : wxWindow(parent, wxID_ANY, wxPoint(r.left, r.top), wxSize(std::max(1, r.Width()), std::max(1, r.Height())),
                   wxWANTS_CHARS | wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE),
          sink_(sink), frame_(frame), top_(top ? top : this), focusable_(focusable) {
        // Tells the toolkit not to erase the background before painting. OnPaint covers the area
        // by itself, so erasing would just add flicker.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Bind(wxEVT_PAINT, &CanvasWindow::OnPaint, this);
        Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) { Mouse(MouseAction::LeftDown, e); });
        Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) { Mouse(MouseAction::LeftUp, e); });
        Bind(wxEVT_LEFT_DCLICK, [this](wxMouseEvent& e) { Mouse(MouseAction::LeftDouble, e); });
        Bind(wxEVT_RIGHT_DOWN, [this](wxMouseEvent& e) { Mouse(MouseAction::RightDown, e); });
        Bind(wxEVT_RIGHT_UP, [this](wxMouseEvent& e) { Mouse(MouseAction::RightUp, e); });
        Bind(wxEVT_MOTION, [this](wxMouseEvent& e) { Mouse(MouseAction::Move, e); });
        Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& e) { Mouse(MouseAction::Leave, e); });
        // A window that captures the mouse has to handle this event, or the toolkit raises an
        // assertion when the capture is taken away.
        Bind(wxEVT_MOUSE_CAPTURE_LOST, [](wxMouseCaptureLostEvent&) {});
        Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
            if (sink_) sink_->OnFocus(true);
            e.Skip();
        });
        Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
            if (sink_) sink_->OnFocus(false);
            e.Skip();
        });
        Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
            if (sink_) sink_->OnFocusedKey(KeyOf(e, true));
            // Skipping lets the toolkit go on to produce the character event. Without it the
            // handler below would get no typed text.
            e.Skip();
        });
        Bind(wxEVT_CHAR, [this](wxKeyEvent& e) {
            uint32_t c = static_cast<uint32_t>(e.GetUnicodeKey());
            // Control characters such as Tab, Enter and Backspace lie below 0x20 and are dropped
            // here; they have already reached the sink as keys through OnFocusedKey.
            if (sink_ && c != WXK_NONE && c >= 0x20) sink_->OnChar(c);
        });
    }
    bool AcceptsFocus() const override { return focusable_ && IsEnabled() && IsShown(); }
    // Keeps the toolkit's own Tab traversal from landing on a canvas. Focus comes from a left
    // click or from a call to Focus.
    bool AcceptsFocusFromKeyboard() const override { return false; }

    Sink* sink_;
    FrameImpl* frame_;
    // The canvas whose origin matches pixel (0, 0) of the surface. OnPaint and Present measure
    // their offsets from it.
    wxWindow* top_;
    bool focusable_;

private:
    void OnPaint(wxPaintEvent&);
    // A left press takes the focus first and then the capture, so that moves and the release still
    // arrive when the pointer leaves the window. The release gives the capture back before the
    // sink hears of it, so the sink's reaction to LeftUp runs without a captured mouse. After the
    // sink call only the event is touched, not this window.
    void Mouse(MouseAction a, wxMouseEvent& e) {
        if (a == MouseAction::LeftDown && focusable_) SetFocus();
        if (a == MouseAction::LeftDown && !HasCapture()) CaptureMouse();
        if (a == MouseAction::LeftUp && HasCapture()) ReleaseMouse();
        if (sink_) sink_->OnMouse(a, e.GetX(), e.GetY(), e.RawControlDown(), e.ShiftDown());
        // A left press stops here because its focus change was made above; other actions go on to
        // the toolkit's default handling.
        e.Skip(a != MouseAction::LeftDown);
    }
};

// Created without a toolkit parent, since the toolkit destroys child frames along with their
// parent. The owner relation is set separately by FrameImpl::SetOwner, at the GTK level.
class TopWindow : public wxFrame {
public:
    TopWindow(long style, const wxString& caption) : wxFrame(nullptr, wxID_ANY, caption, wxDefaultPosition,
                                                              wxDefaultSize, style) {}
    // The window side decides about closing; the toolkit never destroys a frame by itself.
    bool ShouldPreventAppExit() const override { return false; }
};

// Joins a toolkit frame, its client canvas and the surface they show. The toolkit reports size and
// position changes for the program's own requests as well as for the user's, so much of the state
// here serves to tell them apart: applying_ covers events raised during a call, requested_ and
// bounds_ cover echoes that arrive later. Only changes that pass these tests reach the sink.
class FrameImpl : public Frame {
public:
    FrameImpl(Sink* sink, const FrameStyle& style, const Rect& client, const std::string& caption)
        : sink_(sink), surface_(std::max(1, client.Width()), std::max(1, client.Height())) {
        long s = 0;
        // The close box comes with the system menu, and the menu and the minimize and maximize
        // boxes count only with a caption; a frame without one ignores those three flags.
        if (style.caption) {
            s |= wxCAPTION;
            if (style.systemMenu) s |= wxSYSTEM_MENU | wxCLOSE_BOX;
            if (style.minimizeBox) s |= wxMINIMIZE_BOX;
            if (style.maximizeBox) s |= wxMAXIMIZE_BOX;
        } else {
            s |= wxBORDER_NONE;
        }
        if (style.resizable) s |= wxRESIZE_BORDER;
        if (!style.taskbar) s |= wxFRAME_NO_TASKBAR;
        if (style.topmost) s |= wxSTAY_ON_TOP;
        frame_ = new TopWindow(s, W(caption));
        // The wanted place and size are recorded and applied before the handlers are bound further
        // down, so building the frame sends no size or move report to the sink.
        bounds_ = client;
        requested_ = wxSize(std::max(1, client.Width()), std::max(1, client.Height()));
        frame_->SetClientSize(requested_);
        frame_->Move(client.left, client.top);
        // While this constructor runs, client_ is still null and Client() returns null. CanvasImpl
        // relies on that to make this canvas its own top.
        client_.reset(new CanvasImpl(sink, frame_, this, Rect{0, 0, client.Width(), client.Height()}, true));
        frame_->Bind(wxEVT_CHAR_HOOK, &FrameImpl::OnCharHook, this);
        frame_->Bind(wxEVT_CLOSE_WINDOW, &FrameImpl::OnClose, this);
        frame_->Bind(wxEVT_SIZE, &FrameImpl::OnSize, this);
        frame_->Bind(wxEVT_MOVE, &FrameImpl::OnMove, this);
        frame_->Bind(wxEVT_ICONIZE, &FrameImpl::OnIconize, this);
        frame_->Bind(wxEVT_ACTIVATE, &FrameImpl::OnActivate, this);
        // Connected directly to GTK with this object as data; the destructor finds the handler
        // again by that data.
        g_signal_connect(frame_->GetHandle(), "map-event", G_CALLBACK(&FrameImpl::OnMap), this);
    }

    ~FrameImpl() override {
        // Both sinks are cleared first, because hiding and destroying windows can raise focus,
        // activation and size events, and the sink may itself be on its way out.
        sink_ = nullptr;
        client_->window()->sink_ = nullptr;
        g_signal_handlers_disconnect_by_data(frame_->GetHandle(), this);
        // The toolkit destroys a top level later, at idle time: nothing may reach this
        // object after it is gone.
        frame_->Unbind(wxEVT_CHAR_HOOK, &FrameImpl::OnCharHook, this);
        frame_->Unbind(wxEVT_CLOSE_WINDOW, &FrameImpl::OnClose, this);
        frame_->Unbind(wxEVT_SIZE, &FrameImpl::OnSize, this);
        frame_->Unbind(wxEVT_MOVE, &FrameImpl::OnMove, this);
        frame_->Unbind(wxEVT_ICONIZE, &FrameImpl::OnIconize, this);
        frame_->Unbind(wxEVT_ACTIVATE, &FrameImpl::OnActivate, this);
        // A child window is deleted at once by Destroy, unlike a top level. The canvas that reads
        // surface_ and frame_ when painting is therefore gone before those members are.
        client_.reset();
        // Takes the window off the screen now, as Destroy leaves the real deletion for later.
        frame_->Hide();
        frame_->Destroy();
    }

    // Puts a place and size chosen by the program into effect without reporting them back. The
    // surface is resized before the canvas, so a repaint finds pixels for its new area. bounds_
    // keeps the rectangle as given, for OnMap and OnMove, while requested_ holds the size with a
    // floor of 1, for OnSize.
    void SetBounds(const Rect& r) override {
        applying_ = true;
        bounds_ = r;
        requested_ = wxSize(std::max(1, r.Width()), std::max(1, r.Height()));
        surface_.Resize(requested_.x, requested_.y);
        frame_->SetClientSize(requested_);
        client_->SetBounds(Rect{0, 0, requested_.x, requested_.y});
        frame_->Move(r.left, r.top);
        applying_ = false;
    }
    void Show(bool show) override {
        if (show) {
            frame_->Show(true);
            client_->window()->Show(true);
        } else {
            frame_->Hide();
            // Until the next map event OnMove ignores moves, and that event puts the window back
            // at bounds_.
            mapped_ = false;
        }
    }
    // Just records the state. OnCharHook reads it to decide whether the sink is offered keys; the
    // toolkit's window is not disabled.
    void Enable(bool enable) override { enabled_ = enable; }
    void Focus() override { client_->Focus(); }
    bool HasFocus() const override { return client_->HasFocus(); }
    void SetText(const std::string& text) override { frame_->SetTitle(W(text)); }
    std::string Text() const override { return U(frame_->GetTitle()); }
    void* Native() const override { return frame_; }
    Rect ScreenRect() const override { return client_->ScreenRect(); }

    Canvas* Client() override { return client_.get(); }
    Image& Surface() override { return surface_; }
    // A null owner removes the relation. A transient window is kept above its owner by the window
    // manager.
    void SetOwner(Frame* owner) override {
        GtkWindow* w = GTK_WINDOW(frame_->GetHandle());
        gtk_window_set_transient_for(
            w, owner ? GTK_WINDOW(static_cast<wxWindow*>(owner->Native())->GetHandle()) : nullptr);
    }
    void SetModal(bool modal) override { gtk_window_set_modal(GTK_WINDOW(frame_->GetHandle()), modal); }
    void Minimize() override { frame_->Iconize(true); }
    void Restore() override {
        frame_->Iconize(false);
        frame_->Raise();
    }
    bool IsMinimized() const override { return frame_->IsIconized(); }
    void Activate() override {
        frame_->Raise();
        gtk_window_present(GTK_WINDOW(frame_->GetHandle()));
    }
    // Follows the last activation event, not the last request: right after Activate it can still
    // be false, until the window manager has answered.
    bool IsActive() const override { return active_; }
    // Either image may be null, and with both null the present icons stay.
    void SetIcon(const Image* big, const Image* small) override {
        wxIconBundle bundle;
        for (const Image* image : {big, small}) {
            if (!image) continue;
            wxImage img(image->Width(), image->Height());
            img.InitAlpha();
            for (int y = 0; y < image->Height(); ++y)
                for (int x = 0; x < image->Width(); ++x) {
                    Colour c = image->Pixel(x, y);
                    // Red is the lowest byte of a Colour: 0x00112233 gives red 0x33, green 0x22
                    // and blue 0x11.
                    img.SetRGB(x, y, c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
                    img.SetAlpha(x, y, static_cast<unsigned char>(image->Alpha(x, y)));
                }
            wxIcon icon;
            icon.CopyFromBitmap(wxBitmap(img));
            bundle.AddIcon(icon);
        }
        if (!bundle.IsEmpty()) frame_->SetIcons(bundle);
    }
    void SetClassProperty(const std::string& className) override {
        GtkWidget* w = frame_->GetHandle();
        // The X window exists only after realizing, and a caller may want the property before the
        // first Show. On a display that is not X11 the method returns without doing anything.
        gtk_widget_realize(w);
        GdkWindow* gw = gtk_widget_get_window(w);
        if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
        Display* d = GDK_WINDOW_XDISPLAY(gw);
        Atom a = XInternAtom(d, "_DEPLOY_WINDOW_CLASS", False);
        // Written as bytes with an explicit length, so no terminating zero is stored and the
        // reader must go by the length. A second call replaces the earlier text.
        XChangeProperty(d, GDK_WINDOW_XID(gw), a, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(className.data()), static_cast<int>(className.size()));
    }
    // Realizes the window if needed, so the id is available before the frame is shown. Returns 0
    // when the display is not X11.
    unsigned long XWindow() const override {
        GtkWidget* w = frame_->GetHandle();
        gtk_widget_realize(w);
        GdkWindow* gw = gtk_widget_get_window(w);
        return gw && GDK_IS_X11_WINDOW(gw) ? GDK_WINDOW_XID(gw) : 0;
    }
    int PopupMenu(const std::vector<MenuItem>& items, int x, int y) override {
        // The toolkit's item ids are small: positions stand for the callers' ids.
        wxMenu menu;
        // Each item's toolkit id is its position plus 1. Separators use up a position, so the way
        // back is a plain index: with ids 500, 0, 700 the third item has toolkit id 3 and items[2]
        // gives 700.
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].id == 0) {
                menu.AppendSeparator();
            } else {
                wxMenuItem* mi = menu.Append(static_cast<int>(i) + 1, W(items[i].text));
                mi->Enable(items[i].enabled);
            }
        }
        wxPoint at = frame_->ScreenToClient(wxPoint(x, y));
        // Blocks until the menu closes. Dismissing it gives a negative id, which the range test
        // below turns into 0.
        int chosen = frame_->GetPopupMenuSelectionFromUser(menu, at);
        if (chosen < 1 || chosen > static_cast<int>(items.size())) return 0;
        return items[static_cast<size_t>(chosen) - 1].id;
    }

    wxFrame* frame() const { return frame_; }

private:
    // Runs before the focused control sees the key. When the sink uses the key the event ends
    // here, so neither a key-down nor a character event follows; otherwise, or while the frame is
    // disabled, the key goes on its usual way.
    void OnCharHook(wxKeyEvent& e) {
        if (enabled_ && sink_ && sink_->OnKey(KeyOf(e, true))) return;
        e.Skip();
    }

    // The event is vetoed and not skipped, so the frame stays until its owner destroys this
    // object. The sink just learns that closing was asked for.
    void OnClose(wxCloseEvent& e) {
        if (e.CanVeto()) e.Veto();
        if (sink_) sink_->OnCloseRequest();
    }
    void OnMove(wxMoveEvent& e) {
        e.Skip();
        if (applying_ || !mapped_) return;
        wxPoint p = frame_->GetPosition();
        // A position equal to the known one is the echo of the program's own move and is not
        // reported.
        if (p.x == bounds_.left && p.y == bounds_.top) return;
        // The size is kept and only the corner moves: {100, 50, 400, 250} moved to (120, 60)
        // becomes {120, 60, 420, 260}.
        bounds_ = Rect{p.x, p.y, p.x + bounds_.Width(), p.y + bounds_.Height()};
        if (sink_) sink_->OnMoved(p.x, p.y);
    }
    void OnIconize(wxIconizeEvent& e) {
        if (sink_) sink_->OnIconized(e.IsIconized());
    }
    void OnActivate(wxActivateEvent& e) {
        // Stored before the sink is called, so a sink that asks IsActive gets the new state.
        active_ = e.GetActive();
        if (sink_) sink_->OnActivated(e.GetActive());
        e.Skip();
    }

    // Sorts size events into three kinds: those raised inside a call that is setting the size, the
    // later echo of a requested size, and a size from outside. The first is dropped, the second
    // just lays out the client canvas again, and the third goes through the sink.
    void OnSize(wxSizeEvent& e) {
        e.Skip();
        if (applying_) return;
        wxSize now = frame_->GetClientSize();
        if (now.x <= 0 || now.y <= 0) return;
        // SetClientSize can take effect after the call has returned and applying_ is false again.
        // This comparison recognises such a late event.
        if (now == requested_) {
            client_->SetBounds(Rect{0, 0, now.x, now.y});
            return;
        }
        // A size the program did not ask for: the window manager's. The sink sees the
        // proposal first and may change it; its answer is applied.
        Rect proposed{bounds_.left, bounds_.top, bounds_.left + now.x, bounds_.top + now.y};
        // With bounds_ {100, 50, 400, 250} and a new client size of 500 x 300 the proposal is
        // {100, 50, 600, 350}. If the sink lowers right to 550, wanted becomes 450 x 300 and the
        // frame is resized to that.
        if (sink_) sink_->OnSizing(&proposed);
        if (!sink_) return;
        wxSize wanted(std::max(1, proposed.Width()), std::max(1, proposed.Height()));
        applying_ = true;
        bounds_ = proposed;
        // Set before SetClientSize, so that the size event this causes is seen as an echo and does
        // not ask the sink again.
        requested_ = wanted;
        surface_.Resize(wanted.x, wanted.y);
        if (wanted != now) frame_->SetClientSize(wanted);
        client_->SetBounds(Rect{0, 0, wanted.x, wanted.y});
        applying_ = false;
        // Comes last, after surface and canvas have the new size and applying_ is cleared, so the
        // sink can draw or call SetBounds from here.
        if (sink_) sink_->OnResized(wanted.x, wanted.y);
    }

    // A window manager may place a window anew when it maps it: the program's place is
    // set again once the window is on screen.
    static gboolean OnMap(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<FrameImpl*>(data);
        // From now on OnMove reports moves. The move requested next leads back to bounds_, which
        // OnMove takes for an echo.
        self->mapped_ = true;
        gtk_window_move(GTK_WINDOW(widget), self->bounds_.left, self->bounds_.top);
        // FALSE lets the toolkit's own handling of the event go on.
        return FALSE;
    }

    Sink* sink_;
    TopWindow* frame_ = nullptr;
    std::unique_ptr<CanvasImpl> client_;
    Image surface_;
    // The last known place: set by the program, by a move from outside, or by the sink's answer in
    // OnSize.
    Rect bounds_;
    wxSize requested_;
    bool applying_ = false;
    bool enabled_ = true;
    bool active_ = false;
    bool mapped_ = false;
};

// Copies from the surface and draws nothing of its own, so whatever is to show must be in the
// surface before the paint runs. The paint context is created before the early return because the
// toolkit expects one in a paint handler.
void CanvasWindow::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    wxGraphicsContext* gc = dc.GetGraphicsContext();
    cairo_t* cr = gc ? static_cast<cairo_t*>(gc->GetNativeContext()) : nullptr;
    if (!cr || !frame_) return;
    wxPoint off = OffsetInTop(this, top_);
    cairo_save(cr);
    // The source is shifted back by the canvas's offset: for a canvas at (30, 40), surface pixel
    // (30, 40) lands on its (0, 0).
    cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(frame_->Surface().Native()), -off.x, -off.y);
    // Copies the pixels as they are instead of blending them. Save and restore keep this setting
    // from leaking into the toolkit's own drawing context.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
}

CanvasImpl::CanvasImpl(Sink* sink, wxWindow* parent, FrameImpl* frame, const Rect& rect, bool focusable)
    : frame_(frame) {
    // Null while the frame is still building its client canvas; CanvasWindow then uses itself as
    // top.
    wxWindow* top = frame ? static_cast<wxWindow*>(frame->Client() ? frame->Client()->Native() : nullptr) : nullptr;
    window_ = new CanvasWindow(parent, rect, focusable, sink, frame, top);
}

// The sink goes first, since the next steps can raise focus events. The capture must be given up
// before the window goes, as the toolkit asserts on destroying a window that holds it. Destroying
// the window also deletes the toolkit windows inside it, so handles of widgets in this canvas have
// to be destroyed before this one.
CanvasImpl::~CanvasImpl() {
    window_->sink_ = nullptr;
    if (window_->HasCapture()) window_->ReleaseMouse();
    window_->Destroy();
}

void CanvasImpl::SetBounds(const Rect& r) {
    window_->SetSize(r.left, r.top, std::max(1, r.Width()), std::max(1, r.Height()));
    // After a move the canvas lies over another part of the surface, so its old pixels no longer
    // fit and it is painted again in full.
    window_->Refresh(false);
}
void CanvasImpl::Show(bool show) { window_->Show(show); }
void CanvasImpl::Enable(bool enable) { window_->Enable(enable); }
void CanvasImpl::Focus() { window_->SetFocus(); }
// An exact match: focus in a native control inside this canvas does not count, unlike
// NativeImpl::HasFocus, which accepts inner windows.
bool CanvasImpl::HasFocus() const { return wxWindow::FindFocus() == window_; }
void CanvasImpl::Raise() { window_->Raise(); }
void* CanvasImpl::Native() const { return window_; }

Rect CanvasImpl::ScreenRect() const {
    wxRect r = window_->GetScreenRect();
    return Rect{r.x, r.y, r.x + r.width, r.y + r.height};
}

void CanvasImpl::Present(const Rect& rect) {
    // Every canvas inside this one shows the same surface: refresh each that meets rect.
    std::vector<wxWindow*> stack{window_};
    while (!stack.empty()) {
        wxWindow* w = stack.back();
        stack.pop_back();
        // A hidden window is skipped together with everything inside it.
        if (!w->IsShown()) continue;
        if (auto* c = dynamic_cast<CanvasWindow*>(w)) {
            // Both rectangles are in the top's coordinates for the intersection, and the result is
            // moved back into the canvas's own. A 100 x 30 canvas at (50, 20) and rect {0, 0, 80,
            // 40} meet in a 30 x 20 area at (50, 20), which is refreshed as (0, 0) to (30, 20).
            wxPoint off = OffsetInTop(c, c->top_);
            wxRect mine(off, c->GetSize());
            wxRect r(rect.left, rect.top, rect.Width(), rect.Height());
            wxRect both = mine.Intersect(r);
            if (!both.IsEmpty()) {
                both.Offset(-off.x, -off.y);
                // Marks the area for painting; the pixels are read from the surface later, when
                // OnPaint runs.
                c->RefreshRect(both, false);
            }
        }
        for (wxWindow* child : w->GetChildren()) stack.push_back(child);
    }
}

void CanvasImpl::SetTooltip(const std::string& text) {
    if (text.empty())
        window_->UnsetToolTip();
    else
        window_->SetToolTip(W(text));
}

wxWindow* ParentOf(Canvas* parent) { return static_cast<wxWindow*>(parent->Native()); }

// ---- native controls ----

template <class Base, class T>
class NativeImpl : public Base {
public:
    // Common part of the native controls: w is already created inside its parent, and this wrapper
    // adds the notifications. The focus events are skipped so that the control's own focus
    // handling, such as its caret, still runs.
    NativeImpl(Sink* sink, T* w) : sink_(sink), w_(w) {
        w_->Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
            if (sink_) sink_->OnFocus(true);
            e.Skip();
        });
        w_->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
            if (sink_) sink_->OnFocus(false);
            e.Skip();
        });
    }
    ~NativeImpl() override {
        // Cleared before Destroy, so that losing the focus while being destroyed sends nothing to
        // the sink. The widget must still exist here: the wrapper has to go before the canvas that
        // contains it.
        sink_ = nullptr;
        w_->Destroy();
    }
    void SetBounds(const Rect& r) override { w_->SetSize(r.left, r.top, std::max(1, r.Width()), std::max(1, r.Height())); }
    void Show(bool show) override { w_->Show(show); }
    void Enable(bool enable) override { w_->Enable(enable); }
    void Focus() override { w_->SetFocus(); }
    // Some controls keep the focus in an inner window, for example a list's body, so the search
    // climbs from the focused window towards the top until it meets this control.
    bool HasFocus() const override {
        wxWindow* f = wxWindow::FindFocus();
        while (f) {
            if (f == w_) return true;
            f = f->GetParent();
        }
        return false;
    }
    void SetFont(const FontSpec& spec) override { w_->SetFont(ToWxFont(spec)); }
    void Raise() override { w_->Raise(); }
    void* Native() const override { return w_; }
    Rect ScreenRect() const override {
        wxRect r = w_->GetScreenRect();
        return Rect{r.x, r.y, r.x + r.width, r.y + r.height};
    }

protected:
    void Notify(Notice n, int arg = 0) {
        if (sink_) sink_->OnNotice(n, arg);
    }
    Sink* sink_;
    T* w_;
};

class ButtonImpl : public NativeImpl<ButtonWidget, wxControl> {
public:
    // One wrapper serves the four control classes that CreateButton makes. The three handlers are
    // bound regardless of kind; a control raises just the event of its own type.
    ButtonImpl(Sink* sink, wxControl* w, ButtonKind kind) : NativeImpl(sink, w), kind_(kind) {
        w->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Notify(Notice::Clicked); });
        w->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { Notify(Notice::Clicked); });
        w->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Notify(Notice::Clicked); });
    }
    void SetText(const std::string& text) override { w_->SetLabel(W(text)); }
    std::string Text() const override { return U(w_->GetLabel()); }
    // The casts pick the type that has a check state; push buttons and group boxes ignore the
    // call, and Checked returns false for them. SetValue raises no event, so the program's own
    // change sends no Clicked.
    void SetChecked(bool checked) override {
        if (auto* c = dynamic_cast<wxCheckBox*>(w_)) c->SetValue(checked);
        if (auto* r = dynamic_cast<wxRadioButton*>(w_)) r->SetValue(checked);
    }
    bool Checked() const override {
        if (auto* c = dynamic_cast<wxCheckBox*>(w_)) return c->GetValue();
        if (auto* r = dynamic_cast<wxRadioButton*>(w_)) return r->GetValue();
        return false;
    }

private:
    ButtonKind kind_;
};

class EditImpl : public NativeImpl<EditWidget, wxTextCtrl> {
public:
    EditImpl(Sink* sink, wxTextCtrl* w) : NativeImpl(sink, w) {
        w->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { Notify(Notice::TextChanged); });
    }
    // ChangeValue, unlike SetValue, raises no text event, so text set by the program does not come
    // back as TextChanged.
    void SetText(const std::string& text) override { w_->ChangeValue(W(text)); }
    std::string Text() const override { return U(w_->GetValue()); }
    // A negative end means the end of the text: with 8 characters, (3, -1) selects from 3 to 8.
    void SetSelection(int start, int end) override {
        if (start == 0 && end == -1)
            w_->SelectAll();
        else
            w_->SetSelection(start, end < 0 ? w_->GetLastPosition() : end);
    }
    void Selection(int* start, int* end) const override {
        long s = 0, e = 0;
        w_->GetSelection(&s, &e);
        *start = static_cast<int>(s);
        *end = static_cast<int>(e);
    }
    void SetReadOnly(bool readOnly) override { w_->SetEditable(!readOnly); }
    // The toolkit takes 0 as no limit, and negative values are mapped to that.
    void SetLimit(int characters) override { w_->SetMaxLength(characters > 0 ? characters : 0); }
    void ReplaceSelection(const std::string& text) override { w_->WriteText(W(text)); }
    void ShowCaret() override { w_->ShowPosition(w_->GetInsertionPoint()); }
};

class DropDownImpl : public NativeImpl<ListWidget, wxChoice> {
public:
    DropDownImpl(Sink* sink, wxChoice* w) : NativeImpl(sink, w) {
        w->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) { Notify(Notice::SelectionChanged, e.GetSelection()); });
    }
    // The index must not be negative: the cast would turn -1 into a huge position.
    void Insert(int index, const std::string& text) override { w_->Insert(W(text), static_cast<unsigned>(index)); }
    void Delete(int index) override { w_->Delete(static_cast<unsigned>(index)); }
    void Clear() override { w_->Clear(); }
    void SetSelection(int index) override { w_->SetSelection(index < 0 ? wxNOT_FOUND : index); }
    int Selection() const override { return w_->GetSelection(); }
    // One entry at most can be selected, so selecting replaces the present choice, and deselecting
    // clears it whichever index is given.
    void Select(int index, bool selected) override { SetSelection(selected ? index : -1); }
    bool IsSelected(int index) const override { return w_->GetSelection() == index; }
    std::string Text() const override { return U(w_->GetStringSelection()); }
};

class ListBoxImpl : public NativeImpl<ListWidget, wxListBox> {
public:
    ListBoxImpl(Sink* sink, wxListBox* w) : NativeImpl(sink, w) {
        w->Bind(wxEVT_LISTBOX, [this](wxCommandEvent& e) { Notify(Notice::SelectionChanged, e.GetSelection()); });
        // A double click arrives as Clicked, which keeps it apart from the SelectionChanged of a
        // single click.
        w->Bind(wxEVT_LISTBOX_DCLICK, [this](wxCommandEvent& e) { Notify(Notice::Clicked, e.GetSelection()); });
    }
    void Insert(int index, const std::string& text) override { w_->Insert(W(text), static_cast<unsigned>(index)); }
    void Delete(int index) override { w_->Delete(static_cast<unsigned>(index)); }
    void Clear() override { w_->Clear(); }
    void SetSelection(int index) override {
        if (index < 0)
            w_->DeselectAll();
        else
            w_->SetSelection(index);
    }
    int Selection() const override {
        wxArrayInt sel;
        // With several entries selected, the first one in the toolkit's list stands for the
        // selection.
        if (w_->GetSelections(sel) > 0) return sel[0];
        return w_->GetSelection();
    }
    void Select(int index, bool selected) override {
        // A negative index addresses the whole list: deselecting clears it, while selecting does
        // nothing.
        if (index < 0) {
            if (!selected) w_->DeselectAll();
            return;
        }
        w_->SetSelection(index, selected);
    }
    bool IsSelected(int index) const override { return w_->IsSelected(index); }
};

class ListViewImpl : public NativeImpl<ListViewWidget, wxListCtrl> {
public:
    ListViewImpl(Sink* sink, wxListCtrl* w) : NativeImpl(sink, w) {
        // Bound to selecting only; a row that loses its selection sends no notice by itself.
        w->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) { Notify(Notice::SelectionChanged, e.GetIndex()); });
        w->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& e) { Notify(Notice::ColumnClick, e.GetColumn()); });
    }
    void InsertColumn(int index, const std::string& heading, int width, Align align) override {
        wxListColumnFormat f = align == AlignCentre ? wxLIST_FORMAT_CENTRE
                               : align == AlignRight ? wxLIST_FORMAT_RIGHT
                                                     : wxLIST_FORMAT_LEFT;
        w_->InsertColumn(index, W(heading), f, width);
    }
    int ColumnCount() const override { return w_->GetColumnCount(); }
    void InsertRow(int index, const std::string& text) override { w_->InsertItem(index, W(text)); }
    void SetCell(int row, int column, const std::string& text) override { w_->SetItem(row, column, W(text)); }
    std::string Cell(int row, int column) const override { return U(w_->GetItemText(row, column)); }
    void DeleteRow(int row) override { w_->DeleteItem(row); }
    void DeleteAll() override { w_->DeleteAllItems(); }
    int RowCount() const override { return w_->GetItemCount(); }
    void SetRules(bool gridLines) override {
        // Both rule bits are cleared first and then set again if wanted, so repeated calls leave
        // the other style bits alone.
        long style = w_->GetWindowStyleFlag() & ~(wxLC_HRULES | wxLC_VRULES);
        if (gridLines) style |= wxLC_HRULES | wxLC_VRULES;
        w_->SetWindowStyleFlag(style);
        w_->Refresh();
    }
    void SelectRow(int row, bool selected) override {
        // The last argument is the mask of the state bits to change, so a row's focus mark stays
        // as it is.
        w_->SetItemState(row, selected ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    }
    bool RowSelected(int row) const override { return w_->GetItemState(row, wxLIST_STATE_SELECTED) != 0; }
    Rect CellRect(int row, int column) const override {
        wxRect r;
        if (row < 0) {
            // The heading: above the first row, across the column.
            int x = 0;
            // The left edge is the sum of the widths before the column: with widths 100, 60 and
            // 80, column 2 spans 160 to 240.
            for (int c = 0; c < column; ++c) x += w_->GetColumnWidth(c);
            wxRect first;
            int top = 0;
            // The heading's height is read from where the first row begins. Without rows there is
            // nothing to measure, and the rectangle has height 0.
            if (w_->GetItemCount() > 0 && w_->GetSubItemRect(0, column, first)) top = first.y;
            return Rect{x, 0, x + w_->GetColumnWidth(column), top};
        }
        if (!w_->GetSubItemRect(row, column, r)) return Rect{};
        return Rect{r.x, r.y, r.x + r.width, r.y + r.height};
    }
};

// The date picker: the short date (year first, as the database reads it) in a read-only
// field with a calendar that drops down; Up and Down step the day.
class CalendarPopup : public wxCalendarCtrl, public wxComboPopup {
public:
    // The combo control calls this with its popup window as parent, after the object itself has
    // been constructed; false reports that the calendar could not be made.
    bool Create(wxWindow* parent) override {
        if (!wxCalendarCtrl::Create(parent, wxID_ANY, date_, wxDefaultPosition, wxDefaultSize)) return false;
        Bind(wxEVT_CALENDAR_DOUBLECLICKED, [this](wxCalendarEvent& e) { Choose(e.GetDate()); });
        // Counts as a choice only while picking_ is set, that is, between OnPopup and OnDismiss.
        Bind(wxEVT_CALENDAR_SEL_CHANGED, [this](wxCalendarEvent& e) {
            if (picking_) Choose(e.GetDate());
        });
        return true;
    }
    wxWindow* GetControl() override { return this; }
    // The combo's text is ignored: date_ holds the value and the text is derived from it.
    void SetStringValue(const wxString&) override {}
    wxString GetStringValue() const override { return Text(date_); }
    void OnPopup() override {
        // The calendar is set to date_ before picking_ is turned on, so a selection event raised
        // by this step is not taken for the user's choice.
        SetDate(date_);
        picking_ = true;
    }
    void OnDismiss() override { picking_ = false; }
    wxSize GetAdjustedSize(int, int, int) override { return GetBestSize(); }

    static wxString Text(const wxDateTime& d) {
        // Months count from 0 in the toolkit, hence the + 1. There is no zero padding: 5 March
        // 2024 gives "2024-3-5".
        return wxString::Format("%d-%d-%d", d.GetYear(), static_cast<int>(d.GetMonth()) + 1, d.GetDay());
    }
    // date_ is stored before onChange_ runs, because the callback set by DateImpl reads it. The
    // IsShown test avoids dismissing a popup that has already closed.
    void Choose(const wxDateTime& d) {
        date_ = d;
        if (onChange_) onChange_();
        if (IsShown()) Dismiss();
    }

    wxDateTime date_ = wxDateTime::Today();
    std::function<void()> onChange_;
    bool picking_ = false;
};

// The date itself lives in the popup's date_; the combo's text is a copy for display. Changes by
// the user, through the calendar or the arrow keys, go through onChange_, which updates the text
// and notifies; SetDate writes both directly and sends no notice.
class DateImpl : public NativeImpl<DateWidget, wxComboCtrl> {
public:
    DateImpl(Sink* sink, wxComboCtrl* w, bool rightAlign) : NativeImpl(sink, w), popup_(new CalendarPopup) {
        w->UseAltPopupWindow(false);
        w->SetPopupControl(popup_);
        if (rightAlign) w->SetPopupAnchor(wxRIGHT);
        popup_->onChange_ = [this] {
            // The text is updated before the notice goes out, so a sink that reads Text in reply
            // gets the new date.
            w_->SetValue(CalendarPopup::Text(popup_->date_));
            Notify(Notice::DateChanged);
        };
        w_->SetValue(CalendarPopup::Text(popup_->date_));
        auto step = [this](wxKeyEvent& e) {
            int days = e.GetKeyCode() == WXK_UP ? 1 : e.GetKeyCode() == WXK_DOWN ? -1 : 0;
            if (!days) {
                e.Skip();
                return;
            }
            // Stepping runs across month ends: Up on 2024-1-31 gives 2024-2-1. Calling onChange_
            // afterwards makes it a user's change, with a DateChanged notice.
            popup_->date_ += wxDateSpan::Days(days);
            popup_->onChange_();
        };
        w->Bind(wxEVT_KEY_DOWN, step);
        // Keys go to the window that holds the focus, which is the inner text field when the combo
        // has one; GetTextCtrl returns null otherwise.
        if (wxTextCtrl* text = w->GetTextCtrl()) text->Bind(wxEVT_KEY_DOWN, step);
    }
    void SetDate(int year, int month, int day) override {
        wxDateTime d(static_cast<wxDateTime::wxDateTime_t>(day), static_cast<wxDateTime::Month>(month - 1), year);
        // A date that does not exist, such as 30 February, leaves the old date and text in place.
        if (!d.IsValid()) return;
        popup_->date_ = d;
        w_->SetValue(CalendarPopup::Text(d));
    }
    void Date(int* year, int* month, int* day) const override {
        *year = popup_->date_.GetYear();
        *month = static_cast<int>(popup_->date_.GetMonth()) + 1;
        *day = popup_->date_.GetDay();
    }
    std::string Text() const override { return U(w_->GetValue()); }

private:
    CalendarPopup* popup_;  // owned by the combo control
};

wxPoint P(const Rect& r) { return wxPoint(r.left, r.top); }
// The floor of 1 matters because the toolkit reads -1 as "use the default size": a rectangle with
// left 10 and right 9 would otherwise get a default width.
wxSize Z(const Rect& r) { return wxSize(std::max(1, r.Width()), std::max(1, r.Height())); }

}  // namespace

bool IsKeyDown(int vk) {
    switch (vk) {
    case 0x10: return wxGetKeyState(WXK_SHIFT);
    case 0x11: return wxGetKeyState(WXK_RAW_CONTROL);
    case 0x12: return wxGetKeyState(WXK_ALT);
    default: break;
    }
    // Letters and digits have the same value as virtual keys and as toolkit key codes, so they
    // pass straight through. Keys beyond these and the three modifiers are reported as not down.
    if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return wxGetKeyState(static_cast<wxKeyCode>(vk));
    return false;
}

// For the lock keys wxGetKeyState tells whether the lock is on, not whether the key is held, so
// this needs no state of its own.
bool IsKeyToggled(int vk) {
    switch (vk) {
    case 0x14: return wxGetKeyState(WXK_CAPITAL);
    case 0x90: return wxGetKeyState(WXK_NUMLOCK);
    case 0x91: return wxGetKeyState(WXK_SCROLL);
    default: return false;
    }
}

std::unique_ptr<Frame> CreateFrame(Sink* sink, const FrameStyle& style, const Rect& client,
                                   const std::string& caption) {
    return std::make_unique<FrameImpl>(sink, style, client, caption);
}

std::unique_ptr<Canvas> CreateCanvas(Sink* sink, Canvas* parent, const Rect& rect, bool focusable) {
    // Parent's Native must be a CanvasWindow, as CanvasImpl returns. The new canvas takes over its
    // frame_, so nested canvases at any depth show the same surface.
    auto* parentWindow = static_cast<CanvasWindow*>(parent->Native());
    return std::make_unique<CanvasImpl>(sink, parentWindow, parentWindow->frame_, rect, focusable);
}

// The toolkit's window tree owns the control, and the returned wrapper destroys it when it goes.
// Push and DefaultPush both become a wxButton.
std::unique_ptr<ButtonWidget> CreateButton(Sink* sink, Canvas* parent, const Rect& rect, ButtonKind kind,
                                           const std::string& text) {
    wxWindow* p = ParentOf(parent);
    wxControl* w;
    switch (kind) {
    case ButtonKind::CheckBox: w = new wxCheckBox(p, wxID_ANY, W(text), P(rect), Z(rect)); break;
    case ButtonKind::Radio: w = new wxRadioButton(p, wxID_ANY, W(text), P(rect), Z(rect)); break;
    case ButtonKind::GroupBox: w = new wxStaticBox(p, wxID_ANY, W(text), P(rect), Z(rect)); break;
    default: w = new wxButton(p, wxID_ANY, W(text), P(rect), Z(rect)); break;
    }
    return std::make_unique<ButtonImpl>(sink, w, kind);
}

std::unique_ptr<EditWidget> CreateEdit(Sink* sink, Canvas* parent, const Rect& rect, bool multiLine, bool password,
                                       bool readOnly, int align) {
    long style = 0;
    if (multiLine) style |= wxTE_MULTILINE;
    if (password) style |= wxTE_PASSWORD;
    if (readOnly) style |= wxTE_READONLY;
    // An align of 1 centres and 2 aligns right; other values keep the default, left.
    if (align == 1) style |= wxTE_CENTRE;
    if (align == 2) style |= wxTE_RIGHT;
    auto* w = new wxTextCtrl(ParentOf(parent), wxID_ANY, wxEmptyString, P(rect), Z(rect), style);
    return std::make_unique<EditImpl>(sink, w);
}

std::unique_ptr<ListWidget> CreateDropDown(Sink* sink, Canvas* parent, const Rect& rect) {
    auto* w = new wxChoice(ParentOf(parent), wxID_ANY, P(rect), Z(rect));
    return std::make_unique<DropDownImpl>(sink, w);
}

std::unique_ptr<ListWidget> CreateListBox(Sink* sink, Canvas* parent, const Rect& rect, bool multiSelect) {
    auto* w = new wxListBox(ParentOf(parent), wxID_ANY, P(rect), Z(rect), 0, nullptr,
                            multiSelect ? wxLB_EXTENDED : wxLB_SINGLE);
    return std::make_unique<ListBoxImpl>(sink, w);
}

std::unique_ptr<ListViewWidget> CreateListView(Sink* sink, Canvas* parent, const Rect& rect, bool border) {
    auto* w = new wxListCtrl(ParentOf(parent), wxID_ANY, P(rect), Z(rect),
                             wxLC_REPORT | (border ? wxBORDER_SUNKEN : wxBORDER_NONE));
    return std::make_unique<ListViewImpl>(sink, w);
}

std::unique_ptr<DateWidget> CreateDatePicker(Sink* sink, Canvas* parent, const Rect& rect, bool rightAlign) {
    // Read-only stops typing, so the field's text changes only through DateImpl and stays in step
    // with its date.
    auto* w = new wxComboCtrl(ParentOf(parent), wxID_ANY, wxEmptyString, P(rect), Z(rect), wxCB_READONLY);
    return std::make_unique<DateImpl>(sink, w, rightAlign);
}

}  // namespace platform::ui
