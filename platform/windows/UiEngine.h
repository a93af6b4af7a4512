// Internal to platform/windows: the toolkit engine behind the window library. It is
// written against neutral types so that the toolkit's headers (in the Ui*.cpp files) and
// the Windows declarations (WinUser.h, WinGdi.h, the Afx headers) never meet in one file:
// the Windows side keeps every Windows rule (messages, handles, styles, GDI's pixel
// rules); this side only makes toolkit windows, draws pixels and measures text.
//
// Colours are 0x00BBGGRR values. Rectangles exclude their right and bottom edges.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool Empty() const { return right <= left || bottom <= top; }
};

struct Size {
    int cx = 0, cy = 0;
};

typedef uint32_t Colour;

// ---- the toolkit, its loop and its thread ----

// Starts the toolkit without entering its main loop; the calling thread becomes the GUI
// thread. False (with a line on standard error) when there is no display.
bool Start(int argc, char** argv);
bool Started();
bool OnGuiThread();
// Called on the GUI thread, from the toolkit's loop, after RequestPump.
void SetPumpHook(void (*pump)());
// From any thread: have the pump hook run soon on the GUI thread.
void RequestPump();
// Lets the toolkit handle everything it has waiting (paints, geometry, input), without
// blocking; the pump hook runs as part of it.
void Yield();
// The keyboard's state now: a key held down, a lock key toggled on.
bool IsKeyDown(int vk);
bool IsKeyToggled(int vk);
// Called for toolkit assertions; the default writes a line on standard error.
void SetAssertHook(void (*hook)(const char* file, int line, const char* condition, const char* message));

