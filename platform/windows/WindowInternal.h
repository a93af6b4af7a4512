// Internal to platform/windows: the window record behind an HWND and the calls the
// library's files share. Windows-shaped side only: no toolkit header comes here.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/CommCtrl.h"
#include "platform/windows/Region.h"
#include "platform/windows/Resources.h"
#include "platform/windows/UiEngine.h"
#include "platform/windows/WinGdi.h"
#include "platform/windows/WinUser.h"

namespace platform::win {

enum class Kind {
    Dialog,
    Static,
    Button,
    Edit,
    ComboBox,
    ListBox,
    ListView,
    DatePicker,
    IpAddress,
    Progress,
    ToolBar,
    StatusBar,
    ToolTip,
};

struct WindowClass {
    const char* name;
    ATOM atom;
    Kind kind;
    WNDPROC proc;
    bool native;  // a toolkit control; every other class is drawn by the library
};

// A class by name (any letter case) or by atom (MAKEINTATOM); null when unknown.
const WindowClass* FindClass(LPCSTR nameOrAtom);

// Per-class state of a control.
struct ControlData {
    virtual ~ControlData() = default;
};

struct DialogState {
    DLGPROC proc = nullptr;
    bool ended = false;
    bool modal = false;
    INT_PTR result = 0;
    ui::Loop* loop = nullptr;
    int defaultId = IDOK;
    LONG_PTR msgResult = 0;
};

struct Window : public ui::Sink {
    HWND hwnd = nullptr;
    const WindowClass* cls = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    std::string text;
    Window* parent = nullptr;  // child windows
    HWND owner = nullptr;      // top-level windows
    std::vector<Window*> children;  // child order: the first is the top of the z-order
    RECT rect{};  // the window rectangle: in the parent's client area, or on screen
    WNDPROC proc = nullptr;
    LONG_PTR userData = 0;
    std::map<std::string, HANDLE> props;

    std::unique_ptr<ui::Frame> frame;    // top levels
    std::unique_ptr<ui::Canvas> canvas;  // drawn children
    std::unique_ptr<ui::Widget> native;  // native controls

    Region update;  // client coordinates
    bool erase = false;
    bool eraseLeft = false;  // the erase ran and left the background to the paint
    uint64_t paintSeq = 0;
    int inPaint = 0;

    HFONT font = nullptr;
    HICON iconBig = nullptr;
    HICON iconSmall = nullptr;
    HMENU systemMenu = nullptr;
    HWND lastActivePopup = nullptr;
    bool destroying = false;
    bool minimized = false;
    std::unique_ptr<DialogState> dialog;
    std::unique_ptr<ControlData> data;

    bool IsTop() const { return !(style & WS_CHILD) || !parent; }
    ui::Canvas* SurfaceCanvas() const { return frame ? frame->Client() : canvas.get(); }
    ui::Widget* Widget() const;

