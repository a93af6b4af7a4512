// Device contexts and drawing objects. Objects (pens, brushes, fonts, bitmaps, regions,
// icons, image lists) may be made and deleted on any thread; contexts and drawing belong
// to the GUI thread. A context keeps its objects alive while they are selected, so that
// deleting a selected object never leaves it dangling.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/kernel/WinError.h"
#include "platform/windows/Resources.h"
#include "platform/windows/WindowInternal.h"

namespace platform::win {
namespace {

// One record serves pens, brushes, fonts, bitmaps and regions; type says which of the other fields
// mean anything. Records are held by shared_ptr both in g_objects and in each context that
// selected them, so the record goes only when the last holder lets go.
struct GdiObject {
    DWORD type = 0;
    // Set on the objects made by TheStock; DeleteObject reports success for them but leaves them
    // in place.
    bool stock = false;
    int penStyle = PS_SOLID;
    int penWidth = 1;
    COLORREF colour = 0;
    // A hollow brush paints nothing. Drawing calls treat it as a valid brush and succeed without
    // touching the image.
    bool hollow = false;
    LOGFONTA font{};
    std::shared_ptr<ui::Image> image;
    Region region;
};

struct IconObject {
    std::shared_ptr<ui::Image> big;
    std::shared_ptr<ui::Image> small;
    bool shared = false;  // LoadIcon's icons live as long as the process
};

// cx, cy and flags are set in ImageList_Create and stay fixed after that, so they are read without
// the lock. The images vector changes as entries are added and removed.
struct ImageListObject {
    int cx = 16, cy = 16;
    // ILC_MASK is the flag that matters here: without it AddImages makes every pixel opaque.
    UINT flags = 0;
    std::vector<std::shared_ptr<ui::Image>> images;
};

// Everything SaveDC copies and RestoreDC puts back. The shared_ptrs make a saved copy hold its
// objects too, so an object deleted between the two calls is still there after the restore.
struct DcState {
    std::shared_ptr<GdiObject> pen, brush, font, bitmap;
    // The handles are kept beside the objects because SelectObject and GetCurrentObject must
    // return handles, and a GdiObject doesn't know its own.
    HGDIOBJ penH = nullptr, brushH = nullptr, fontH = nullptr, bitmapH = nullptr;
    COLORREF text = 0;
    COLORREF bk = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    int stretch = BLACKONWHITE;
    UINT align = TA_LEFT | TA_TOP;
    // All three are in the units the caller passed. The current position stays logical, so LineTo
    // maps it with the origins in force when the line is drawn, not those at the time of MoveToEx.
    POINT windowOrg{0, 0}, viewportOrg{0, 0}, current{0, 0};
    // Tells "no clip set" from "a clip that is empty": the first lets everything through, the
    // second nothing.
    bool hasClip = false;
    Region clip;  // device coordinates
};

// A window context keeps the window's handle and not a pointer. Resolve looks it up for each
// drawing call, so drawing after the window has gone fails instead of using a dead Window.
struct Dc {
    HWND hwnd = nullptr;
    bool nonClient = false;
    bool memory = false;
    bool hasPaintClip = false;
    Region paintClip;  // client coordinates
    DcState s;
    std::vector<DcState> saved;
};

// Guards the three maps below and the handle counter. It is not recursive, so nothing that calls
// Insert, Object or ListOf may hold it already.
std::mutex g_objectLock;
std::unordered_map<uintptr_t, std::shared_ptr<GdiObject>> g_objects;
std::unordered_map<uintptr_t, std::shared_ptr<IconObject>> g_icons;
std::unordered_map<uintptr_t, std::shared_ptr<ImageListObject>> g_imageLists;
// One counter serves objects, icons and image lists, so a value never names two kinds at once. It
// is raised before use, making 0x100004 the first handle, far above the small numbers that
// BrushFromHandle reads as system colours.
uintptr_t g_nextObject = 0x100000;
std::unordered_map<uintptr_t, std::unique_ptr<Dc>> g_dcs;  // GUI thread
uintptr_t g_nextDc = 0x4000000;

HGDIOBJ Insert(std::shared_ptr<GdiObject> o) {
    std::lock_guard<std::mutex> lock(g_objectLock);
    uintptr_t h = (g_nextObject += 4);
    g_objects[h] = std::move(o);
    return reinterpret_cast<HGDIOBJ>(h);
}

// Returns a counted reference, so the object outlives the lock even if another thread deletes the
// handle meanwhile. Null and unknown handles give nullptr.
std::shared_ptr<GdiObject> Object(HGDIOBJ h) {
    std::lock_guard<std::mutex> lock(g_objectLock);
    auto it = g_objects.find(reinterpret_cast<uintptr_t>(h));
    return it == g_objects.end() ? nullptr : it->second;
}

std::shared_ptr<GdiObject> MakePen(int style, int width, COLORREF c) {
    auto o = std::make_shared<GdiObject>();
    o->type = OBJ_PEN;
    o->penStyle = style;
    // A width of 0 asks for the thinnest pen, which is one pixel here; negative widths end up the
    // same.
    o->penWidth = std::max(1, width);
    // The top byte of a COLORREF can hold flags and not colour, so only the 24 colour bits are
    // kept.
    o->colour = c & 0xFFFFFF;
    return o;
}

std::shared_ptr<GdiObject> MakeBrush(COLORREF c, bool hollow) {
    auto o = std::make_shared<GdiObject>();
    o->type = OBJ_BRUSH;
    o->colour = c & 0xFFFFFF;
    o->hollow = hollow;
    return o;
}

LOGFONTA MakeLogFont(LONG height, LONG weight, const char* face) {
    LOGFONTA f{};
    f.lfHeight = height;
    f.lfWeight = weight;
    f.lfCharSet = DEFAULT_CHARSET;
    // The struct was zeroed and at most LF_FACESIZE - 1 bytes are copied, so the name stays
    // terminated even when it is cut.
    std::strncpy(f.lfFaceName, face, LF_FACESIZE - 1);
    return f;
}

std::shared_ptr<GdiObject> MakeFont(const LOGFONTA& f) {
    auto o = std::make_shared<GdiObject>();
    o->type = OBJ_FONT;
    o->font = f;
    return o;
}

// The fixed stock table, made once.
struct Stock {
    // Indexed by the stock constants. Slot 9 stays null, and the DEFAULT_PALETTE slot is borrowed
    // for the bitmap of new memory contexts, which is why GetStockObject refuses both.
    HGDIOBJ objects[20] = {};
    HBRUSH sysBrushes[25] = {};
};

// The position is the COLOR_ index, so the order must not change. GetSysColor reads the table
// directly and TheStock makes one brush from each entry, which keeps colours and brushes in step.
const DWORD kSysColours[25] = {
    RGB(200, 200, 200), RGB(0, 0, 0),       RGB(153, 180, 209), RGB(191, 205, 219), RGB(240, 240, 240),
    RGB(255, 255, 255), RGB(100, 100, 100), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(180, 180, 180), RGB(244, 247, 252), RGB(171, 171, 171), RGB(51, 153, 255),  RGB(255, 255, 255),
    RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),       RGB(67, 78, 84),
    RGB(255, 255, 255), RGB(105, 105, 105), RGB(227, 227, 227), RGB(0, 0, 0),       RGB(255, 255, 225),
};

// Built on first use; the static's initialiser runs once even if several threads arrive together.
// The table is never freed, so handles stay good during process exit. The first call goes through
// Insert, so it must not be made with g_objectLock held.
Stock& TheStock() {
    static Stock* stock = [] {
        auto* s = new Stock;
        auto add = [&](int i, std::shared_ptr<GdiObject> o) {
            o->stock = true;
            s->objects[i] = Insert(std::move(o));
        };
        add(WHITE_BRUSH, MakeBrush(RGB(255, 255, 255), false));
        add(LTGRAY_BRUSH, MakeBrush(RGB(192, 192, 192), false));
        add(GRAY_BRUSH, MakeBrush(RGB(128, 128, 128), false));
        add(DKGRAY_BRUSH, MakeBrush(RGB(64, 64, 64), false));
        add(BLACK_BRUSH, MakeBrush(RGB(0, 0, 0), false));
        add(NULL_BRUSH, MakeBrush(0, true));
        add(WHITE_PEN, MakePen(PS_SOLID, 1, RGB(255, 255, 255)));
        add(BLACK_PEN, MakePen(PS_SOLID, 1, RGB(0, 0, 0)));
        add(NULL_PEN, MakePen(PS_NULL, 1, 0));
        add(OEM_FIXED_FONT, MakeFont(MakeLogFont(12, FW_NORMAL, "Terminal")));
        add(ANSI_FIXED_FONT, MakeFont(MakeLogFont(12, FW_NORMAL, "Courier")));
        add(ANSI_VAR_FONT, MakeFont(MakeLogFont(12, FW_NORMAL, "MS Sans Serif")));
        add(SYSTEM_FONT, MakeFont(MakeLogFont(16, FW_BOLD, "System")));
        add(DEVICE_DEFAULT_FONT, MakeFont(MakeLogFont(16, FW_BOLD, "System")));
        add(SYSTEM_FIXED_FONT, MakeFont(MakeLogFont(16, FW_NORMAL, "Fixedsys")));
        add(DEFAULT_GUI_FONT, MakeFont(MakeLogFont(-11, FW_NORMAL, "MS Shell Dlg")));
        add(DC_BRUSH, MakeBrush(RGB(255, 255, 255), false));
        add(DC_PEN, MakePen(PS_SOLID, 1, 0));
        for (int i = 0; i < 25; ++i) {
            auto b = MakeBrush(kSysColours[i], false);
            b->stock = true;
            s->sysBrushes[i] = static_cast<HBRUSH>(Insert(std::move(b)));
        }
        // A bitmap for new memory contexts, as Windows gives them a 1 x 1 one.
        auto bitmap = std::make_shared<GdiObject>();
        bitmap->type = OBJ_BITMAP;
        bitmap->stock = true;
        bitmap->image = std::make_shared<ui::Image>(1, 1);
        s->objects[DEFAULT_PALETTE] = Insert(std::move(bitmap));
        return s;
    }();
    return *stock;
}

HGDIOBJ DefaultBitmap() { return TheStock().objects[DEFAULT_PALETTE]; }

Dc* DcOf(HDC hdc) {
    auto it = g_dcs.find(reinterpret_cast<uintptr_t>(hdc));
    return it == g_dcs.end() ? nullptr : it->second.get();
}

// Gives a context its starting selections and takes ownership of it. Only memory contexts get a
// bitmap; for window contexts the bitmap handle stays null, and that is what GetCurrentObject then
// returns.
HDC NewDc(std::unique_ptr<Dc> dc) {
    Stock& stock = TheStock();
    dc->s.penH = stock.objects[BLACK_PEN];
    dc->s.pen = Object(dc->s.penH);
    dc->s.brushH = stock.objects[WHITE_BRUSH];
    dc->s.brush = Object(dc->s.brushH);
    dc->s.fontH = stock.objects[SYSTEM_FONT];
    dc->s.font = Object(dc->s.fontH);
    if (dc->memory) {
        dc->s.bitmapH = DefaultBitmap();
        dc->s.bitmap = Object(dc->s.bitmapH);
    }
    uintptr_t h = (g_nextDc += 4);
    g_dcs[h] = std::move(dc);
    return reinterpret_cast<HDC>(h);
}

// Where a context draws: its image, the image position of device (0, 0), the clip in
// image coordinates, and the top level to show the result on.
struct Target {
    ui::Image* image = nullptr;
    Window* top = nullptr;
    POINT origin{0, 0};
    Region clip;
};

// Works out where a drawing call lands and how it is clipped. It runs afresh for each call, since
// windows move, hide and die between calls. False means there is nothing to draw on: no bitmap, no
// window, or no top level frame.
bool Resolve(Dc* dc, Target* t) {
    if (dc->memory) {
        if (!dc->s.bitmap || !dc->s.bitmap->image) return false;
        t->image = dc->s.bitmap->image.get();
        // For a memory context the origin stays (0, 0), so device and image coordinates agree and
        // the clip needs no shifting. With top left null, Show has nothing to present.
        t->clip = Region(RECT{0, 0, t->image->Width(), t->image->Height()});
        if (dc->s.hasClip) t->clip.Intersect(dc->s.clip);
        return true;
    }
    Window* w = Lookup(dc->hwnd);
    if (!w) return false;
    Window* top = TopLevelOf(w);
    if (!top || !top->frame) return false;
    t->top = top;
    t->image = &top->frame->Surface();
    POINT client = ClientOriginInTop(w);
    int b = BorderWidth(w);
    // Device (0, 0) is the client corner, or the outer corner for a window context. With the
    // client area at (50, 30) and a border of 2, GetWindowDC's origin becomes (48, 28).
    t->origin = dc->nonClient ? POINT{client.x - b, client.y - b} : client;
    if (!ShownOnScreen(w)) return true;  // nothing of a hidden window reaches the screen
    RECT own = dc->nonClient ? RECT{t->origin.x, t->origin.y, t->origin.x + (w->rect.right - w->rect.left),
                                    t->origin.y + (w->rect.bottom - w->rect.top)}
                             : RECT{client.x, client.y, client.x + ClientRect(w).right, client.y + ClientRect(w).bottom};
    Region clip(own);
    // Each ancestor up to and including the top level cuts the clip to its client area, so a child
    // that sticks out of its parent cannot paint over what lies beside it. A top level window has
    // no ancestor to check.
    for (Window* a = w->IsTop() ? nullptr : w->parent; a; a = a->IsTop() ? nullptr : a->parent) {
        POINT o = ClientOriginInTop(a);
        RECT c = ClientRect(a);
        clip.Intersect(RECT{o.x, o.y, o.x + c.right, o.y + c.bottom});
    }
    clip.Intersect(RECT{0, 0, t->image->Width(), t->image->Height()});
    if (dc->hasPaintClip) {
        // The paint clip is relative to the client area, so it moves by the client origin, while
        // the caller's own clip below is in device coordinates and moves by t->origin. Copies are
        // shifted so that the context keeps its originals.
        Region p = dc->paintClip;
        p.Offset(client.x, client.y);
        clip.Intersect(p);
    }
    if (dc->s.hasClip) {
        Region u = dc->s.clip;
        u.Offset(t->origin.x, t->origin.y);
        clip.Intersect(u);
    }
    t->clip = clip;
    return true;
}

ui::Clip ClipOf(const Region& r) {
    ui::Clip c;
    for (const RECT& q : r.Rects()) c.rects.push_back(ui::Rect{q.left, q.top, q.right, q.bottom});
    return c;
}

// Logical to device coordinates: a shift only, with no scaling. With a window origin of 10 and a
// viewport origin of 5, x = 30 becomes 30 - 10 + 5 = 25. GetClipBox does the reverse.
POINT Device(const Dc* dc, int x, int y) {
    return POINT{x - dc->s.windowOrg.x + dc->s.viewportOrg.x, y - dc->s.windowOrg.y + dc->s.viewportOrg.y};
}

POINT ImagePoint(const Dc* dc, const Target& t, int x, int y) {
    POINT d = Device(dc, x, y);
    return POINT{d.x + t.origin.x, d.y + t.origin.y};
}

// Maps the two corners separately and keeps their order, so a rectangle given with right < left
// comes out that way round. Callers that need sorted corners must sort them.
ui::Rect ImageRect(const Dc* dc, const Target& t, int l, int tp, int r, int b) {
    POINT a = ImagePoint(dc, t, l, tp), z = ImagePoint(dc, t, r, b);
    return ui::Rect{a.x, a.y, z.x, z.y};
}

// Every drawing call ends here after changing a window's surface; without it the change would stay
// in the image and not be presented. The area is cut to the clip's bounds, as nothing outside them
// can have changed.
void Show(const Target& t, const ui::Rect& drawn) {
    if (!t.top) return;
    RECT r = RectIntersection(RECT{drawn.left, drawn.top, drawn.right, drawn.bottom}, t.clip.Bounds());
    Present(t.top, r);
}

// PS_NULL, or no pen at all, gives a null pen. Of the style only that matters here; otherwise
// width and colour are passed on.
ui::Pen PenOf(const Dc* dc) {
    ui::Pen p;
    if (!dc->s.pen || dc->s.pen->penStyle == PS_NULL) {
        p.null = true;
        return p;
    }
    p.width = dc->s.pen->penWidth;
    p.colour = dc->s.pen->colour;
    return p;
}

ui::Brush BrushOf(const std::shared_ptr<GdiObject>& b) {
    ui::Brush out;
    if (!b || b->hollow) {
        out.null = true;
        return out;
    }
    out.colour = b->colour;
    return out;
}

// Turns either form of brush argument into an object, or nullptr if it is neither.
std::shared_ptr<GdiObject> BrushFromHandle(HBRUSH brush) {
    uintptr_t v = reinterpret_cast<uintptr_t>(brush);
    // FillRect accepts a system colour index plus one in place of a brush.
    if (v > 0 && v <= 25) return Object(TheStock().sysBrushes[v - 1]);
    return Object(brush);
}

// ---- text ----

std::string StripPrefix(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') out += '&', ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Steps to the start of the next UTF-8 character by skipping continuation bytes, which have the
// form 10xxxxxx. Cutting text only at these positions keeps characters whole.
size_t NextChar(const std::string& s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// Tests the lead byte: 0xE2 and above begins the characters from U+2000 up, which takes in CJK
// text and its punctuation. Accented Latin, Greek and Cyrillic lie below and wrap at blanks only.
// The index must be at the start of a character.
bool WideChar(const std::string& s, size_t i) { return static_cast<unsigned char>(s[i]) >= 0xE2; }

// Greedy word wrap: at blanks, and between characters of CJK text.
std::vector<std::string> WrapLine(const ui::FontSpec& font, const std::string& line, int width) {
    std::vector<std::string> out;
    std::string rest = line;
    while (!rest.empty()) {
        if (ui::TextExtent(font, rest).cx <= width) {
            out.push_back(rest);
            break;
        }
        // fit is the end of the last character that fits. lastBreak is the best place to cut:
        // before a blank, or after a wide character.
        size_t fit = 0, lastBreak = 0;
        for (size_t i = 0; i < rest.size(); i = NextChar(rest, i)) {
            size_t next = NextChar(rest, i);
            if (ui::TextExtent(font, rest.substr(0, next)).cx > width) break;
            fit = next;
            if (rest[i] == ' ' || WideChar(rest, i)) lastBreak = rest[i] == ' ' ? i : next;
        }
        // With no break in reach the word is cut where the room ends. If even one character is too
        // wide it is taken anyway, so each round removes something and the loop must end.
        size_t cut = lastBreak ? lastBreak : (fit ? fit : NextChar(rest, 0));
        std::string head = rest.substr(0, cut);
        while (!head.empty() && head.back() == ' ') head.pop_back();
        out.push_back(head);
        rest = rest.substr(cut);
        while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    }
    // An empty line still yields one entry, so that a blank line in the text takes up its height.
    if (out.empty()) out.push_back(std::string());
    return out;
}

// Draws one line with its top left at logical (x, y). The clip is passed apart from t.clip so that
// callers can narrow it to a rectangle for this text alone. The background box is filled only in
// OPAQUE mode.
void TextAt(Dc* dc, const Target& t, const Region& clip, int x, int y, const std::string& text) {
    if (text.empty()) return;
    ui::FontSpec font = FontSpecOf(dc->s.font ? dc->s.font->font : DialogFont());
    POINT p = ImagePoint(dc, t, x, y);
    ui::DrawTextLine(*t.image, ClipOf(clip), p.x, p.y, text, font, dc->s.text & 0xFFFFFF, dc->s.bkMode == OPAQUE,
                 dc->s.bk & 0xFFFFFF);
    ui::Size s = ui::TextExtent(font, text);
    Show(t, ui::Rect{p.x, p.y, p.x + s.cx, p.y + s.cy});
}

// Draws the chosen sides, each one pixel thick and inside the rectangle. Bottom and right come
// last, so they own the corner pixels they share with left and top; another order would change how
// the corners look.
void Edge(Dc* dc, const Target& t, RECT r, COLORREF topLeft, COLORREF bottomRight, UINT flags) {
    ui::Clip clip = ClipOf(t.clip);
    ui::Rect q = ImageRect(dc, t, r.left, r.top, r.right, r.bottom);
    if (flags & BF_TOP) ui::FillRect(*t.image, clip, ui::Rect{q.left, q.top, q.right, q.top + 1}, topLeft);
    if (flags & BF_LEFT) ui::FillRect(*t.image, clip, ui::Rect{q.left, q.top, q.left + 1, q.bottom}, topLeft);
    if (flags & BF_BOTTOM)
        ui::FillRect(*t.image, clip, ui::Rect{q.left, q.bottom - 1, q.right, q.bottom}, bottomRight);
    if (flags & BF_RIGHT) ui::FillRect(*t.image, clip, ui::Rect{q.right - 1, q.top, q.right, q.bottom}, bottomRight);
}

}  // namespace

// ---- shared helpers ----

ui::FontSpec FontSpecOf(const LOGFONTA& f) {
    static const char* const kSans[] = {"", "MS Shell Dlg", "MS Shell Dlg 2", "MS Sans Serif", "Microsoft Sans Serif",
                                        "Tahoma", "Arial", "Segoe UI", "System", "Verdana", "Helvetica"};
    static const char* const kHei[] = {"宋体", "新宋体", "黑体", "SimSun", "NSimSun", "SimHei", "Microsoft YaHei",
                                       "微软雅黑"};
    static const char* const kMono[] = {"Courier", "Courier New", "Fixedsys", "Terminal", "Lucida Console", "Consolas"};
    ui::FontSpec s;
    // The length is bounded because a caller's LOGFONT may fill the whole array and leave no
    // terminator.
    std::string face(f.lfFaceName, strnlen(f.lfFaceName, LF_FACESIZE));
    s.family = face;
    for (const char* n : kSans)
        if (strcasecmp(face.c_str(), n) == 0) s.family = "DejaVu Sans";
    for (const char* n : kHei)
        if (strcasecmp(face.c_str(), n) == 0) s.family = "WenQuanYi Zen Hei";
    for (const char* n : kMono)
        if (strcasecmp(face.c_str(), n) == 0) s.family = "DejaVu Sans Mono";
    // Negative heights mean character height and positive ones cell height on Windows; here both
    // give the same pixel size, so -11 and 11 are equal. Zero asks for the default, 11, which
    // GetTextMetricsA must use as well.
    s.pixelHeight = f.lfHeight == 0 ? 11 : std::abs(f.lfHeight);
    s.weight = f.lfWeight == 0 ? FW_NORMAL : f.lfWeight;
    s.italic = f.lfItalic != 0;
    s.underline = f.lfUnderline != 0;
    s.strikeOut = f.lfStrikeOut != 0;
    return s;
}

LOGFONTA DialogFont() { return MakeLogFont(-11, FW_NORMAL, "MS Shell Dlg"); }

// Made once and shared by all callers. It isn't marked as stock, so DeleteObject would really
// remove it and leave this cached handle naming nothing; callers must not delete it.
HFONT DialogFontHandle() {
    static const LOGFONTA description = DialogFont();
    static HFONT font = CreateFontIndirectA(&description);
    return font;
}

// Lets the parent choose the colours of a control: it gets the message with the context, where it
// can set text and background colours, and returns a brush. A zero answer means it has no wish,
// and the default handler decides.
HBRUSH CtlColorBrush(Window* w, HDC hdc, UINT message) {
    LRESULT r = NotifyParent(w, message, reinterpret_cast<WPARAM>(hdc), reinterpret_cast<LPARAM>(w->hwnd));
    if (!r) r = DefWindowProcA(w->hwnd, message, reinterpret_cast<WPARAM>(hdc), reinterpret_cast<LPARAM>(w->hwnd));
    return reinterpret_cast<HBRUSH>(r);
}

// A handle that names no brush counts as hollow, so the caller can treat both as "paint nothing".
bool BrushIsHollow(HBRUSH brush) {
    auto b = BrushFromHandle(brush);
    return !b || b->hollow;
}

LOGFONTA LogFontOf(HFONT font) {
    auto o = Object(font);
    return o && o->type == OBJ_FONT ? o->font : DialogFont();
}

// The rectangle is a copy, so DT_CALCRECT has no visible effect through this helper.
void DrawTextInRect(HDC hdc, const std::string& text, RECT rect, UINT format) {
    DrawTextA(hdc, text.c_str(), static_cast<int>(text.size()), &rect, format);
}

// The temporary brush is deleted at once; FillRect doesn't select it, so nothing else holds it.
void FillSolid(HDC hdc, const RECT& rect, COLORREF colour) {
    HBRUSH b = CreateSolidBrush(colour);
    FillRect(hdc, &rect, b);
    DeleteObject(b);
}

// The pointer is borrowed. It stays good only while the bitmap's handle exists or a context has it
// selected, so don't keep it past a DeleteObject.
ui::Image* BitmapImage(HBITMAP bitmap) {
    auto o = Object(bitmap);
    return o && o->type == OBJ_BITMAP ? o->image.get() : nullptr;
}

ui::Image* IconImage(HICON icon) {
    std::lock_guard<std::mutex> lock(g_objectLock);
    auto it = g_icons.find(reinterpret_cast<uintptr_t>(icon));
    return it == g_icons.end() ? nullptr : it->second->big.get();
}

// width and height receive the size of a list cell, and are left alone when the list or index is
// bad. The image pointer is borrowed and ends with the entry, so ImageList_Remove and
// ImageList_Destroy make it invalid.
ui::Image* ImageListImage(HIMAGELIST list, int index, int* width, int* height) {
    std::lock_guard<std::mutex> lock(g_objectLock);
    auto it = g_imageLists.find(reinterpret_cast<uintptr_t>(list));
    if (it == g_imageLists.end() || index < 0 || index >= static_cast<int>(it->second->images.size())) return nullptr;
    if (width) *width = it->second->cx;
    if (height) *height = it->second->cy;
    return it->second->images[index].get();
}

void DrawImageListEntry(HIMAGELIST list, int index, HDC hdc, int x, int y) { ImageList_Draw(list, index, hdc, x, y, ILD_TRANSPARENT); }

// Returns a copy, so later changes to the handle's region don't reach the caller. Anything that
// isn't a region gives an empty one.
Region RegionOf(HRGN rgn) {
    auto o = Object(rgn);
    return o && o->type == OBJ_REGION ? o->region : Region();
}

// A given clip is copied and limits all drawing through this context, on top of whatever clip the
// caller selects later. Null means the whole client area.
HDC WindowDc(Window* w, const Region* clip) {
    auto dc = std::make_unique<Dc>();
    dc->hwnd = w->hwnd;
    if (clip) {
        dc->hasPaintClip = true;
        dc->paintClip = *clip;
    }
    return NewDc(std::move(dc));
}

}  // namespace platform::win

using namespace platform::win;
namespace ui = platform::ui;

// ---- objects ----

HGDIOBJ GetStockObject(int index) {
    // Slot 9 has no object, and the DEFAULT_PALETTE slot holds the private bitmap, which must not
    // leak out as a palette.
    if (index < 0 || index >= 20 || index == 9 || index == DEFAULT_PALETTE) return nullptr;
    return TheStock().objects[index];
}

// Removes the handle and the table's reference only. A context that has the object selected keeps
// drawing with it, and the memory goes when it is deselected and no saved state holds it.
BOOL DeleteObject(HGDIOBJ object) {
    std::lock_guard<std::mutex> lock(g_objectLock);
    auto it = g_objects.find(reinterpret_cast<uintptr_t>(object));
    // Stock objects report success but stay; an unknown handle reports failure.
    if (it == g_objects.end() || it->second->stock) return it != g_objects.end();
    g_objects.erase(it);
    return TRUE;
}

DWORD GetObjectType(HGDIOBJ object) {
    auto o = Object(object);
    return o ? o->type : 0;
}

// Fills the Windows structure for the object's type, cut to size bytes, and returns the bytes
// written. A null buffer asks for the size needed instead. Regions and unknown handles give 0.
int GetObjectA(HGDIOBJ object, int size, LPVOID buffer) {
    auto o = Object(object);
    if (!o) return 0;
    switch (o->type) {
    case OBJ_FONT:
        if (!buffer) return sizeof(LOGFONTA);
        std::memcpy(buffer, &o->font, std::min<size_t>(size, sizeof(LOGFONTA)));
        return std::min<int>(size, sizeof(LOGFONTA));
    case OBJ_PEN: {
        LOGPEN p{static_cast<UINT>(o->penStyle), POINT{o->penWidth, 0}, o->colour};
        if (!buffer) return sizeof p;
        std::memcpy(buffer, &p, std::min<size_t>(size, sizeof p));
        return std::min<int>(size, sizeof p);
    }
    case OBJ_BRUSH: {
        LOGBRUSH b{static_cast<UINT>(o->hollow ? BS_NULL : BS_SOLID), o->colour, 0};
        if (!buffer) return sizeof b;
        std::memcpy(buffer, &b, std::min<size_t>(size, sizeof b));
        return std::min<int>(size, sizeof b);
    }
    case OBJ_BITMAP: {
        BITMAP b{};
        b.bmWidth = o->image->Width();
        b.bmHeight = o->image->Height();
        // Bitmaps are described as 32 bits a pixel in one plane, so a row 10 pixels wide is 40
        // bytes.
        b.bmWidthBytes = b.bmWidth * 4;
        b.bmPlanes = 1;
        b.bmBitsPixel = 32;
        if (!buffer) return sizeof b;
        std::memcpy(buffer, &b, std::min<size_t>(size, sizeof b));
        return std::min<int>(size, sizeof b);
    }
    default: return 0;
    }
}

HPEN CreatePen(int style, int width, COLORREF colour) { return static_cast<HPEN>(Insert(MakePen(style, width, colour))); }

HPEN CreatePenIndirect(const LOGPEN* pen) {
    return pen ? CreatePen(static_cast<int>(pen->lopnStyle), pen->lopnWidth.x, pen->lopnColor) : nullptr;
}

HBRUSH CreateSolidBrush(COLORREF colour) { return static_cast<HBRUSH>(Insert(MakeBrush(colour, false))); }

HBRUSH CreateBrushIndirect(const LOGBRUSH* brush) {
    if (!brush) return nullptr;
    // BS_NULL makes a hollow brush; every other style becomes a solid one in lbColor.
    return static_cast<HBRUSH>(Insert(MakeBrush(brush->lbColor, brush->lbStyle == BS_NULL)));
}

HFONT CreateFontIndirectA(const LOGFONTA* font) {
    if (!font) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return static_cast<HFONT>(Insert(MakeFont(*font)));
}

HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCSTR face) {
    LOGFONTA f{};
    f.lfHeight = height;
    f.lfWidth = width;
    f.lfEscapement = escapement;
    f.lfOrientation = orientation;
    f.lfWeight = weight;
    f.lfItalic = static_cast<BYTE>(italic);
    f.lfUnderline = static_cast<BYTE>(underline);
    f.lfStrikeOut = static_cast<BYTE>(strikeOut);
    f.lfCharSet = static_cast<BYTE>(charSet);
    f.lfOutPrecision = static_cast<BYTE>(outPrecision);
    f.lfClipPrecision = static_cast<BYTE>(clipPrecision);
    f.lfQuality = static_cast<BYTE>(quality);
    f.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
    if (face) std::strncpy(f.lfFaceName, face, LF_FACESIZE - 1);
    return CreateFontIndirectA(&f);
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
    // The product is taken in 64 bits, as 65536 x 65536 would overflow an int before the test. The
    // limit is 64 Mi pixels inclusive: 8192 x 8192 just passes.
    if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > 64LL * 1024 * 1024) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto o = std::make_shared<GdiObject>();
    o->type = OBJ_BITMAP;
    o->image = std::make_shared<ui::Image>(width, height);
    // A new device bitmap starts black, as on Windows.
    ui::FillRect(*o->image, ui::Clip{{ui::Rect{0, 0, width, height}}}, ui::Rect{0, 0, width, height}, 0);
    return static_cast<HBITMAP>(Insert(std::move(o)));
}

