// Messages: the GUI thread's queue of sent and posted messages, timers, the pump that
// the toolkit's loop runs, modal loops, the default window and dialog procedures, the
// input path and the system menu.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/WinError.h"
#include "platform/windows/WindowInternal.h"

#define ERROR_WINDOW_NOT_DIALOG 1420

namespace platform::win {
namespace {

// An entry is either a message or, when internal is set, a work function. Pump calls work
// functions directly, so they pass neither the message filter nor a window procedure.
struct Posted {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    void (*internal)(HWND, INT_PTR) = nullptr;  // work handed over from another thread
    INT_PTR arg = 0;
};

// One SendMessageA call from another thread. The sender and the queue share ownership, so the
// record lives until both the waiting thread and the delivering GUI thread have let go of it.
struct Sent {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    HANDLE done = nullptr;
};

std::mutex g_queueLock;  // after the table lock when both are held
std::deque<Posted> g_posted;
std::deque<std::shared_ptr<Sent>> g_sent;
bool g_quit = false;
int g_quitCode = 0;
MessageFilter g_filter = nullptr;

// Timers: the GUI thread's table, and the live keys any thread may look at.
struct TimerEntry {
    TIMERPROC proc = nullptr;
    std::unique_ptr<ui::Timer> timer;
};
std::map<std::pair<HWND, UINT_PTR>, TimerEntry> g_timers;
std::mutex g_timerLock;
// KillTimer can erase a key here from any thread, and the tick handler checks this set first. A
// tick that fires before the GUI thread has removed the timer itself therefore does nothing.
std::set<std::pair<HWND, UINT_PTR>> g_liveTimers;
// Ids for timers without a window. SetTimer increments before use, so the first one handed out is
// 0x7FFF0001.
UINT_PTR g_nextTimerId = 0x7FFF0000;

// The key whose message is being handled, so that GetKeyState answers as of that key.
const ui::KeyInput* g_currentKey = nullptr;

// The result must be stored before the event is set, because the sender reads it as soon as it
// wakes.
void Complete(const std::shared_ptr<Sent>& s, LRESULT result) {
    s->result = result;
    SetEvent(s->done);
}

// The window is looked up at delivery, not when the message was sent. If it has gone by then the
// sender still gets a completion, with 0, and does not wait forever.
void Deliver(const std::shared_ptr<Sent>& s) {
    Window* w = Lookup(s->hwnd);
    Complete(s, w ? Call(w, s->message, s->wParam, s->lParam) : 0);
}

// The lock covers only the removal. The window procedure runs later without it, so a handler may
// itself send or post.
std::shared_ptr<Sent> PopSent() {
    std::lock_guard<std::mutex> lock(g_queueLock);
    if (g_sent.empty()) return nullptr;
    auto s = g_sent.front();
    g_sent.pop_front();
    return s;
}

// The window is not checked here, so the work function must cope with a handle that has died in
// the meantime, as EndDialogNow does with its own lookup.
void PostInternal(HWND hwnd, void (*work)(HWND, INT_PTR), INT_PTR arg) {
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        Posted p;
        p.hwnd = hwnd;
        p.internal = work;
        p.arg = arg;
        g_posted.push_back(p);
    }
    ui::RequestPump();
}

// Runs a message through the filter first and then the window procedure. A message without a
// window can reach only the filter.
void Dispatch(MSG& m) {
    if (m.hwnd && !Lookup(m.hwnd)) return;  // the window is gone: the message is dropped
    if (g_filter && g_filter(&m)) return;
    if (!m.hwnd) return;
    // Looked up a second time because the filter may have destroyed the window.
    if (Window* w = Lookup(m.hwnd)) Call(w, m.message, m.wParam, m.lParam);
}

void DeliverSentNow() {
    while (auto s = PopSent()) Deliver(s);
}

// One round of work on the GUI thread: sent messages, then the posted batch, then painting. With
// three messages queued and the first handler posting a fourth, this round handles three, paints,
// and asks for another pump for the fourth.
void Pump() {
    DeliverSentNow();
    size_t n;
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        n = g_posted.size();
    }
    // Only what was queued when the pump began, so that a handler posting anew cannot
    // starve painting.
    for (size_t i = 0; i < n; ++i) {
        Posted p;
        {
            std::lock_guard<std::mutex> lock(g_queueLock);
            // The queue can be shorter than n by now: a handler may have destroyed a window, whose
            // messages are then dropped, or run a nested loop that pumped.
            if (g_posted.empty()) break;
            p = g_posted.front();
            g_posted.pop_front();
        }
        if (p.internal) {
            p.internal(p.hwnd, p.arg);
        } else {
            MSG m{p.hwnd, p.message, p.wParam, p.lParam, GetTickCount(), POINT{0, 0}};
            Dispatch(m);
        }
        // Serving senders between posted messages keeps a blocked thread from waiting for the
        // whole batch.
        DeliverSentNow();
    }
    PaintPending();
    bool more;
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        more = !g_posted.empty() || !g_sent.empty();
    }
    if (more) ui::RequestPump();
}