// A nested run of the toolkit's loop, ended by Exit from the GUI thread.
class Loop {
public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    void Run();
    void Exit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A periodic timer of the GUI thread; fire runs on that thread.
class Timer {
public:
    explicit Timer(std::function<void()> fire);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    void Start(unsigned milliseconds);
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- pixels ----

// A pixel buffer: the backing surface of a window, a bitmap, or an icon (with alpha).
class Image {
public:
    Image(int width, int height, bool alpha = false);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    int Width() const;
    int Height() const;
    bool HasAlpha() const { return alpha_; }
    // New size, keeping the pixels that still fit; new pixels are white.
    void Resize(int width, int height);
    Colour Pixel(int x, int y) const;
    // 0..255; 255 for an image without alpha.
    int Alpha(int x, int y) const;
    void SetPixel(int x, int y, Colour colour, int alpha = 255);
    bool SavePng(const std::string& path) const;
    void* Native() const { return surface_; }

private:
    void* surface_ = nullptr;  // cairo_surface_t
    bool alpha_ = false;
};

// Where drawing may reach, in the image's pixels: a union of rectangles.
struct Clip {
    std::vector<Rect> rects;
};

struct Pen {
    bool null = false;
    int width = 1;
    Colour colour = 0;
};

struct Brush {
    bool null = false;
    Colour colour = 0xFFFFFF;
};

struct FontSpec {
    std::string family;  // a font family fontconfig knows
    int pixelHeight = 11;
    int weight = 400;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
};

struct FontMetrics {
    int ascent = 0, descent = 0, height = 0, averageWidth = 0, maxWidth = 0;
};

void FillRect(Image& image, const Clip& clip, const Rect& rect, Colour colour);
// GDI's Rectangle: the pen's stroke centred on the edge pixels (right and bottom edges
// excluded), the inside filled with the brush; with a null pen the filled area is one
// pixel smaller across and down.
void DrawRectangle(Image& image, const Clip& clip, const Rect& rect, const Pen& pen, const Brush& brush);
void DrawRoundRect(Image& image, const Clip& clip, const Rect& rect, int ellipseWidth, int ellipseHeight,
                   const Pen& pen, const Brush& brush);
void DrawEllipse(Image& image, const Clip& clip, const Rect& rect, const Pen& pen, const Brush& brush);
// A line from (x0, y0) up to but not including (x1, y1).
void DrawLine(Image& image, const Clip& clip, int x0, int y0, int x1, int y1, const Pen& pen);
// One line of text whose cell's top left corner is (x, y); background filled when
// opaque. Text is the only thing drawn anti-aliased.
void DrawTextLine(Image& image, const Clip& clip, int x, int y, const std::string& utf8, const FontSpec& font,
              Colour colour, bool opaque, Colour background);
Size TextExtent(const FontSpec& font, const std::string& utf8);
FontMetrics MetricsOf(const FontSpec& font);
// Copies w x h pixels from (sx, sy) of src to (dx, dy) of dst; src may be dst.
void Blit(Image& dst, const Clip& clip, int dx, int dy, int w, int h, const Image& src, int sx, int sy);
// Scales the src rectangle onto the dst rectangle, nearest pixel.
void Stretch(Image& dst, const Clip& clip, const Rect& dstRect, const Image& src, const Rect& srcRect);
// Draws an image with alpha over dst (icons).
void Composite(Image& dst, const Clip& clip, int x, int y, int w, int h, const Image& src);

// Replaces every invalid UTF-8 sequence by U+FFFD, so that no text shows empty.
std::string ValidUtf8(const std::string& text);

// ---- windows ----

struct KeyInput {
    int vk = 0;  // the Windows virtual-key value
    bool down = true;
    bool ctrl = false, shift = false, alt = false;
    bool extended = false;
    unsigned scanCode = 0;
};

enum class MouseAction { Move, LeftDown, LeftUp, LeftDouble, RightDown, RightUp, Leave };

// Notifications of native controls.
enum class Notice { Clicked, TextChanged, SelectionChanged, DateChanged, DropDown, CloseUp, ColumnClick };

// What the toolkit tells the window side about one of its widgets. Every call is on
// the GUI thread.
class Sink {
public:
    virtual ~Sink() = default;
    // A top level's key before the focused control sees it; true when it was used.
    virtual bool OnKey(const KeyInput&) { return false; }
    // A key that no one above used, at the drawn widget that holds the focus.
    virtual void OnFocusedKey(const KeyInput&) {}
    // A character typed into a drawn widget that holds the focus.
    virtual void OnChar(uint32_t) {}
    virtual void OnMouse(MouseAction, int, int, bool, bool) {}
    virtual void OnFocus(bool) {}
    virtual void OnNotice(Notice, int) {}
    // A top level resized by the window manager: the proposed client rectangle in screen
    // coordinates, which the sink may change.
    virtual void OnSizing(Rect*) {}
    virtual void OnResized(int, int) {}
    virtual void OnMoved(int, int) {}
    virtual void OnCloseRequest() {}
    virtual void OnIconized(bool) {}
    virtual void OnActivated(bool) {}
};

class Widget {
public:
    virtual ~Widget() = default;
    // In the parent's client coordinates; for a top level, its client area on screen.
    virtual void SetBounds(const Rect& rect) = 0;
    virtual void Show(bool show) = 0;
    virtual void Enable(bool enable) = 0;
    virtual void Focus() = 0;
    virtual bool HasFocus() const = 0;
    virtual void SetText(const std::string&) {}
    virtual std::string Text() const { return std::string(); }
    virtual void SetFont(const FontSpec&) {}
    // Keeps widget-internal order (z-order) in line with the window side's child order.
    virtual void Raise() {}
    virtual void* Native() const = 0;
    // Where the toolkit put the widget on screen (its whole area).
    virtual Rect ScreenRect() const = 0;
};

// A widget whose pixels come from its top level's backing surface: a dialog's client
// area, a child dialog, or a control the library draws.
class Canvas : public Widget {
public:
    // Shows again the part of the backing surface under this canvas that lies in rect
    // (in the top level's client coordinates).
    virtual void Present(const Rect& rect) = 0;
    virtual void SetTooltip(const std::string& text) = 0;
};

struct FrameStyle {
    bool caption = true;
    bool systemMenu = true;
    bool minimizeBox = false;
    bool maximizeBox = false;
    bool resizable = false;
    bool taskbar = true;
    bool topmost = false;
};

struct MenuItem {
    int id = 0;  // 0 for a separator
    std::string text;
    bool enabled = true;
};

// A top-level window: a client canvas over its own backing surface.
class Frame : public Widget {
public:
    virtual Canvas* Client() = 0;
    virtual Image& Surface() = 0;
    virtual void SetOwner(Frame* owner) = 0;
    // A modal window takes the program's input while it is shown.
    virtual void SetModal(bool modal) = 0;
    virtual void Minimize() = 0;
    virtual void Restore() = 0;
    virtual bool IsMinimized() const = 0;
    virtual void Activate() = 0;
    virtual bool IsActive() const = 0;
    virtual void SetIcon(const Image* big, const Image* small) = 0;
    // Marks the window for other processes: the window class text.
    virtual void SetClassProperty(const std::string& className) = 0;
    virtual unsigned long XWindow() const = 0;
    // A menu at a point of the screen; the chosen item's id, or 0.
    virtual int PopupMenu(const std::vector<MenuItem>& items, int x, int y) = 0;
};

std::unique_ptr<Frame> CreateFrame(Sink* sink, const FrameStyle& style, const Rect& client,
                                   const std::string& caption);
// A canvas inside parent (a frame's client or another canvas); focusable ones take
// keyboard focus and characters.
std::unique_ptr<Canvas> CreateCanvas(Sink* sink, Canvas* parent, const Rect& rect, bool focusable);

// ---- native controls ----

enum class ButtonKind { Push, DefaultPush, CheckBox, Radio, GroupBox };

class ButtonWidget : public Widget {
public:
    virtual void SetChecked(bool checked) = 0;
    virtual bool Checked() const = 0;
};

class EditWidget : public Widget {
public:
    virtual void SetSelection(int start, int end) = 0;  // end -1: to the end
    virtual void Selection(int* start, int* end) const = 0;
    virtual void SetReadOnly(bool readOnly) = 0;
    virtual void SetLimit(int characters) = 0;
    virtual void ReplaceSelection(const std::string& text) = 0;
    virtual void ShowCaret() = 0;
};

// Drop-down list and list box: the window side keeps the order (sorting included).
class ListWidget : public Widget {
public:
    virtual void Insert(int index, const std::string& text) = 0;
    virtual void Delete(int index) = 0;
    virtual void Clear() = 0;
    // Drop-down: the one selected entry or -1; list box: the caret entry.
    virtual void SetSelection(int index) = 0;
    virtual int Selection() const = 0;
    virtual void Select(int index, bool selected) = 0;
    virtual bool IsSelected(int index) const = 0;
};

class ListViewWidget : public Widget {
public:
    enum Align { AlignLeft, AlignRight, AlignCentre };
    virtual void InsertColumn(int index, const std::string& heading, int width, Align align) = 0;
    virtual int ColumnCount() const = 0;
    virtual void InsertRow(int index, const std::string& text) = 0;
    virtual void SetCell(int row, int column, const std::string& text) = 0;
    virtual std::string Cell(int row, int column) const = 0;
    virtual void DeleteRow(int row) = 0;
    virtual void DeleteAll() = 0;
    virtual int RowCount() const = 0;
    virtual void SetRules(bool gridLines) = 0;
    virtual void SelectRow(int row, bool selected) = 0;
    virtual bool RowSelected(int row) const = 0;
    // The rectangle of a cell in the widget's client coordinates (row -1: the heading).
    virtual Rect CellRect(int row, int column) const = 0;
};

class DateWidget : public Widget {
public:
    virtual void SetDate(int year, int month, int day) = 0;
    virtual void Date(int* year, int* month, int* day) const = 0;
};

std::unique_ptr<ButtonWidget> CreateButton(Sink* sink, Canvas* parent, const Rect& rect, ButtonKind kind,
                                           const std::string& text);
std::unique_ptr<EditWidget> CreateEdit(Sink* sink, Canvas* parent, const Rect& rect, bool multiLine,
                                       bool password, bool readOnly, int align);
std::unique_ptr<ListWidget> CreateDropDown(Sink* sink, Canvas* parent, const Rect& rect);
std::unique_ptr<ListWidget> CreateListBox(Sink* sink, Canvas* parent, const Rect& rect, bool multiSelect);
std::unique_ptr<ListViewWidget> CreateListView(Sink* sink, Canvas* parent, const Rect& rect, bool border);
std::unique_ptr<DateWidget> CreateDatePicker(Sink* sink, Canvas* parent, const Rect& rect, bool rightAlign);

// ---- the X server: windows of every process ----

// Top-level client windows of the display, in stacking order from the bottom.
std::vector<unsigned long> ScreenWindows();
std::string WindowCaption(unsigned long window);
std::string WindowClassProperty(unsigned long window);
long WindowProcessId(unsigned long window);
unsigned long WindowTransientFor(unsigned long window);
bool WindowIsIconic(unsigned long window);
bool WindowIsMapped(unsigned long window);
// Asks the window manager to activate (raise and focus) or to restore a window.
bool ActivateWindow(unsigned long window);
bool RestoreWindow(unsigned long window);
bool WindowExists(unsigned long window);
Size ScreenSize();
bool WindowManagerRunning();
// This process's id, as the X server's window properties give it.
long ProcessId();
// The screen as the X server holds it.
std::unique_ptr<Image> GrabScreen();

}  // namespace platform::ui