// Makes a black bitmap first and then copies the pixels in if they are given at 32 bits; otherwise
// the black bitmap is returned. A bad size fails in CreateCompatibleBitmap, which also sets the
// error.
HBITMAP CreateBitmap(int width, int height, UINT, UINT bitsPerPixel, const void* bits) {
    HBITMAP h = CreateCompatibleBitmap(nullptr, width, height);
    if (!h || !bits || bitsPerPixel != 32) return h;
    // The bare pointer holds here because the handle is new and no one else knows it yet.
    ui::Image* image = BitmapImage(h);
    const auto* p = static_cast<const uint32_t*>(bits);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Source pixels are 0x00RRGGBB while a COLORREF is 0x00BBGGRR, so red and blue change
            // places: 0x00FF8000 becomes RGB(255, 128, 0), or 0x000080FF.
            uint32_t v = p[static_cast<size_t>(y) * width + x];
            image->SetPixel(x, y, RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF));
        }
    return h;
}

namespace {
// A resource name is either a number packed into the pointer or text such as "#101", which gives
// 101. The packed form must be tested first, since reading it as a string would follow a false
// pointer. Other names give 0.
UINT ResourceId(LPCSTR name) {
    if (IS_INTRESOURCE(name)) return LOWORD(reinterpret_cast<ULONG_PTR>(name));
    if (name && name[0] == '#') return static_cast<UINT>(std::strtoul(name + 1, nullptr, 10));
    return 0;
}

// With alpha false the decoded alpha is not read and each pixel is set opaque.
std::shared_ptr<ui::Image> ImageOf(const platform::DecodedImage& d, bool alpha) {
    auto image = std::make_shared<ui::Image>(d.width, d.height, alpha);
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
            size_t i = static_cast<size_t>(y) * d.width + x;
            image->SetPixel(x, y, d.pixels[i], alpha ? d.alpha[i] : 255);
        }
    return image;
}
}  // namespace