// ---- the system menu ----

struct MenuItemRecord {
    UINT flags;
    UINT_PTR id;
    std::string text;
};
struct MenuRecord {
    std::vector<MenuItemRecord> items;
};
// Menu handles are plain numbers used as keys, not pointers. The counter grows by 4 before use, so
// the first handle is 0x30004, and a stale or made-up handle is simply not found.
std::map<uintptr_t, std::unique_ptr<MenuRecord>> g_menus;
uintptr_t g_nextMenu = 0x30000;

MenuRecord* MenuOf(HMENU h) {
    auto it = g_menus.find(reinterpret_cast<uintptr_t>(h));
    return it == g_menus.end() ? nullptr : it->second.get();
}

// Items appended later follow Close, so a program's own entry ends up last in the menu.
HMENU MakeSystemMenu(Window* w) {
    auto menu = std::make_unique<MenuRecord>();
    menu->items.push_back({MF_STRING, SC_MOVE, "&Move"});
    if (w->style & WS_MINIMIZEBOX) menu->items.push_back({MF_STRING, SC_MINIMIZE, "Mi&nimize"});
    menu->items.push_back({MF_SEPARATOR, 0, ""});
    menu->items.push_back({MF_STRING, SC_CLOSE, "&Close\tAlt+F4"});
    HMENU h = reinterpret_cast<HMENU>(g_nextMenu += 4);
    g_menus[reinterpret_cast<uintptr_t>(h)] = std::move(menu);
    return h;
}

// Shows the menu from a copy of its items and turns the choice into a posted WM_SYSCOMMAND. Going
// through GetSystemMenu creates the default menu if the program never asked for it.
void TrackSystemMenu(Window* top) {
    if (!top->frame || !(top->style & WS_SYSMENU)) return;
    // Kept apart from the pointer because the window may be destroyed while the popup is open;
    // after the popup only the handle is used.
    HWND hwnd = top->hwnd;
    HMENU h = GetSystemMenu(hwnd, FALSE);
    MenuRecord* menu = MenuOf(h);
    if (!menu) return;
    std::vector<ui::MenuItem> items;
    for (const MenuItemRecord& item : menu->items) {
        ui::MenuItem mi;
        mi.id = (item.flags & MF_SEPARATOR) ? 0 : static_cast<int>(item.id);
        mi.text = item.text;
        size_t tab = mi.text.find('\t');
        // The toolkit gets the label without its shortcut column: "&Close\tAlt+F4" becomes
        // "&Close".
        if (tab != std::string::npos) mi.text = mi.text.substr(0, tab);
        mi.enabled = !(item.flags & (MF_GRAYED | MF_DISABLED));
        // Id 0 marks a separator in the toolkit's items and also means that nothing was chosen, so
        // an ordinary item with id 0 is left out.
        if (mi.id == 0 && !(item.flags & MF_SEPARATOR)) continue;
        items.push_back(mi);
    }
    int chosen = top->frame->PopupMenu(items, top->rect.left, top->rect.top);
    // The menu's choice arrives as a queued system command, as from a menu loop.
    if (chosen && Exists(hwnd)) PostMessageA(hwnd, WM_SYSCOMMAND, static_cast<WPARAM>(chosen), 0);
}

// Marks the dialog as ended and stops its loop if one is running. The flag matters when there is
// no loop yet, for example after EndDialog in WM_INITDIALOG: RunModalLoop sees it and returns at
// once. The window is not destroyed here.
void EndDialogNow(HWND hwnd, INT_PTR result) {
    Window* w = Lookup(hwnd);
    if (!w || !w->dialog) return;
    w->dialog->ended = true;
    w->dialog->result = result;
    if (w->dialog->loop) w->dialog->loop->Exit();
}

// Has the signature of queued work so that KillTimer can hand it over from another thread. Erasing
// the entry destroys the toolkit timer it owns.
void KillTimerNow(HWND hwnd, INT_PTR id) { g_timers.erase({hwnd, static_cast<UINT_PTR>(id)}); }