    // What the toolkit reports, turned into messages.
    bool OnKey(const ui::KeyInput& key) override;
    void OnFocusedKey(const ui::KeyInput& key) override;
    void OnChar(uint32_t c) override;
    void OnMouse(ui::MouseAction a, int x, int y, bool ctrl, bool shift) override;
    void OnFocus(bool gained) override;
    void OnNotice(ui::Notice n, int arg) override;
    void OnSizing(ui::Rect* proposed) override;
    void OnResized(int cw, int ch) override;
    void OnMoved(int x, int y) override;
    void OnCloseRequest() override;
    void OnIconized(bool iconized) override;
    void OnActivated(bool active) override;
};

// ---- the handle table ----
// Fails the thread check (ending the process) off the GUI thread.
void CheckGui(const char* call);
// GUI thread: the record of a live window of this process, or null (last error 1400).
Window* Lookup(HWND hwnd);
// Any thread: whether the handle names a live window of this process.
bool Exists(HWND hwnd);
std::vector<Window*> TopLevels();
Window* FromWidget(const void* native);

// ---- messages ----
// Calls the window's procedure on the GUI thread.
LRESULT Call(Window* w, UINT message, WPARAM wParam, LPARAM lParam);
// Sends to the window's parent (the notification path of controls); 0 without one.
LRESULT NotifyParent(Window* w, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendCommand(Window* control, UINT code);
LRESULT SendNotify(Window* control, NMHDR* header);
// The input path: the program's message filter (its pre-translation), then the dialog
// keys, then the focused window's own handling.
bool RouteKey(Window* top, const ui::KeyInput& key);
void DropMessagesFor(HWND hwnd);
void KillTimersOf(HWND hwnd);
void RunModalLoop(Window* dialog);
// Shows a dialog modally over its owner's top level and returns its EndDialog result.
INT_PTR RunModal(HWND dialog, HWND owner);
bool QuitPosted(int* code);
// The application's message loop: until PostQuitMessage.
void RunAppLoop();
int StatusBarHeight(Window* w);

// ---- geometry ----
Window* TopLevelOf(Window* w);
int BorderWidth(const Window* w);
RECT ClientRect(const Window* w);
// The client area's top left corner in the top level's client coordinates.
POINT ClientOriginInTop(const Window* w);
bool ShownOnScreen(const Window* w);
void ApplyBounds(Window* w);
ui::Rect BoundsInParentCanvas(const Window* w);

// ---- painting ----
void Invalidate(Window* w, const Region* area, bool erase, bool children);
void PaintWindow(Window* w);
void PaintPending();
void RepaintParentUnder(Window* w, uint64_t ownLastPaint);
// Shows again the surface under rect (top level's client coordinates).
void Present(Window* top, const RECT& rect);
void PaintBorder(Window* w);
// A window's device context: drawing in its client coordinates, clipped to its client
// area (and to clip, in client coordinates, when given), on its top level's surface.
HDC WindowDc(Window* w, const Region* clip);

// ---- drawing helpers for the drawn controls ----
ui::FontSpec FontSpecOf(const LOGFONTA& font);
LOGFONTA DialogFont();
HFONT DialogFontHandle();
HBRUSH CtlColorBrush(Window* w, HDC hdc, UINT message);
bool BrushIsHollow(HBRUSH brush);
LOGFONTA LogFontOf(HFONT font);
void DrawTextInRect(HDC hdc, const std::string& text, RECT rect, UINT format);
void FillSolid(HDC hdc, const RECT& rect, COLORREF colour);
ui::Image* BitmapImage(HBITMAP bitmap);
ui::Image* IconImage(HICON icon);
ui::Image* ImageListImage(HIMAGELIST list, int index, int* width, int* height);
void DrawImageListEntry(HIMAGELIST list, int index, HDC hdc, int x, int y);

// ---- window classes ----
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ListBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ListViewProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK DatePickerProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK IpAddressProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ProgressProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ToolBarProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StatusBarProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ToolTipProc(HWND, UINT, WPARAM, LPARAM);
// Makes the toolkit widget of a native control once its record exists.
void CreateNativeWidget(Window* w);

// ---- creation ----
struct CreateParams {
    DWORD exStyle = 0;
    const char* className = nullptr;
    std::string text;
    DWORD style = 0;
    RECT rect{};  // pixels
    HWND parent = nullptr;
    int id = 0;
    LPVOID param = nullptr;
    DLGPROC dialogProc = nullptr;
    HFONT font = nullptr;
};
HWND CreateWindowRecord(const CreateParams& p);
// The template's dialog, created with its controls and initialised; null on failure.
HWND CreateDialogFromTemplate(const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param);
RECT DialogUnitsToPixels(short x, short y, short cx, short cy);

// A one-shot hook run right after the next window's record is made, before any message
// reaches it (the class library attaches its objects there).
typedef void (*CreationHook)(HWND, void*);
void SetCreationHook(CreationHook hook, void* context);
// The class library's pre-translation of queued and input messages: true when used.
typedef bool (*MessageFilter)(MSG*);
void SetMessageFilter(MessageFilter filter);

// ---- the trace of texts shown ----
void TraceShown(Window* w);
// A control's text, or one of its entries (list, combo and list view texts).
void TraceText(Window* w, const std::string* entry = nullptr);

// ---- other processes' windows: handles of their own range, over the X server ----
bool IsForeign(HWND hwnd);
unsigned long ForeignWindow(HWND hwnd);
HWND ForeignHandle(unsigned long window);
void ShowTop(Window* w, int command);

// The program file's name without its extension.
std::string ProgramName();

std::string ToUtf8Text(LPCSTR text, int length = -1);

}  // namespace platform::win

namespace ui = platform::ui;