HBITMAP LoadBitmapA(HINSTANCE, LPCSTR name) {
    const platform::BinaryResource* r = platform::FindBitmapResource(ResourceId(name));
    platform::DecodedImage d;
    if (!r || !platform::DecodeBmp(r->data, r->size, &d)) {
        SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
        return nullptr;
    }
    auto o = std::make_shared<GdiObject>();
    o->type = OBJ_BITMAP;
    o->image = ImageOf(d, false);
    return static_cast<HBITMAP>(Insert(std::move(o)));
}

HICON LoadIconA(HINSTANCE, LPCSTR name) {
    UINT id = ResourceId(name);
    auto icon = std::make_shared<IconObject>();
    icon->shared = true;
    const platform::BinaryResource* r = platform::FindIconResource(id);
    platform::DecodedImage big, small;
    // Asks for the 32 and the 16 pixel picture separately, so small icons need not be scaled down
    // from the big one. If no small one can be decoded, both share the big image, so small is
    // never null when big is set.
    if (r && platform::DecodeIco(r->data, r->size, 32, 32, &big)) {
        icon->big = ImageOf(big, true);
        icon->small = platform::DecodeIco(r->data, r->size, 16, 16, &small) ? ImageOf(small, true) : icon->big;
    } else if (id == 32512) {
        // The application icon: a plain framed square.
        icon->big = std::make_shared<ui::Image>(32, 32, true);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                // A frame two pixels thick: columns and rows 0, 1, 30 and 31 of the 32 are navy
                // and the rest white.
                bool edge = x < 2 || y < 2 || x > 29 || y > 29;
                icon->big->SetPixel(x, y, edge ? RGB(0, 0, 128) : RGB(255, 255, 255));
            }
        icon->small = icon->big;
    } else {
        SetLastError(1814);
        return nullptr;
    }
    // The lock is taken only now, when the icon is complete, so decoding doesn't hold up other
    // threads and no one can find a half-made icon.
    std::lock_guard<std::mutex> lock(g_objectLock);
    uintptr_t h = (g_nextObject += 4);
    g_icons[h] = icon;
    return reinterpret_cast<HICON>(h);
}