// Packs the key data as Windows does: repeat count 1 in the low word, scan code in bits 16 to 23,
// extended key in bit 24, Alt in bit 29. Scan code 0x1C gives 0x001C0001, or 0x011C0001 when
// extended.
LPARAM KeyLParam(const ui::KeyInput& k) {
    DWORD v = 1 | ((k.scanCode & 0xFF) << 16);
    if (k.extended) v |= 1u << 24;
    if (k.alt) v |= 1u << 29;
    return static_cast<LPARAM>(v);
}

}  // namespace

void SetMessageFilter(MessageFilter filter) { g_filter = filter; }
void EndAppLoop();

LRESULT Call(Window* w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!w || !w->proc) return 0;
    return w->proc(w->hwnd, message, wParam, lParam);
}

// Only child controls report upwards; for a top-level window or one without a parent the result is
// 0.
LRESULT NotifyParent(Window* w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!w || w->IsTop() || !w->parent) return 0;
    return Call(w->parent, message, wParam, lParam);
}

// The control's id goes into the low word and the code into the high word: id 1002 with code 1
// gives 0x000103EA.
LRESULT SendCommand(Window* control, UINT code) {
    return NotifyParent(control, WM_COMMAND, MAKEWPARAM(control->id, code), reinterpret_cast<LPARAM>(control->hwnd));
}

// Fills in the sender's fields only; the caller must have set the notification code in the header,
// and the header must stay valid during the call.
LRESULT SendNotify(Window* control, NMHDR* header) {
    header->hwndFrom = control->hwnd;
    header->idFrom = static_cast<UINT_PTR>(control->id);
    return NotifyParent(control, WM_NOTIFY, static_cast<WPARAM>(control->id), reinterpret_cast<LPARAM>(header));
}