BOOL DestroyIcon(HICON icon) {
    std::lock_guard<std::mutex> lock(g_objectLock);
    auto it = g_icons.find(reinterpret_cast<uintptr_t>(icon));
    if (it == g_icons.end()) return FALSE;
    // Icons from LoadIconA are shared, so destroying one succeeds and changes nothing; its handle
    // stays usable.
    if (!it->second->shared) g_icons.erase(it);
    return TRUE;
}

HCURSOR LoadCursorA(HINSTANCE, LPCSTR) { return nullptr; }
HCURSOR SetCursor(HCURSOR) { return nullptr; }

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
    auto o = std::make_shared<GdiObject>();
    o->type = OBJ_REGION;
    // Corners may come in any order: (30, 40, 10, 20) gives the region (10, 20, 30, 40).
    o->region = Region(RECT{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)});
    return static_cast<HRGN>(Insert(std::move(o)));
}

HRGN CreateRectRgnIndirect(const RECT* r) { return r ? CreateRectRgn(r->left, r->top, r->right, r->bottom) : nullptr; }

// dst must already be a region; it is overwritten, not created. For RGN_COPY the second source is
// not looked at and may be null. On failure dst keeps its old contents.
int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode) {
    auto d = Object(dst), x = Object(a), y = Object(b);
    if (!d || !x || d->type != OBJ_REGION || x->type != OBJ_REGION) return ERROR;
    if (mode != RGN_COPY && (!y || y->type != OBJ_REGION)) return ERROR;
    // The result is built in a copy and stored at the end, so dst may be the same region as a or
    // b.
    Region out = x->region;
    switch (mode) {
    case RGN_AND: out.Intersect(y->region); break;
    case RGN_OR: out.Add(y->region); break;
    case RGN_DIFF: out.Subtract(y->region); break;
    // Everything in either region, less what is in both. Spans 0..10 and 5..15 unite to 0..15, and
    // taking out 5..10 leaves 0..5 and 10..15. The overlap must be taken before out is enlarged.
    case RGN_XOR: {
        Region both = x->region;
        both.Intersect(y->region);
        out.Add(y->region);
        out.Subtract(both);
        break;
    }
    case RGN_COPY: break;
    default: return ERROR;
    }
    d->region = out;
    return out.Complexity();
}