// Removes both posted and sent messages of a window. Internal work stays queued, since its
// functions handle a missing window themselves. Waiting senders are collected under the lock and
// completed after it is released.
void DropMessagesFor(HWND hwnd) {
    std::vector<std::shared_ptr<Sent>> waiting;
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        g_posted.erase(std::remove_if(g_posted.begin(), g_posted.end(),
                                      [hwnd](const Posted& p) { return p.hwnd == hwnd && !p.internal; }),
                       g_posted.end());
        for (auto it = g_sent.begin(); it != g_sent.end();) {
            if ((*it)->hwnd == hwnd) {
                waiting.push_back(*it);
                it = g_sent.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A sender waiting on a window that is gone gets 0 at once.
    for (auto& s : waiting) Complete(s, 0);
}

// The live keys go first, under their lock, and then the GUI thread's own table, the same order
// KillTimer uses.
void KillTimersOf(HWND hwnd) {
    {
        std::lock_guard<std::mutex> lock(g_timerLock);
        for (auto it = g_liveTimers.begin(); it != g_liveTimers.end();)
            it = it->first == hwnd ? g_liveTimers.erase(it) : std::next(it);
    }
    for (auto it = g_timers.begin(); it != g_timers.end();) it = it->first.first == hwnd ? g_timers.erase(it) : std::next(it);
}

// Blocks until EndDialogNow or PostQuitMessage exits the loop. The loop object sits on this stack
// frame, so the dialog's pointer to it must be cleared before returning, and the window is looked
// up again because it may be gone by then.
void RunModalLoop(Window* dialog) {
    HWND hwnd = dialog->hwnd;
    if (dialog->dialog->ended) return;  // ended before its loop ran: it ends as it starts
    ui::Loop loop;
    dialog->dialog->loop = &loop;
    ui::RequestPump();
    loop.Run();
    if (Window* w = Lookup(hwnd)) w->dialog->loop = nullptr;
}

// Offers a key in turn to the filter, the dialog keys and the system keys, and stops at the first
// that uses it. False tells the caller that none of them did.
bool RouteKey(Window* top, const ui::KeyInput& key) {
    HWND focus = GetFocus();
    Window* target = Lookup(focus);
    // If the focus is nowhere or in another top-level window, the message is addressed to this
    // window itself. That is how a dialog holding only statics still gets its keys.
    if (!target || TopLevelOf(target) != top) target = top;
    // Alt pressed alone stays an ordinary WM_KEYDOWN; another key pressed with Alt becomes
    // WM_SYSKEYDOWN.
    bool sys = key.alt && key.vk != VK_MENU;
    MSG m{target->hwnd, static_cast<UINT>(sys ? WM_SYSKEYDOWN : WM_KEYDOWN), static_cast<WPARAM>(key.vk),
          KeyLParam(key), GetTickCount(), POINT{0, 0}};
    // Saved rather than cleared afterwards, because a handler can run a nested loop that routes
    // further keys before this one is finished.
    const ui::KeyInput* saved = g_currentKey;
    g_currentKey = &key;
    bool used = false;
    HWND topHwnd = top->hwnd;
    // The program's pre-translation first; a dialog without one of its own (a box, say)
    // still gets the dialog keys.
    if (g_filter) used = g_filter(&m);
    if (!used && Exists(topHwnd) && Lookup(topHwnd)->dialog) used = IsDialogMessageA(topHwnd, &m);
    // VK_F1 + 3 is F4. The default procedure is called directly here, so a program's WM_SYSCOMMAND
    // handler does not see SC_KEYMENU; the first command it gets from the menu is the item chosen.
    if (!used && sys && (key.vk == VK_SPACE || key.vk == VK_F1 + 3)) {
        if (Window* t = Lookup(topHwnd))
            DefWindowProcA(t->hwnd, WM_SYSCOMMAND, key.vk == VK_SPACE ? SC_KEYMENU : SC_CLOSE, VK_SPACE);
        used = true;
    }
    g_currentKey = saved;
    return used;
}

// ---- sink reports that become messages ----

void Window::OnFocusedKey(const ui::KeyInput& key) {
    const ui::KeyInput* saved = g_currentKey;
    g_currentKey = &key;
    Call(this, key.alt ? WM_SYSKEYDOWN : WM_KEYDOWN, static_cast<WPARAM>(key.vk), KeyLParam(key));
    g_currentKey = saved;
}

// Only ASCII characters become WM_CHAR; others are dropped. The lParam of 1 is the repeat count.
void Window::OnChar(uint32_t c) {
    if (c < 0x80) Call(this, WM_CHAR, c, 1);
}

// Positions are made relative to the area inside the border. With a border of 1, the point (10, 5)
// is reported as (9, 4), and a point on the left border has x = -1.
void Window::OnMouse(ui::MouseAction a, int x, int y, bool ctrl, bool shift) {
    int b = BorderWidth(this);
    LPARAM at = MAKELPARAM(x - b, y - b);
    WPARAM keys = (ctrl ? MK_CONTROL : 0) | (shift ? MK_SHIFT : 0);
    switch (a) {
    case ui::MouseAction::Move: Call(this, WM_MOUSEMOVE, keys, at); break;
    case ui::MouseAction::LeftDown: Call(this, WM_LBUTTONDOWN, keys | MK_LBUTTON, at); break;
    case ui::MouseAction::LeftUp: Call(this, WM_LBUTTONUP, keys, at); break;
    case ui::MouseAction::LeftDouble: Call(this, WM_LBUTTONDBLCLK, keys | MK_LBUTTON, at); break;
    case ui::MouseAction::RightDown: Call(this, WM_RBUTTONDOWN, keys | MK_RBUTTON, at); break;
    case ui::MouseAction::RightUp: Call(this, WM_RBUTTONUP, keys, at); break;
    case ui::MouseAction::Leave: Call(this, WM_MOUSELEAVE, 0, 0); break;
    }
}

// The handler edits the rectangle in place and the edited one goes back to the toolkit. A proposal
// of 800 by 400 that a handler limits to 600 by 300 leaves here as 600 by 300.
void Window::OnSizing(ui::Rect* proposed) {
    RECT r{proposed->left, proposed->top, proposed->right, proposed->bottom};
    Call(this, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&r));
    *proposed = ui::Rect{r.left, r.top, r.right, r.bottom};
}

// The stored rectangle is updated before WM_SIZE so that the handler sees the new size. The
// handler may destroy the window, hence the lookup before repainting.
void Window::OnResized(int cw, int ch) {
    HWND self = hwnd;
    rect.right = rect.left + cw;
    rect.bottom = rect.top + ch;
    Call(this, WM_SIZE, SIZE_RESTORED, MAKELPARAM(cw, ch));
    if (Window* w = Lookup(self)) Invalidate(w, nullptr, true, true);
}

void Window::OnMoved(int x, int y) {
    int w = rect.right - rect.left, h = rect.bottom - rect.top;
    rect = RECT{x, y, x + w, y + h};
    Call(this, WM_MOVE, 0, MAKELPARAM(x, y));
}

// A disabled window, such as one behind a modal dialog, ignores the close button. Otherwise the
// request goes through WM_SYSCOMMAND, where the program can intercept it before the default turns
// it into WM_CLOSE.
void Window::OnCloseRequest() {
    if (style & WS_DISABLED) return;
    Call(this, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void Window::OnIconized(bool iconized) {
    HWND self = hwnd;
    // Set before the client area is computed and WM_SIZE is sent, so that both already see the new
    // state.
    minimized = iconized;
    RECT c = ClientRect(this);
    Call(this, WM_SIZE, iconized ? SIZE_MINIMIZED : SIZE_RESTORED, MAKELPARAM(c.right, c.bottom));
    if (!iconized)
        if (Window* w = Lookup(self)) Invalidate(w, nullptr, true, true);
}

}  // namespace platform::win

using namespace platform::win;

// ---- sending and posting ----

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (IsForeign(hwnd)) return 0;
    // On the GUI thread a send is a plain nested call, so it overtakes whatever is waiting in the
    // queues.
    if (ui::OnGuiThread()) {
        Window* w = Lookup(hwnd);
        return w ? Call(w, message, wParam, lParam) : 0;
    }
    auto s = std::make_shared<Sent>();
    s->hwnd = hwnd;
    s->message = message;
    s->wParam = wParam;
    s->lParam = lParam;
    // A manual-reset event, initially unset: if the GUI thread completes the message before the
    // wait begins, the signal is not lost.
    s->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!s->done) return 0;
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        if (!Exists(hwnd)) {
            CloseHandle(s->done);
            SetLastError(1400);
            return 0;
        }
        // DropMessagesFor takes the same lock, so it either ran before the check above or finds
        // this entry and releases the sender.
        g_sent.push_back(s);
    }
    ui::RequestPump();
    // A layer wait: a deferred TerminateThread reaches the sender here.
    WaitForSingleObject(s->done, INFINITE);
    LRESULT result = s->result;
    CloseHandle(s->done);
    return result;
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (IsForeign(hwnd)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        // A null handle is accepted: such a message belongs to no window and is seen only by the
        // filter.
        if (hwnd && !Exists(hwnd)) {
            SetLastError(1400);
            return FALSE;
        }
        Posted p;
        p.hwnd = hwnd;
        p.message = message;
        p.wParam = wParam;
        p.lParam = lParam;
        g_posted.push_back(p);
    }
    ui::RequestPump();
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    // Ends the application loop and the loops of all open dialogs. The quit flag is not cleared
    // again, so a RunAppLoop started later returns immediately.
    CheckGui("PostQuitMessage");
    g_quit = true;
    g_quitCode = exitCode;
    EndAppLoop();
    for (Window* top : TopLevels())
        if (top->dialog && top->dialog->loop) top->dialog->loop->Exit();
}