BOOL SetRectRgn(HRGN rgn, int left, int top, int right, int bottom) {
    auto o = Object(rgn);
    if (!o || o->type != OBJ_REGION) return FALSE;
    o->region = Region(RECT{left, top, right, bottom});
    return TRUE;
}

int GetRgnBox(HRGN rgn, LPRECT rect) {
    auto o = Object(rgn);
    if (!o || o->type != OBJ_REGION || !rect) return ERROR;
    *rect = o->region.Bounds();
    return o->region.Complexity();
}

BOOL PtInRegion(HRGN rgn, int x, int y) {
    auto o = Object(rgn);
    return o && o->type == OBJ_REGION && o->region.Contains(x, y);
}

int OffsetRgn(HRGN rgn, int dx, int dy) {
    auto o = Object(rgn);
    if (!o || o->type != OBJ_REGION) return ERROR;
    o->region.Offset(dx, dy);
    return o->region.Complexity();
}

// ---- contexts ----

HDC GetDC(HWND hwnd) {
    CheckGui("GetDC");
    Window* w = Lookup(hwnd);
    if (!w) return nullptr;
    return WindowDc(w, nullptr);
}

HDC GetWindowDC(HWND hwnd) {
    CheckGui("GetWindowDC");
    Window* w = Lookup(hwnd);
    if (!w) return nullptr;
    auto dc = std::make_unique<Dc>();
    dc->hwnd = hwnd;
    // Moves the origin to the window's outer corner, so the border can be drawn at coordinates
    // from 0 up.
    dc->nonClient = true;
    return NewDc(std::move(dc));
}

// Memory contexts are refused, as they end with DeleteDC. Erasing the context also drops its
// selections and saved states, which may free objects whose handles were deleted earlier.
int ReleaseDC(HWND, HDC hdc) {
    CheckGui("ReleaseDC");
    Dc* dc = DcOf(hdc);
    if (!dc || dc->memory) return 0;
    g_dcs.erase(reinterpret_cast<uintptr_t>(hdc));
    return 1;
}

HDC CreateCompatibleDC(HDC) {
    CheckGui("CreateCompatibleDC");
    auto dc = std::make_unique<Dc>();
    dc->memory = true;
    return NewDc(std::move(dc));
}

BOOL DeleteDC(HDC hdc) {
    CheckGui("DeleteDC");
    return g_dcs.erase(reinterpret_cast<uintptr_t>(hdc)) ? TRUE : FALSE;
}

HWND WindowFromDC(HDC hdc) {
    CheckGui("WindowFromDC");
    Dc* dc = DcOf(hdc);
    return dc ? dc->hwnd : nullptr;
}

// Returns the level just saved, counting from 1, which can be given to RestoreDC later.
int SaveDC(HDC hdc) {
    CheckGui("SaveDC");
    Dc* dc = DcOf(hdc);
    if (!dc) return 0;
    dc->saved.push_back(dc->s);
    return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC hdc, int saved) {
    CheckGui("RestoreDC");
    Dc* dc = DcOf(hdc);
    if (!dc || dc->saved.empty()) return FALSE;
    // Negative numbers count back from the newest: with 3 levels, -1 gives 3 + 1 - 1 = 3 and -3
    // gives 1. Going too far back, as with -5, wraps to a huge unsigned value, which the range
    // check on the next line turns away.
    size_t level = saved < 0 ? dc->saved.size() + 1 + saved : static_cast<size_t>(saved);
    if (level < 1 || level > dc->saved.size()) return FALSE;
    dc->s = dc->saved[level - 1];
    // The restored level and all later ones are dropped, so restoring level 1 of 3 leaves none.
    // The state is copied out first because this destroys it.
    dc->saved.resize(level - 1);
    return TRUE;
}

int GetDeviceCaps(HDC, int index) {
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case BITSPIXEL: return 32;
    case HORZRES: return ui::ScreenSize().cx;
    case VERTRES: return ui::ScreenSize().cy;
    case TECHNOLOGY: return DT_RASDISPLAY;
    default: return 0;
    }
}

// The context takes its own reference to the object and returns the handle it held before, which
// callers select again when done. A wrong handle leaves the context unchanged.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
    CheckGui("SelectObject");
    Dc* dc = DcOf(hdc);
    auto o = Object(object);
    if (!dc || !o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HGDIOBJ old = nullptr;
    switch (o->type) {
    case OBJ_PEN: old = dc->s.penH, dc->s.penH = object, dc->s.pen = o; break;
    case OBJ_BRUSH: old = dc->s.brushH, dc->s.brushH = object, dc->s.brush = o; break;
    case OBJ_FONT: old = dc->s.fontH, dc->s.fontH = object, dc->s.font = o; break;
    case OBJ_BITMAP:
        // A window context draws on its top level's surface, so a bitmap can't be selected into
        // it.
        if (!dc->memory) return nullptr;
        old = dc->s.bitmapH, dc->s.bitmapH = object, dc->s.bitmap = o;
        break;
    case OBJ_REGION:
        // A region is copied into the clip and not held, so it may be changed or deleted right
        // away. The return value is then the region's complexity and not a handle, as on Windows.
        SelectClipRgn(hdc, static_cast<HRGN>(object));
        return reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(o->region.Complexity()));
    default: return nullptr;
    }
    return old;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
    CheckGui("GetCurrentObject");
    Dc* dc = DcOf(hdc);
    if (!dc) return nullptr;
    switch (type) {
    case OBJ_PEN: return dc->s.penH;
    case OBJ_BRUSH: return dc->s.brushH;
    case OBJ_FONT: return dc->s.fontH;
    case OBJ_BITMAP: return dc->s.bitmapH;
    default: return nullptr;
    }
}

// Generates a setter that returns the old value and a getter, both for one DcState field, so
// SaveDC and RestoreDC cover them all. invalid is returned when the handle names no context.
#define DC_ATTRIBUTE(Name, field, Type, invalid)   \
    Type Set##Name(HDC hdc, Type value) {          \
        CheckGui("Set" #Name);                     \
        Dc* dc = DcOf(hdc);                        \
        if (!dc) return invalid;                   \
        Type old = static_cast<Type>(dc->s.field); \
        dc->s.field = value;                       \
        return old;                                \
    }                                              \
    Type Get##Name(HDC hdc) {                      \
        CheckGui("Get" #Name);                     \
        Dc* dc = DcOf(hdc);                        \
        return dc ? static_cast<Type>(dc->s.field) : invalid; \
    }
// Each failure value is one that can't be mistaken for a setting. For the alignment that rules out
// 0, which means TA_LEFT | TA_TOP, so all bits set is used.
DC_ATTRIBUTE(TextColor, text, COLORREF, CLR_INVALID)
DC_ATTRIBUTE(BkColor, bk, COLORREF, CLR_INVALID)
DC_ATTRIBUTE(BkMode, bkMode, int, 0)
DC_ATTRIBUTE(TextAlign, align, UINT, 0xFFFFFFFFu)
DC_ATTRIBUTE(StretchBltMode, stretch, int, 0)
#undef DC_ATTRIBUTE

BOOL SetWindowOrgEx(HDC hdc, int x, int y, LPPOINT old) {
    CheckGui("SetWindowOrgEx");
    Dc* dc = DcOf(hdc);
    if (!dc) return FALSE;
    if (old) *old = dc->s.windowOrg;
    dc->s.windowOrg = POINT{x, y};
    return TRUE;
}

BOOL GetWindowOrgEx(HDC hdc, LPPOINT point) {
    CheckGui("GetWindowOrgEx");
    Dc* dc = DcOf(hdc);
    if (!dc || !point) return FALSE;
    *point = dc->s.windowOrg;
    return TRUE;
}

BOOL SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT old) {
    CheckGui("SetViewportOrgEx");
    Dc* dc = DcOf(hdc);
    if (!dc) return FALSE;
    if (old) *old = dc->s.viewportOrg;
    dc->s.viewportOrg = POINT{x, y};
    return TRUE;
}

BOOL GetViewportOrgEx(HDC hdc, LPPOINT point) {
    CheckGui("GetViewportOrgEx");
    Dc* dc = DcOf(hdc);
    if (!dc || !point) return FALSE;
    *point = dc->s.viewportOrg;
    return TRUE;
}

BOOL OffsetViewportOrgEx(HDC hdc, int dx, int dy, LPPOINT old) {
    CheckGui("OffsetViewportOrgEx");
    Dc* dc = DcOf(hdc);
    if (!dc) return FALSE;
    if (old) *old = dc->s.viewportOrg;
    dc->s.viewportOrg.x += dx;
    dc->s.viewportOrg.y += dy;
    return TRUE;
}

// ---- clipping: regions in device coordinates ----

int ExtSelectClipRgn(HDC hdc, HRGN rgn, int mode) {
    CheckGui("ExtSelectClipRgn");
    Dc* dc = DcOf(hdc);
    if (!dc) return ERROR;
    // No region with RGN_COPY removes the clip, and drawing is again limited only by the target
    // itself. Other modes have nothing to combine and fail.
    if (!rgn) {
        if (mode != RGN_COPY) return ERROR;
        dc->s.hasClip = false;
        dc->s.clip.Clear();
        return SIMPLEREGION;
    }
    Region r = RegionOf(rgn);
    // With no clip yet, RGN_AND simply takes the region, since everything was allowed before.
    // RGN_DIFF has nothing finite to subtract from and fails before anything is changed.
    if (!dc->s.hasClip || mode == RGN_COPY) {
        if (mode == RGN_DIFF && !dc->s.hasClip) return ERROR;
        dc->s.clip = r;
    } else if (mode == RGN_AND) {
        dc->s.clip.Intersect(r);
    } else if (mode == RGN_OR) {
        dc->s.clip.Add(r);
    } else if (mode == RGN_DIFF) {
        dc->s.clip.Subtract(r);
    } else if (mode == RGN_XOR) {
        Region both = dc->s.clip;
        both.Intersect(r);
        dc->s.clip.Add(r);
        dc->s.clip.Subtract(both);
    }
    dc->s.hasClip = true;
    return dc->s.clip.Complexity();
}

int SelectClipRgn(HDC hdc, HRGN rgn) { return ExtSelectClipRgn(hdc, rgn, RGN_COPY); }

namespace {
// The whole drawable area of a context, in device coordinates.
Region DeviceArea(Dc* dc) {
    Target t;
    if (!Resolve(dc, &t)) return Region();
    Region r;
    if (dc->memory) {
        r = Region(RECT{0, 0, t.image->Width(), t.image->Height()});
    } else {
        Window* w = Lookup(dc->hwnd);
        r = Region(dc->nonClient ? RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top}
                                 : ClientRect(w));
        if (dc->hasPaintClip) r.Intersect(dc->paintClip);
    }
    return r;
}
}  // namespace

int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
    CheckGui("IntersectClipRect");
    Dc* dc = DcOf(hdc);
    if (!dc) return ERROR;
    POINT a = Device(dc, left, top), b = Device(dc, right, bottom);
    // The first clip starts from the whole area and is then cut down.
    if (!dc->s.hasClip) {
        dc->s.clip = DeviceArea(dc);
        dc->s.hasClip = true;
    }
    dc->s.clip.Intersect(RECT{a.x, a.y, b.x, b.y});
    return dc->s.clip.Complexity();
}

int ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom) {
    CheckGui("ExcludeClipRect");
    Dc* dc = DcOf(hdc);
    if (!dc) return ERROR;
    POINT a = Device(dc, left, top), b = Device(dc, right, bottom);
    // Subtracting needs something to subtract from. In a client area of 200 x 100 with no clip,
    // excluding (0, 0, 50, 100) leaves 50..200; from then on the context has a clip that doesn't
    // grow with the window.
    if (!dc->s.hasClip) {
        dc->s.clip = DeviceArea(dc);
        dc->s.hasClip = true;
    }
    dc->s.clip.Subtract(RECT{a.x, a.y, b.x, b.y});
    return dc->s.clip.Complexity();
}

int GetClipBox(HDC hdc, LPRECT rect) {
    CheckGui("GetClipBox");
    Dc* dc = DcOf(hdc);
    if (!dc || !rect) return ERROR;
    Region r = DeviceArea(dc);
    if (dc->s.hasClip) r.Intersect(dc->s.clip);
    // The origins are undone by the opposite shift: with a window origin of 10 and a viewport
    // origin of 5, device 25 goes back to 25 + 10 - 5 = 30.
    RECT b = r.Bounds();
    // Back to logical coordinates.
    int dx = dc->s.windowOrg.x - dc->s.viewportOrg.x, dy = dc->s.windowOrg.y - dc->s.viewportOrg.y;
    *rect = RECT{b.left + dx, b.top + dy, b.right + dx, b.bottom + dy};
    return r.Complexity();
}

// Three answers: 1 with the clip copied into rgn, 0 for no clip with rgn left as it was, and -1
// for a bad handle. rgn must exist beforehand.
int GetClipRgn(HDC hdc, HRGN rgn) {
    CheckGui("GetClipRgn");
    Dc* dc = DcOf(hdc);
    auto o = Object(rgn);
    if (!dc || !o || o->type != OBJ_REGION) return -1;
    if (!dc->s.hasClip) return 0;
    o->region = dc->s.clip;
    return 1;
}

// ---- drawing ----

#define TARGET_OR(fail)                  \
    CheckGui(__func__);                  \
    Dc* dc = DcOf(hdc);                  \
    Target t;                            \
    if (!dc || !Resolve(dc, &t)) return fail;

// Shows the pattern of the drawing calls: TARGET_OR declares dc and t or returns the failure
// value, coordinates are mapped to the image, the image is changed within the clip, and Show
// presents the area.
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
    TARGET_OR(0)
    auto b = BrushFromHandle(brush);
    if (!rect || !b) return 0;
    // A hollow brush is valid and has nothing to paint, so this counts as success, unlike an
    // unknown brush.
    if (b->hollow) return 1;
    ui::Rect q = ImageRect(dc, t, rect->left, rect->top, rect->right, rect->bottom);
    ui::FillRect(*t.image, ClipOf(t.clip), q, b->colour);
    Show(t, q);
    return 1;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush) {
    TARGET_OR(0)
    auto b = BrushFromHandle(brush);
    if (!rect || !b) return 0;
    if (b->hollow) return 1;
    ui::Rect q = ImageRect(dc, t, rect->left, rect->top, rect->right, rect->bottom);
    // An empty rectangle must stop here, because right - 1 and bottom - 1 would then fall outside
    // it and leave stray lines.
    if (q.Empty()) return 1;
    ui::Clip c = ClipOf(t.clip);
    ui::FillRect(*t.image, c, ui::Rect{q.left, q.top, q.right, q.top + 1}, b->colour);
    ui::FillRect(*t.image, c, ui::Rect{q.left, q.bottom - 1, q.right, q.bottom}, b->colour);
    ui::FillRect(*t.image, c, ui::Rect{q.left, q.top, q.left + 1, q.bottom}, b->colour);
    ui::FillRect(*t.image, c, ui::Rect{q.right - 1, q.top, q.right, q.bottom}, b->colour);
    Show(t, q);
    return 1;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
    TARGET_OR(FALSE)
    ui::Rect q = ImageRect(dc, t, std::min(left, right), std::min(top, bottom), std::max(left, right),
                           std::max(top, bottom));
    ui::Pen pen = PenOf(dc);
    ui::DrawRectangle(*t.image, ClipOf(t.clip), q, pen, BrushOf(dc->s.brush));
    // The outline may reach beyond the rectangle, so the presented area grows by the full pen
    // width on each side: a pen of 3 around 10..20 presents 7..23. Presenting too much is
    // harmless, too little would leave parts of the outline unseen.
    int grow = pen.null ? 0 : pen.width;
    Show(t, ui::Rect{q.left - grow, q.top - grow, q.right + grow, q.bottom + grow});
    return TRUE;
}

BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int width, int height) {
    TARGET_OR(FALSE)
    ui::Rect q = ImageRect(dc, t, left, top, right, bottom);
    ui::Pen pen = PenOf(dc);
    ui::DrawRoundRect(*t.image, ClipOf(t.clip), q, width, height, pen, BrushOf(dc->s.brush));
    int grow = pen.null ? 0 : pen.width;
    Show(t, ui::Rect{q.left - grow, q.top - grow, q.right + grow, q.bottom + grow});
    return TRUE;
}

BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom) {
    TARGET_OR(FALSE)
    ui::Rect q = ImageRect(dc, t, left, top, right, bottom);
    ui::Pen pen = PenOf(dc);
    ui::DrawEllipse(*t.image, ClipOf(t.clip), q, pen, BrushOf(dc->s.brush));
    int grow = pen.null ? 0 : pen.width;
    Show(t, ui::Rect{q.left - grow, q.top - grow, q.right + grow, q.bottom + grow});
    return TRUE;
}

BOOL MoveToEx(HDC hdc, int x, int y, LPPOINT old) {
    CheckGui("MoveToEx");
    Dc* dc = DcOf(hdc);
    if (!dc) return FALSE;
    if (old) *old = dc->s.current;
    dc->s.current = POINT{x, y};
    return TRUE;
}

// Draws from the current position and moves it to the end point, so calls can be chained. If the
// target can't be resolved the position stays where it was.
BOOL LineTo(HDC hdc, int x, int y) {
    TARGET_OR(FALSE)
    POINT a = ImagePoint(dc, t, dc->s.current.x, dc->s.current.y), b = ImagePoint(dc, t, x, y);
    ui::Pen pen = PenOf(dc);
    ui::DrawLine(*t.image, ClipOf(t.clip), a.x, a.y, b.x, b.y, pen);
    dc->s.current = POINT{x, y};
    int grow = pen.width + 1;
    // The line may run in any direction, so the corners are sorted before the area is widened.
    Show(t, ui::Rect{std::min(a.x, b.x) - grow, std::min(a.y, b.y) - grow, std::max(a.x, b.x) + grow,
                     std::max(a.y, b.y) + grow});
    return TRUE;
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour) {
    TARGET_OR(CLR_INVALID)
    POINT p = ImagePoint(dc, t, x, y);
    // This writes to the image directly and not through a ui call that takes a clip, so the clip
    // has to be tested here. Without it a pixel could land on another window or outside the image.
    if (!t.clip.Contains(p.x, p.y)) return CLR_INVALID;
    t.image->SetPixel(p.x, p.y, colour & 0xFFFFFF);
    Show(t, ui::Rect{p.x, p.y, p.x + 1, p.y + 1});
    return colour & 0xFFFFFF;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
    TARGET_OR(CLR_INVALID)
    POINT p = ImagePoint(dc, t, x, y);
    if (!t.clip.Contains(p.x, p.y)) return CLR_INVALID;
    return t.image->Pixel(p.x, p.y);
}