namespace platform::win {
namespace {
// Points at the loop on RunAppLoop's stack and is null while that function is not running.
ui::Loop* g_appLoop = nullptr;
}

// The code is written even when no quit was posted, in which case it is 0; the return value tells
// the two apart.
bool QuitPosted(int* code) {
    if (code) *code = g_quitCode;
    return g_quit;
}

void RunAppLoop() {
    CheckGui("Run");
    if (g_quit) return;
    ui::Loop loop;
    g_appLoop = &loop;
    // Messages posted before the loop existed need this request to be handled once it runs.
    ui::RequestPump();
    loop.Run();
    g_appLoop = nullptr;
}

void EndAppLoop() {
    if (g_appLoop) g_appLoop->Exit();
}
}  // namespace platform::win

// ---- timers ----

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    CheckGui("SetTimer");
    if (hwnd && !Lookup(hwnd)) return 0;
    // Without a window the caller's id is ignored and a fresh one is handed out, so the caller
    // must keep the returned value to stop the timer.
    if (!hwnd) id = ++g_nextTimerId;
    auto key = std::make_pair(hwnd, id);
    // Setting a timer again with the same window and id reuses the entry, replacing its procedure
    // and toolkit timer instead of adding a second one.
    TimerEntry& entry = g_timers[key];
    entry.proc = proc;
    // The handler captures the key, not the entry, and looks the entry up at each tick, so it
    // holds no reference into the table.
    entry.timer = std::make_unique<ui::Timer>([key]() {
        {
            std::lock_guard<std::mutex> lock(g_timerLock);
            if (!g_liveTimers.count(key)) return;
        }
        auto it = g_timers.find(key);
        if (it == g_timers.end()) return;
        TIMERPROC p = it->second.proc;
        if (!key.first) {
            if (p) p(nullptr, WM_TIMER, key.second, GetTickCount());
            return;
        }
        MSG m{key.first, WM_TIMER, key.second, reinterpret_cast<LPARAM>(p), GetTickCount(), POINT{0, 0}};
        // A tick is dispatched at once and is not queued. It still passes the filter, and the
        // procedure travels in lParam, where DefWindowProcA picks it up and calls it.
        Dispatch(m);
        PaintPending();
    });
    {
        std::lock_guard<std::mutex> lock(g_timerLock);
        g_liveTimers.insert(key);
    }
    entry.timer->Start(elapse);
    return id ? id : 1;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    auto key = std::make_pair(hwnd, id);
    {
        std::lock_guard<std::mutex> lock(g_timerLock);
        // Erasing the live key decides the outcome: of two calls for the same timer only the first
        // succeeds, the other gets FALSE and the error.
        if (!g_liveTimers.erase(key)) {
            SetLastError(1402);  // ERROR_INVALID_TIMER_HANDLE
            return FALSE;
        }
    }
    // No tick is handled from here on; the toolkit's timer itself is stopped on the GUI
    // thread.
    if (ui::OnGuiThread())
        KillTimerNow(hwnd, static_cast<INT_PTR>(id));
    else
        PostInternal(hwnd, KillTimerNow, static_cast<INT_PTR>(id));
    return TRUE;
}

// ---- dialogs ----

BOOL EndDialog(HWND dialog, INT_PTR result) {
    // From another thread TRUE means only that the request was queued; the dialog ends when the
    // GUI thread gets to it.
    if (!ui::OnGuiThread()) {
        if (!Exists(dialog)) {
            SetLastError(1400);
            return FALSE;
        }
        PostInternal(dialog, EndDialogNow, result);
        return TRUE;
    }
    Window* w = Lookup(dialog);
    if (!w) return FALSE;
    if (!w->dialog) {
        SetLastError(ERROR_WINDOW_NOT_DIALOG);
        return FALSE;
    }
    EndDialogNow(dialog, result);
    return TRUE;
}

// Handles Enter and Esc only, turning them into WM_COMMAND for the dialog; for other keys it
// returns FALSE and the message goes on. Keys pressed with Alt arrive as WM_SYSKEYDOWN and are not
// taken.
BOOL IsDialogMessageA(HWND dialog, LPMSG msg) {
    CheckGui("IsDialogMessage");
    Window* d = Lookup(dialog);
    if (!d || !msg || msg->message != WM_KEYDOWN) return FALSE;
    Window* target = Lookup(msg->hwnd);
    if (!target || TopLevelOf(target) != TopLevelOf(d)) return FALSE;
    if (msg->wParam == VK_RETURN) {
        if (target->cls->kind == Kind::Edit && (target->style & ES_MULTILINE) && (target->style & ES_WANTRETURN))
            return FALSE;
        // DM_GETDEFID answers with the id in the low word and DC_HASDEFID in the high word, so
        // LOWORD leaves the id alone.
        int id = LOWORD(Call(d, DM_GETDEFID, 0, 0));
        // A focused push button takes Enter for itself. The comparison admits only the plain and
        // default push button types, so with a check box focused the dialog's default button is
        // still used.
        if (target->cls->kind == Kind::Button && (target->style & BS_TYPEMASK) <= BS_DEFPUSHBUTTON) id = target->id;
        if (!id) id = IDOK;
        HWND button = nullptr;
        for (Window* c : d->children)
            if (c->id == id) button = c->hwnd;
        // A disabled button swallows the key without a command. If no child has the id, the
        // command is still sent, with a null control handle.
        if (Window* b = Lookup(button); b && (b->style & WS_DISABLED)) return TRUE;
        Call(d, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return TRUE;
    }
    if (msg->wParam == VK_ESCAPE) {
        HWND button = nullptr;
        for (Window* c : d->children)
            if (c->id == IDCANCEL) button = c->hwnd;
        Call(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return TRUE;
    }
    return FALSE;
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

// The last stop for messages a window leaves unhandled. It works on the window record directly and
// answers 0 for a dead handle or an unknown message.
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CheckGui("DefWindowProc");
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    switch (message) {
    case WM_SETTEXT: {
        const char* text = reinterpret_cast<const char*>(lParam);
        w->text = text ? text : "";
        if (w->frame) w->frame->SetText(w->text);
        TraceText(w);
        return TRUE;
    }
    case WM_GETTEXT: {
        char* buffer = reinterpret_cast<char*>(lParam);
        int size = static_cast<int>(wParam);
        if (!buffer || size <= 0) return 0;
        // One byte is kept for the terminator, and the count returned excludes it: a buffer of 4
        // for "About" receives "Abo" and the result is 3.
        int n = std::min<int>(size - 1, static_cast<int>(w->text.size()));
        std::memcpy(buffer, w->text.data(), n);
        buffer[n] = 0;
        return n;
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_SETFONT:
        w->font = reinterpret_cast<HFONT>(wParam);
        if (lParam) Invalidate(w, nullptr, true, true);
        return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(w->font);
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 0;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_SYSCOMMAND:
        // Windows reserves the low four bits of a system command, so they are masked off: 0xF012
        // is treated as 0xF010.
        switch (wParam & 0xFFF0) {
        // Sent through the window's own procedure, so a program or dialog can refuse or redirect
        // the close.
        case SC_CLOSE: Call(w, WM_CLOSE, 0, 0); return 0;
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); return 0;
        case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); return 0;
        case SC_KEYMENU: TrackSystemMenu(TopLevelOf(w)); return 0;
        default: return 0;
        }
    case WM_SYSKEYDOWN:
        if (wParam == VK_SPACE) DefWindowProcA(TopLevelOf(w)->hwnd, WM_SYSCOMMAND, SC_KEYMENU, VK_SPACE);
        if (wParam == VK_F1 + 3) Call(TopLevelOf(w), WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORSCROLLBAR: {
        HDC hdc = reinterpret_cast<HDC>(wParam);
        SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(hdc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX: {
        HDC hdc = reinterpret_cast<HDC>(wParam);
        SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(hdc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    case WM_SETICON: {
        HICON old;
        if (wParam == ICON_BIG) {
            old = w->iconBig;
            w->iconBig = reinterpret_cast<HICON>(lParam);
        } else {
            old = w->iconSmall;
            w->iconSmall = reinterpret_cast<HICON>(lParam);
        }
        // Without a small icon the big one serves for both sizes.
        if (w->frame) w->frame->SetIcon(IconImage(w->iconBig), IconImage(w->iconSmall ? w->iconSmall : w->iconBig));
        return reinterpret_cast<LRESULT>(old);
    }
    case WM_GETICON: return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? w->iconBig : w->iconSmall);
    case WM_TIMER:
        if (lParam) reinterpret_cast<TIMERPROC>(lParam)(hwnd, WM_TIMER, wParam, GetTickCount());
        return 0;
    default: return 0;
    }
}

// The dialog procedure gets each message first; a zero result means it was not handled and the
// defaults below apply.
LRESULT DefDlgProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CheckGui("DefDlgProc");
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    if (w->dialog && w->dialog->proc) {
        INT_PTR r = w->dialog->proc(hwnd, message, wParam, lParam);
        // The dialog procedure may have destroyed the window, and then neither its record nor its
        // stored result may be touched.
        if (!(w = Lookup(hwnd))) return r;
        // For these messages the procedure's return value is itself the answer, such as a brush.
        // For the others a nonzero return only means handled, and the answer is taken from
        // msgResult.
        bool direct = message == WM_INITDIALOG || message == WM_QUERYDRAGICON ||
                      (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC);
        if (r) return direct ? r : w->dialog->msgResult;
    }
    switch (message) {
    case WM_ERASEBKGND: {
        HDC hdc = reinterpret_cast<HDC>(wParam);
        // Asked through the window's procedure so that the program can choose the background; a
        // null answer falls back to the button face colour.
        HBRUSH brush = reinterpret_cast<HBRUSH>(Call(w, WM_CTLCOLORDLG, wParam, reinterpret_cast<LPARAM>(hwnd)));
        if (!brush) brush = GetSysColorBrush(COLOR_BTNFACE);
        RECT c = ClientRect(w);
        FillRect(hdc, &c, brush);
        return TRUE;
    }
    // Closing a dialog becomes a Cancel command, even if it has no Cancel button. The dialog is
    // not destroyed here; the command's handler has to end it.
    case WM_CLOSE: {
        HWND cancel = nullptr;
        for (Window* c : w->children)
            if (c->id == IDCANCEL) cancel = c->hwnd;
        Call(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        return 0;
    }
    case DM_GETDEFID: return w->dialog ? MAKELONG(w->dialog->defaultId, DC_HASDEFID) : 0;
    case DM_SETDEFID:
        if (w->dialog) w->dialog->defaultId = static_cast<int>(wParam);
        return TRUE;
    case WM_NEXTDLGCTL:
        if (lParam) SetFocus(reinterpret_cast<HWND>(wParam));
        return 0;
    case WM_INITDIALOG: return TRUE;
    default: return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

// ---- the system menu ----

HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
    CheckGui("GetSystemMenu");
    Window* w = TopLevelOf(Lookup(hwnd));
    if (!w || !(w->style & WS_SYSMENU)) return nullptr;
    // Reverting discards the menu with the program's additions and returns null; the next plain
    // request builds a fresh default menu.
    if (revert) {
        if (w->systemMenu) g_menus.erase(reinterpret_cast<uintptr_t>(w->systemMenu));
        w->systemMenu = nullptr;
        return nullptr;
    }
    if (!w->systemMenu) w->systemMenu = MakeSystemMenu(w);
    return w->systemMenu;
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) {
    CheckGui("AppendMenu");
    MenuRecord* m = MenuOf(menu);
    if (!m) {
        SetLastError(1401);  // ERROR_INVALID_MENU_HANDLE
        return FALSE;
    }
    m->items.push_back({flags, id, (flags & MF_SEPARATOR) || !text ? std::string() : std::string(text)});
    return TRUE;
}

int GetMenuItemCount(HMENU menu) {
    CheckGui("GetMenuItemCount");
    MenuRecord* m = MenuOf(menu);
    return m ? static_cast<int>(m->items.size()) : -1;
}

// Returns the item's previous grey and disabled bits, so 0 means it was enabled, while -1 means
// there is no such menu or item. Other flags of the item are kept.
BOOL EnableMenuItem(HMENU menu, UINT id, UINT enable) {
    CheckGui("EnableMenuItem");
    MenuRecord* m = MenuOf(menu);
    if (!m) return -1;
    for (size_t i = 0; i < m->items.size(); ++i) {
        MenuItemRecord& item = m->items[i];
        if ((enable & MF_BYPOSITION) ? i == id : item.id == id) {
            UINT old = item.flags & (MF_GRAYED | MF_DISABLED);
            item.flags = (item.flags & ~static_cast<UINT>(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
            return static_cast<BOOL>(old);
        }
    }
    return -1;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
    CheckGui("DeleteMenu");
    MenuRecord* m = MenuOf(menu);
    if (!m) return FALSE;
    for (size_t i = 0; i < m->items.size(); ++i)
        if ((flags & MF_BYPOSITION) ? i == position : m->items[i].id == position) {
            // Later items move up by one, so a caller deleting several by position should go from
            // the end.
            m->items.erase(m->items.begin() + static_cast<long>(i));
            return TRUE;
        }
    return FALSE;
}

// ---- keyboard state ----

SHORT GetKeyState(int vk) {
    CheckGui("GetKeyState");
    bool down;
    // While a key is being handled, its own record answers for the modifiers and for the key
    // itself. The user may have released Ctrl by the time Ctrl+C is processed, and the live state
    // would then miss it.
    if (g_currentKey && (vk == VK_CONTROL || vk == VK_SHIFT || vk == VK_MENU))
        down = vk == VK_CONTROL ? g_currentKey->ctrl : vk == VK_SHIFT ? g_currentKey->shift : g_currentKey->alt;
    else if (g_currentKey && vk == g_currentKey->vk)
        down = g_currentKey->down;
    else
        down = ui::IsKeyDown(vk);
    // The high bit makes the result negative while the key is down, which is why callers test for
    // < 0. The low bit reports a toggle such as Num Lock.
    SHORT v = down ? static_cast<SHORT>(0x8000) : 0;
    if (ui::IsKeyToggled(vk)) v |= 1;
    return v;
}

// Reports the live state and ignores the key being handled, so it can differ from GetKeyState
// inside a key handler.
SHORT GetAsyncKeyState(int vk) {
    return ui::IsKeyDown(vk) ? static_cast<SHORT>(0x8000) : 0;
}

// ---- start ----

namespace platform {

bool StartWindows(int argc, char** argv) {
    if (!ui::Start(argc, argv)) return false;
    // From here on a pump request from any of the functions above ends in Pump on the toolkit's
    // side.
    ui::SetPumpHook(&win::Pump);
    return true;
}

bool WindowsStarted() { return ui::Started(); }

// Runs two rounds because the first yield to the toolkit can produce new messages, which the
// second pump then handles.
void PumpWindows() {
    win::CheckGui("PumpWindows");
    win::Pump();
    ui::Yield();
    win::Pump();
    ui::Yield();
}

}  // namespace platform