// Draws up to two rings, the inner one a pixel further in. Light falls from the top left, so a
// raised edge is bright there and dark at the bottom right, and a sunken one the reverse.
BOOL DrawEdge(HDC hdc, LPRECT rect, UINT edge, UINT flags) {
    TARGET_OR(FALSE)
    if (!rect) return FALSE;
    RECT r = *rect;
    UINT outer = edge & (BDR_RAISEDOUTER | BDR_SUNKENOUTER), inner = edge & (BDR_RAISEDINNER | BDR_SUNKENINNER);
    if (outer == BDR_SUNKENOUTER) Edge(dc, t, r, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT), flags);
    if (outer == BDR_RAISEDOUTER) Edge(dc, t, r, GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_3DDKSHADOW), flags);
    // Works on a copy, so the caller's rectangle is unchanged. The step inward depends on the
    // outer bits and not on the sides drawn: (0, 0, 100, 20) gives an inner ring at (1, 1, 99, 19)
    // whatever the flags.
    if (outer) InflateRect(&r, -1, -1);
    if (inner == BDR_SUNKENINNER) Edge(dc, t, r, GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT), flags);
    if (inner == BDR_RAISEDINNER) Edge(dc, t, r, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW), flags);
    Show(t, ImageRect(dc, t, rect->left, rect->top, rect->right, rect->bottom));
    return TRUE;
}

BOOL DrawIconEx(HDC hdc, int x, int y, HICON icon, int width, int height, UINT, HBRUSH, UINT) {
    TARGET_OR(FALSE)
    std::shared_ptr<IconObject> o;
    {
        // The lock is held only to take a reference. That keeps the images alive while they are
        // drawn, even if the icon is destroyed on another thread.
        std::lock_guard<std::mutex> lock(g_objectLock);
        auto it = g_icons.find(reinterpret_cast<uintptr_t>(icon));
        if (it != g_icons.end()) o = it->second;
    }
    if (!o || !o->big) return FALSE;
    // A size of 0 means the standard icon size, 32. Up to 16 pixels wide the small picture is
    // used, so a request for 16 isn't shrunk from 32.
    int w = width ? width : GetSystemMetrics(SM_CXICON), h = height ? height : GetSystemMetrics(SM_CYICON);
    const ui::Image& image = (w <= 16 && o->small) ? *o->small : *o->big;
    POINT p = ImagePoint(dc, t, x, y);
    ui::Composite(*t.image, ClipOf(t.clip), p.x, p.y, w, h, image);
    Show(t, ui::Rect{p.x, p.y, p.x + w, p.y + h});
    return TRUE;
}

BOOL DrawIcon(HDC hdc, int x, int y, HICON icon) { return DrawIconEx(hdc, x, y, icon, 0, 0, 0, nullptr, DI_NORMAL); }

BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop) {
    TARGET_OR(FALSE)
    ui::Rect q = ImageRect(dc, t, x, y, x + width, y + height);
    COLORREF c;
    // The operation settles the one colour to fill with. PATCOPY with a hollow or missing brush
    // paints nothing and succeeds; an operation not listed here fails.
    if (rop == BLACKNESS)
        c = 0;
    else if (rop == WHITENESS)
        c = RGB(255, 255, 255);
    else if (rop == PATCOPY && dc->s.brush && !dc->s.brush->hollow)
        c = dc->s.brush->colour;
    else
        return rop == PATCOPY;
    ui::FillRect(*t.image, ClipOf(t.clip), q, c);
    Show(t, q);
    return TRUE;
}

BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, DWORD rop) {
    // TARGET_OR expects a variable named hdc.
    HDC hdc = dst;
    TARGET_OR(FALSE)
    if (rop != SRCCOPY) return PatBlt(dst, x, y, width, height, rop);
    Dc* sdc = DcOf(src);
    Target st;
    if (!sdc || !Resolve(sdc, &st)) return FALSE;
    // Each point is mapped with its own context's origins, so source and destination may be
    // scrolled differently or be of different kinds.
    POINT d = ImagePoint(dc, t, x, y), s = ImagePoint(sdc, st, sx, sy);
    ui::Blit(*t.image, ClipOf(t.clip), d.x, d.y, width, height, *st.image, s.x, s.y);
    Show(t, ui::Rect{d.x, d.y, d.x + width, d.y + height});
    return TRUE;
}

BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, int sw, int sh, DWORD rop) {
    HDC hdc = dst;
    TARGET_OR(FALSE)
    if (rop != SRCCOPY) return PatBlt(dst, x, y, width, height, rop);
    Dc* sdc = DcOf(src);
    Target st;
    if (!sdc || !Resolve(sdc, &st)) return FALSE;
    POINT d = ImagePoint(dc, t, x, y), s = ImagePoint(sdc, st, sx, sy);
    ui::Rect dr{d.x, d.y, d.x + width, d.y + height};
    ui::Stretch(*t.image, ClipOf(t.clip), dr, *st.image, ui::Rect{s.x, s.y, s.x + sw, s.y + sh});
    // A negative width or height turns dr round: from 50 with width -20 it runs 50..30. Show needs
    // sorted corners, here 30..50.
    Show(t, ui::Rect{std::min(dr.left, dr.right), std::min(dr.top, dr.bottom), std::max(dr.left, dr.right),
                     std::max(dr.top, dr.bottom)});
    return TRUE;
}

// ---- text ----

BOOL ExtTextOutA(HDC hdc, int x, int y, UINT options, const RECT* rect, LPCSTR text, UINT length, const INT*) {
    TARGET_OR(FALSE)
    Region clip = t.clip;
    if (rect) {
        ui::Rect q = ImageRect(dc, t, rect->left, rect->top, rect->right, rect->bottom);
        // The fill happens before the check for text, so a call with no text can be used just to
        // paint a rectangle in the background colour.
        if (options & ETO_OPAQUE) {
            ui::FillRect(*t.image, ClipOf(t.clip), q, dc->s.bk & 0xFFFFFF);
            Show(t, q);
        }
        if (options & ETO_CLIPPED) clip.Intersect(RECT{q.left, q.top, q.right, q.bottom});
    }
    if (!text || !length) return TRUE;
    std::string s(text, length);
    ui::FontSpec font = FontSpecOf(dc->s.font ? dc->s.font->font : DialogFont());
    ui::Size ext = ui::TextExtent(font, s);
    // These constants share bits: TA_RIGHT is 2 and TA_CENTER is 6, TA_BOTTOM is 8 and TA_BASELINE
    // is 24. So both groups are masked out and compared as whole values; testing single bits would
    // take centred text for right-aligned.
    UINT h = dc->s.align & (TA_CENTER | TA_RIGHT), v = dc->s.align & (TA_BOTTOM | TA_BASELINE);
    if (h == TA_CENTER) x -= ext.cx / 2;
    else if (h == TA_RIGHT) x -= ext.cx;
    if (v == TA_BOTTOM) y -= ext.cy;
    else if (v == TA_BASELINE) y -= ui::MetricsOf(font).ascent;
    // The rectangle has had its background already. In OPAQUE mode TextAt would paint a second box
    // behind the text, which could reach past the rectangle, so the mode is switched for this one
    // call and then put back.
    int saved = dc->s.bkMode;
    if (options & ETO_OPAQUE) dc->s.bkMode = TRANSPARENT;
    TextAt(dc, t, clip, x, y, s);
    dc->s.bkMode = saved;
    return TRUE;
}

BOOL TextOutA(HDC hdc, int x, int y, LPCSTR text, int length) {
    if (!text) return FALSE;
    return ExtTextOutA(hdc, x, y, 0, nullptr, text, length < 0 ? static_cast<UINT>(std::strlen(text)) : length, nullptr);
}

// The text is cleaned, split into lines, measured, and then drawn line by line or, with
// DT_CALCRECT, only measured into rect. Returns the height of all lines together, or 0 on failure.
// Even measuring needs a target that resolves.
int DrawTextA(HDC hdc, LPCSTR text, int length, LPRECT rect, UINT format) {
    TARGET_OR(0)
    if (!text || !rect) return 0;
    std::string s = length < 0 ? std::string(text) : std::string(text, length);
    if (!(format & DT_NOPREFIX)) s = StripPrefix(s);
    if (format & DT_EXPANDTABS) {
        std::string e;
        for (char c : s) e += c == '\t' ? std::string(8, ' ') : std::string(1, c);
        s = e;
    }
    ui::FontSpec font = FontSpecOf(dc->s.font ? dc->s.font->font : DialogFont());
    int width = rect->right - rect->left;
    std::vector<std::string> lines;
    if (format & DT_SINGLELINE) {
        // A single line has no breaks, so each CR or LF becomes a blank; DT_WORDBREAK has no
        // effect in this case.
        for (char& c : s)
            if (c == '\r' || c == '\n') c = ' ';
        lines.push_back(s);
    } else {
        size_t start = 0;
        // Splits at LF and drops a CR before it, so "a\r\nb" and "a\nb" both give two lines.
        // Wrapping is applied to each of these lines separately.
        while (true) {
            size_t nl = s.find('\n', start);
            std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (format & DT_WORDBREAK) {
                for (auto& l : WrapLine(font, line, width)) lines.push_back(l);
            } else {
                lines.push_back(line);
            }
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    // Measured once from a tall and a low letter, so all lines are equally high, empty ones
    // included.
    int lineHeight = ui::TextExtent(font, "Xg").cy;
    int total = lineHeight * static_cast<int>(lines.size());
    // Leaves top and left alone and sets right and bottom to fit the text. When wrapping, the
    // width passed in has already decided the line breaks.
    if (format & DT_CALCRECT) {
        int widest = 0;
        for (auto& l : lines) widest = std::max(widest, ui::TextExtent(font, l).cx);
        rect->right = rect->left + widest;
        rect->bottom = rect->top + total;
        return total;
    }
    int y = rect->top;
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) y = rect->top + (rect->bottom - rect->top - lineHeight) / 2;
        else if (format & DT_BOTTOM) y = rect->bottom - lineHeight;
    }
    Region clip = t.clip;
    // Text is cut to the rectangle unless DT_NOCLIP is given. This matters for a centred line that
    // is too wide: its x falls left of the rectangle, and it is cut at both ends.
    if (!(format & DT_NOCLIP)) {
        ui::Rect q = ImageRect(dc, t, rect->left, rect->top, rect->right, rect->bottom);
        clip.Intersect(RECT{q.left, q.top, q.right, q.bottom});
    }
    for (const std::string& line : lines) {
        int w = ui::TextExtent(font, line).cx;
        int x = rect->left;
        if (format & DT_CENTER) x = rect->left + (width - w) / 2;
        else if (format & DT_RIGHT) x = rect->right - w;
        TextAt(dc, t, clip, x, y, line);
        y += lineHeight;
    }
    return total;
}

// Uses the context's font but no target, so text can be measured even when the window has nothing
// to draw on.
BOOL GetTextExtentPoint32A(HDC hdc, LPCSTR text, int length, LPSIZE size) {
    CheckGui("GetTextExtentPoint32");
    Dc* dc = DcOf(hdc);
    if (!dc || !size || !text) return FALSE;
    ui::FontSpec font = FontSpecOf(dc->s.font ? dc->s.font->font : DialogFont());
    ui::Size s = ui::TextExtent(font, std::string(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length)));
    // An empty text still reports the height of a line, which callers use for spacing.
    if (length == 0) s.cy = ui::TextExtent(font, "X").cy;
    size->cx = s.cx;
    size->cy = s.cy;
    return TRUE;
}

BOOL GetTextMetricsA(HDC hdc, LPTEXTMETRIC tm) {
    CheckGui("GetTextMetrics");
    Dc* dc = DcOf(hdc);
    if (!dc || !tm) return FALSE;
    LOGFONTA lf = dc->s.font ? dc->s.font->font : DialogFont();
    ui::FontMetrics m = ui::MetricsOf(FontSpecOf(lf));
    *tm = TEXTMETRICA{};
    tm->tmHeight = m.height;
    tm->tmAscent = m.ascent;
    tm->tmDescent = m.height - m.ascent;
    // The part of the line height beyond the size asked for, never below 0: a font 14 high for
    // lfHeight -11 gives 3. The default of 11 is the same as in FontSpecOf.
    tm->tmInternalLeading = std::max(0, m.height - std::abs(lf.lfHeight ? lf.lfHeight : 11));
    tm->tmAveCharWidth = m.averageWidth;
    tm->tmMaxCharWidth = m.maxWidth;
    tm->tmWeight = lf.lfWeight ? lf.lfWeight : FW_NORMAL;
    tm->tmItalic = lf.lfItalic;
    tm->tmUnderlined = lf.lfUnderline;
    tm->tmStruckOut = lf.lfStrikeOut;
    tm->tmCharSet = lf.lfCharSet;
    tm->tmDigitizedAspectX = tm->tmDigitizedAspectY = 96;
    tm->tmFirstChar = 0x20;
    tm->tmLastChar = 0xFF;
    tm->tmDefaultChar = '?';
    tm->tmBreakChar = ' ';
    return TRUE;
}

// ---- system colours and metrics ----

DWORD GetSysColor(int index) { return index >= 0 && index < 25 ? kSysColours[index] : 0; }

// Returns the same stock brushes that BrushFromHandle finds for index plus one. They belong to the
// system, and DeleteObject leaves them alone.
HBRUSH GetSysColorBrush(int index) { return index >= 0 && index < 25 ? TheStock().sysBrushes[index] : nullptr; }

// Fixed sizes apart from the screen's, which is also reported as the full-screen client area.
// DrawIconEx takes its default size from here. An index not listed gives 0.
int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN:
    case SM_CXFULLSCREEN: return ui::ScreenSize().cx;
    case SM_CYSCREEN:
    case SM_CYFULLSCREEN: return ui::ScreenSize().cy;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 17;
    case SM_CYCAPTION: return 23;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CYMENU: return 20;
    case SM_CXFRAME:
    case SM_CYFRAME: return 4;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    default: return 0;
    }
}

int LoadStringA(HINSTANCE, UINT id, LPSTR buffer, int size) {
    const char* s = platform::FindString(id);
    if (!buffer || size <= 0) return 0;
    // Set before the lookup result is tested, so the caller has a valid empty string even when the
    // id isn't found.
    buffer[0] = 0;
    if (!s) {
        SetLastError(1814);
        return 0;
    }
    // Leaves room for the terminator: with a size of 5, "Welcome" becomes "Welc" and 4 is
    // returned.
    int n = std::min<int>(size - 1, static_cast<int>(std::strlen(s)));
    std::memcpy(buffer, s, n);
    buffer[n] = 0;
    return n;
}

// ---- image lists ----

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int, int) {
    if (cx <= 0 || cy <= 0) return nullptr;
    auto list = std::make_shared<ImageListObject>();
    list->cx = cx;
    list->cy = cy;
    list->flags = flags;
    std::lock_guard<std::mutex> lock(g_objectLock);
    uintptr_t h = (g_nextObject += 4);
    g_imageLists[h] = list;
    return reinterpret_cast<HIMAGELIST>(h);
}

// Removes the handle. A call that already has the list from ListOf can finish, as it holds its own
// reference.
BOOL ImageList_Destroy(HIMAGELIST list) {
    std::lock_guard<std::mutex> lock(g_objectLock);
    return g_imageLists.erase(reinterpret_cast<uintptr_t>(list)) ? TRUE : FALSE;
}

namespace {
// The lock is released on return: the reference keeps the list alive but doesn't guard its images,
// so callers take the lock again to touch them.
std::shared_ptr<ImageListObject> ListOf(HIMAGELIST list) {
    std::lock_guard<std::mutex> lock(g_objectLock);
    auto it = g_imageLists.find(reinterpret_cast<uintptr_t>(list));
    return it == g_imageLists.end() ? nullptr : it->second;
}

// Cuts a bitmap into images of the list's size; transparent(x, y) says where a pixel
// stays clear.
template <class F>
int AddImages(HIMAGELIST list, HBITMAP bitmap, F transparent) {
    auto l = ListOf(list);
    ui::Image* image = BitmapImage(bitmap);
    if (!l || !image) return -1;
    int first = static_cast<int>(l->images.size());
    // Whole cells only: a strip 50 wide in a list 16 wide gives 3 images and the last 2 columns
    // are ignored. A bitmap narrower than one cell still gives one image.
    int count = std::max(1, image->Width() / l->cx);
    for (int k = 0; k < count; ++k) {
        auto entry = std::make_shared<ui::Image>(l->cx, l->cy, true);
        for (int y = 0; y < l->cy && y < image->Height(); ++y)
            for (int x = 0; x < l->cx && k * l->cx + x < image->Width(); ++x) {
                int sx = k * l->cx + x;
                // The test gets coordinates in the whole strip and not in the cell, so a mask
                // bitmap can be read at the same place. A clear pixel keeps its colour and gets
                // alpha 0.
                bool clear = (l->flags & ILC_MASK) && transparent(sx, y, image->Pixel(sx, y));
                entry->SetPixel(x, y, image->Pixel(sx, y), clear ? 0 : 255);
            }
        // Held only to append the finished image, so the pixel copying doesn't block other
        // threads.
        std::lock_guard<std::mutex> lock(g_objectLock);
        l->images.push_back(entry);
    }
    return first;
}
}  // namespace

int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask) {
    return AddImages(list, image, [mask](int, int, COLORREF c) { return (c & 0xFFFFFF) == (mask & 0xFFFFFF); });
}

// A mask pixel that isn't black makes the image clear at that place. With no mask bitmap all
// pixels stay opaque.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask) {
    ui::Image* m = BitmapImage(mask);
    return AddImages(list, image, [m](int x, int y, COLORREF) { return m && (m->Pixel(x, y) & 0xFFFFFF) != 0; });
}

int ImageList_GetImageCount(HIMAGELIST list) {
    auto l = ListOf(list);
    // Taken only after ListOf has returned, because ListOf locks the same mutex and a second lock
    // by this thread would hang.
    std::lock_guard<std::mutex> lock(g_objectLock);
    return l ? static_cast<int>(l->images.size()) : 0;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
    auto l = ListOf(list);
    if (!l) return FALSE;
    if (cx) *cx = l->cx;
    if (cy) *cy = l->cy;
    return TRUE;
}

BOOL ImageList_Remove(HIMAGELIST list, int index) {
    auto l = ListOf(list);
    if (!l) return FALSE;
    std::lock_guard<std::mutex> lock(g_objectLock);
    // -1 empties the list, so it must be handled before the range check rejects it. Removing a
    // single image moves all later ones down by one, and indexes the caller has kept shift with
    // them.
    if (index == -1) {
        l->images.clear();
        return TRUE;
    }
    if (index < 0 || index >= static_cast<int>(l->images.size())) return FALSE;
    l->images.erase(l->images.begin() + index);
    return TRUE;
}

BOOL ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT) {
    TARGET_OR(FALSE)
    auto l = ListOf(list);
    if (!l) return FALSE;
    std::shared_ptr<ui::Image> image;
    {
        std::lock_guard<std::mutex> lock(g_objectLock);
        if (index < 0 || index >= static_cast<int>(l->images.size())) return FALSE;
        // Copies the reference under the lock, so the image survives the drawing even if it is
        // removed from the list meanwhile.
        image = l->images[index];
    }
    POINT p = ImagePoint(dc, t, x, y);
    ui::Composite(*t.image, ClipOf(t.clip), p.x, p.y, l->cx, l->cy, *image);
    Show(t, ui::Rect{p.x, p.y, p.x + l->cx, p.y + l->cy});
    return TRUE;
}
