// Pixels and text of the engine: cairo image surfaces drawn without anti-aliasing (GDI
// draws shapes on whole pixels), text laid out by Pango at 96 dpi and anti-aliased.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/windows/UiEngine.h"

namespace platform::ui {
namespace {

// Image keeps its surface as an untyped pointer; this cast gives it back its cairo type.
cairo_surface_t* S(void* p) { return static_cast<cairo_surface_t*>(p); }

// Red sits in the low byte, as in a GDI COLORREF: 0x0080FF gives red 1.0, green 128/255 and blue
// 0. Bits above the low 24 are ignored.
double R(Colour c) { return (c & 0xFF) / 255.0; }
double G(Colour c) { return ((c >> 8) & 0xFF) / 255.0; }
double B(Colour c) { return ((c >> 16) & 0xFF) / 255.0; }

void SetColour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, R(c), G(c), B(c)); }

// A cairo context on the image, clipped, without anti-aliasing; null when the clip is
// empty.
cairo_t* Begin(Image& image, const Clip& clip) {
    // Callers must test for null and return before drawing; End is for a context that was really
    // made.
    if (clip.rects.empty()) return nullptr;
    cairo_t* cr = cairo_create(S(image.Native()));
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // All the rectangles go into one path, so that the clip is their union. Clipping to them one
    // after another would leave just their intersection. If each of them is empty the path is
    // empty too, and nothing gets drawn.
    for (const Rect& r : clip.rects)
        if (!r.Empty()) cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
    cairo_clip(cr);
    return cr;
}

// Drops the context with its clip and settings; the surface stays, as the Image holds its own
// reference.
void End(cairo_t* cr) {
    cairo_destroy(cr);
}

// The shared Pango context: fixed resolution and font options, so that measuring and
// drawing give the same widths wherever they happen.
PangoContext* TextContext() {
    // Built on the first call and then kept for the life of the process. Hinting is off for glyphs
    // and for metrics, so advances are not rounded to whole pixels.
    static PangoContext* context = [] {
        PangoFontMap* map = pango_cairo_font_map_new();
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 96.0);
        PangoContext* ctx = pango_font_map_create_context(map);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(ctx, options);
        cairo_font_options_destroy(options);
        return ctx;
    }();
    return context;
}

// The caller frees the description with pango_font_description_free.
PangoFontDescription* Describe(const FontSpec& font) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, font.family.empty() ? "DejaVu Sans" : font.family.c_str());
    // An absolute size is in device units, so the 96 dpi of the context does not scale it: a pixel
    // height of 12 is passed as 12 * PANGO_SCALE. Zero and negative heights become 1.
    pango_font_description_set_absolute_size(d, std::max(1, font.pixelHeight) * PANGO_SCALE);
    // A weight of zero or less means normal, 400; others are held in 100 to 1000, so 50 becomes
    // 100.
    pango_font_description_set_weight(d, static_cast<PangoWeight>(std::clamp(font.weight <= 0 ? 400 : font.weight, 100, 1000)));
    pango_font_description_set_style(d, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return d;
}

// The caller owns the layout and releases it with g_object_unref. The layout copies the
// description and takes its own reference to the attributes, which is why both are let go here.
PangoLayout* Layout(const FontSpec& font, const std::string& utf8) {
    PangoLayout* layout = pango_layout_new(TextContext());
    PangoFontDescription* d = Describe(font);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    // Pango wants valid UTF-8, so bad bytes are replaced first. The length passed below must be
    // that of the repaired text, which can be longer than the input.
    std::string text = ValidUtf8(utf8);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    if (font.underline || font.strikeOut) {
        PangoAttrList* attrs = pango_attr_list_new();
        if (font.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (font.strikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    return layout;
}

// The outline path of a GDI shape: pixel centres of its edge pixels.
void RectPath(cairo_t* cr, const Rect& r) {
    // A stroke lies half on each side of its path. For edges 0 and 10 the path runs from 0.5 to
    // 9.5, and a line one pixel wide then covers pixels 0 to 9, inside the rectangle.
    cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.Width() - 1, r.Height() - 1);
}

// Strokes the current path and consumes it, so a shape that is also filled needs its path built
// again. Widths below 1 are drawn as 1; the mitre joins keep rectangle corners square.
void Stroke(cairo_t* cr, const Pen& pen) {
    SetColour(cr, pen.colour);
    cairo_set_line_width(cr, std::max(1, pen.width));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    cairo_stroke(cr);
}

}  // namespace

// ---- Image ----

Image::Image(int width, int height, bool alpha) : alpha_(alpha) {
    // Sizes below 1 are raised to 1, so Width and Height can be larger than what was asked for.
    surface_ = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, std::max(1, width),
                                          std::max(1, height));
    cairo_t* cr = cairo_create(S(surface_));
    if (alpha) {
        // An image with alpha starts fully transparent, one without starts white.
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    } else {
        cairo_set_source_rgb(cr, 1, 1, 1);
    }
    cairo_paint(cr);
    cairo_destroy(cr);
}

Image::~Image() { cairo_surface_destroy(S(surface_)); }

int Image::Width() const { return cairo_image_surface_get_width(S(surface_)); }
int Image::Height() const { return cairo_image_surface_get_height(S(surface_)); }

// Keeps the top left part that both sizes share; new area is white, or transparent with alpha. The
// surface is replaced, so a pointer taken from Native() before a real change of size must not be
// used afterwards.
void Image::Resize(int width, int height) {
    width = std::max(1, width);
    height = std::max(1, height);
    if (width == Width() && height == Height()) return;
    cairo_surface_t* next =
        cairo_image_surface_create(alpha_ ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(next);
    if (!alpha_) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
    }
    cairo_set_source_surface(cr, S(surface_), 0, 0);
    // SOURCE copies the alpha values as they are instead of blending them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // Width() and Height() still report the old surface here, since surface_ changes at the end.
    // The smaller of both sizes limits the copy, so the white area beyond the old image survives.
    cairo_rectangle(cr, 0, 0, std::min(width, Width()), std::min(height, Height()));
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(S(surface_));
    surface_ = next;
}

Colour Image::Pixel(int x, int y) const {
    // Outside the image the answer has all bits set, which no pixel can give, as the colours below
    // use the low 24 bits.
    if (x < 0 || y < 0 || x >= Width() || y >= Height()) return 0xFFFFFFFF;
    // Cairo may hold back drawing; the flush completes it before the memory is read directly.
    cairo_surface_flush(S(surface_));
    const unsigned char* data = cairo_image_surface_get_data(S(surface_));
    int stride = cairo_image_surface_get_stride(S(surface_));
    uint32_t v;
    // Each pixel is one 32-bit word in the machine's byte order with alpha or an unused byte on
    // top, then red, green and blue. Rows are stride bytes apart.
    std::memcpy(&v, data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4);
    unsigned a = alpha_ ? (v >> 24) : 255, r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
    if (alpha_ && a && a < 255) {  // premultiplied
        // Undoes the multiplication by alpha: a stored 64 at alpha 128 gives 64 * 255 / 128 = 127.
        // The cap holds the channel within its byte.
        r = std::min(255u, r * 255 / a);
        g = std::min(255u, g * 255 / a);
        b = std::min(255u, b * 255 / a);
    }
    return r | (g << 8) | (b << 16);
}

int Image::Alpha(int x, int y) const {
    // This test comes first, so an image without alpha reports 255 even for points outside it,
    // while one with alpha reports 0 there.
    if (!alpha_) return 255;
    if (x < 0 || y < 0 || x >= Width() || y >= Height()) return 0;
    cairo_surface_flush(S(surface_));
    const unsigned char* data = cairo_image_surface_get_data(S(surface_));
    int stride = cairo_image_surface_get_stride(S(surface_));
    uint32_t v;
    std::memcpy(&v, data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4);
    return v >> 24;
}

void Image::SetPixel(int x, int y, Colour colour, int alpha) {
    if (x < 0 || y < 0 || x >= Width() || y >= Height()) return;
    cairo_surface_flush(S(surface_));
    unsigned char* data = cairo_image_surface_get_data(S(surface_));
    int stride = cairo_image_surface_get_stride(S(surface_));
    // Alpha is clamped to 0 to 255, and is ignored when the image has no alpha channel.
    unsigned a = alpha_ ? static_cast<unsigned>(std::clamp(alpha, 0, 255)) : 255;
    unsigned r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
    // Cairo stores colours multiplied by alpha. Red 200 at alpha 128 is stored as 100, and Pixel
    // then reads 199: the integer divisions can lose a little on the way there and back.
    if (alpha_) r = r * a / 255, g = g * a / 255, b = b * a / 255;
    uint32_t v = (a << 24) | (r << 16) | (g << 8) | b;
    std::memcpy(data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, &v, 4);
    // After a direct write cairo must be told which area changed, or it may go on using what it
    // had cached.
    cairo_surface_mark_dirty_rectangle(S(surface_), x, y, 1, 1);
}

bool Image::SavePng(const std::string& path) const {
    return cairo_surface_write_to_png(S(surface_), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// ---- shapes ----

void FillRect(Image& image, const Clip& clip, const Rect& rect, Colour colour) {
    // The right and bottom edges are exclusive: a rectangle from 0 to 10 fills pixels 0 to 9.
    if (rect.Empty()) return;
    cairo_t* cr = Begin(image, clip);
    if (!cr) return;
    SetColour(cr, colour);
    cairo_rectangle(cr, rect.left, rect.top, rect.Width(), rect.Height());
    cairo_fill(cr);
    End(cr);
}

void DrawRectangle(Image& image, const Clip& clip, const Rect& rect, const Pen& pen, const Brush& brush) {
    if (rect.Empty()) return;
    cairo_t* cr = Begin(image, clip);
    if (!cr) return;
    if (pen.null) {
        // Without a pen the shape is one pixel smaller at the right and bottom, as in GDI: 0 to 10
        // fills pixels 0 to 8. A rectangle one pixel wide or high therefore draws nothing.
        if (!brush.null && rect.Width() > 1 && rect.Height() > 1) {
            SetColour(cr, brush.colour);
            cairo_rectangle(cr, rect.left, rect.top, rect.Width() - 1, rect.Height() - 1);
            cairo_fill(cr);
        }
    } else {
        // The fill goes first so that the outline lies on top of its edge pixels.
        if (!brush.null) {
            SetColour(cr, brush.colour);
            cairo_rectangle(cr, rect.left, rect.top, rect.Width(), rect.Height());
            cairo_fill(cr);
        }
        RectPath(cr, rect);
        Stroke(cr, pen);
    }
    End(cr);
}

namespace {
void RoundPath(cairo_t* cr, double l, double t, double r, double b, double rx, double ry) {
    // Radii are limited to half the side, so opposite corners meet at most and do not overlap; a
    // radius of zero gives a plain rectangle.
    rx = std::min(rx, (r - l) / 2);
    ry = std::min(ry, (b - t) / 2);
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr, l, t, r - l, b - t);
        return;
    }
    cairo_new_sub_path(cr);
    // Adds a quarter of a unit circle, scaled to the two radii. The restore keeps the path but
    // undoes the scale, which would otherwise distort the pen width in Stroke.
    auto corner = [&](double cx, double cy, double a0) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, a0, a0 + M_PI / 2);
        cairo_restore(cr);
    };
    // Clockwise from the top right corner, as y grows downwards. cairo_arc draws a line from the
    // current point to its own start, and these lines form the straight sides, so the order of the
    // corners matters.
    corner(r - rx, t + ry, -M_PI / 2);
    corner(r - rx, b - ry, 0);
    corner(l + rx, b - ry, M_PI / 2);
    corner(l + rx, t + ry, M_PI);
    cairo_close_path(cr);
}

void EllipsePath(cairo_t* cr, double l, double t, double r, double b) {
    // An empty box adds no path; a scale of zero would put the context into an error state.
    if (r - l <= 0 || b - t <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, (l + r) / 2, (t + b) / 2);
    cairo_scale(cr, (r - l) / 2, (b - t) / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
}
}  // namespace

void DrawRoundRect(Image& image, const Clip& clip, const Rect& rect, int ellipseWidth, int ellipseHeight,
                   const Pen& pen, const Brush& brush) {
    if (rect.Empty()) return;
    cairo_t* cr = Begin(image, clip);
    if (!cr) return;
    // With no pen the fill ends one pixel earlier at the right and bottom, as in DrawRectangle.
    double inset = pen.null ? 1 : 0;
    if (!brush.null) {
        // The arguments are whole ellipse axes and the path takes radii: a width of 16 rounds with
        // radius 8.
        RoundPath(cr, rect.left, rect.top, rect.right - inset, rect.bottom - inset, ellipseWidth / 2.0,
                  ellipseHeight / 2.0);
        SetColour(cr, brush.colour);
        cairo_fill(cr);
    }
    if (!pen.null) {
        RoundPath(cr, rect.left + 0.5, rect.top + 0.5, rect.right - 0.5, rect.bottom - 0.5, ellipseWidth / 2.0,
                  ellipseHeight / 2.0);
        Stroke(cr, pen);
    }
    End(cr);
}

void DrawEllipse(Image& image, const Clip& clip, const Rect& rect, const Pen& pen, const Brush& brush) {
    if (rect.Empty()) return;
    cairo_t* cr = Begin(image, clip);
    if (!cr) return;
    if (!brush.null) {
        // The same pixel is left out at the right and bottom when there is no pen.
        EllipsePath(cr, rect.left, rect.top, rect.right - (pen.null ? 1 : 0), rect.bottom - (pen.null ? 1 : 0));
        SetColour(cr, brush.colour);
        cairo_fill(cr);
    }
    if (!pen.null) {
        // The outline runs through the centres of the edge pixels and needs its own path, as the
        // fill used up the first one.
        EllipsePath(cr, rect.left + 0.5, rect.top + 0.5, rect.right - 0.5, rect.bottom - 0.5);
        Stroke(cr, pen);
    }
    End(cr);
}

void DrawLine(Image& image, const Clip& clip, int x0, int y0, int x1, int y1, const Pen& pen) {
    // Start and end at the same point draw nothing, which agrees with leaving out the last point.
    if (pen.null || (x0 == x1 && y0 == y1)) return;
    cairo_t* cr = Begin(image, clip);
    if (!cr) return;
    SetColour(cr, pen.colour);
    int w = std::max(1, pen.width);
    if (w == 1) {
        // Bresenham, the last point left out as GDI does.
        int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
        int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
        int err = dx + dy, x = x0, y = y0;
        // From (0,0) to (3,1) err starts at 3 - 1 = 2, and the pixels are (0,0), (1,0) and (2,1);
        // the loop stops on reaching (3,1) before adding it. Both tests must use the same e2,
        // taken before err changes, so that a step can be diagonal.
        while (x != x1 || y != y1) {
            cairo_rectangle(cr, x, y, 1, 1);
            int e2 = 2 * err;
            if (e2 >= dy) err += dy, x += sx;
            if (e2 <= dx) err += dx, y += sy;
        }
        cairo_fill(cr);
    } else {
        // Wider lines are stroked between pixel centres with round ends, so here the end point is
        // covered too.
        cairo_move_to(cr, x0 + 0.5, y0 + 0.5);
        cairo_line_to(cr, x1 + 0.5, y1 + 0.5);
        cairo_set_line_width(cr, w);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_stroke(cr);
    }
    End(cr);
}

// ---- text ----

void DrawTextLine(Image& image, const Clip& clip, int x, int y, const std::string& utf8, const FontSpec& font,
              Colour colour, bool opaque, Colour background) {
    cairo_t* cr = Begin(image, clip);
    if (!cr) return;
    PangoLayout* layout = Layout(font, utf8);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    if (opaque) {
        // x and y are the top left of the text box, not the baseline. The box is filled before the
        // text, over the measured logical size, while anti-aliasing is still off.
        SetColour(cr, background);
        cairo_rectangle(cr, x, y, logical.width, logical.height);
        cairo_fill(cr);
    }
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    SetColour(cr, colour);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    End(cr);
}

// Uses the same Layout as DrawTextLine, so the size matches what is drawn. Empty text has width 0
// but keeps the height of a line.
Size TextExtent(const FontSpec& font, const std::string& utf8) {
    PangoLayout* layout = Layout(font, utf8);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    Size s{logical.width, logical.height};
    if (utf8.empty()) s.cx = 0;
    return s;
}

FontMetrics MetricsOf(const FontSpec& font) {
    PangoFontDescription* d = Describe(font);
    PangoFontMetrics* m = pango_context_get_metrics(TextContext(), d, nullptr);
    FontMetrics out;
    // Ascent and descent are rounded up to whole pixels: 9.2 becomes 10. The height is measured
    // from a laid out line instead, so it need not equal their sum.
    out.ascent = PANGO_PIXELS_CEIL(pango_font_metrics_get_ascent(m));
    out.descent = PANGO_PIXELS_CEIL(pango_font_metrics_get_descent(m));
    out.height = TextExtent(font, "Xg").cy;
    out.averageWidth = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(m));
    // The width of a W stands for the widest character.
    out.maxWidth = TextExtent(font, "W").cx;
    pango_font_metrics_unref(m);
    pango_font_description_free(d);
    return out;
}

// ---- copies ----

void Blit(Image& dst, const Clip& clip, int dx, int dy, int w, int h, const Image& src, int sx, int sy) {
    if (w <= 0 || h <= 0) return;
    cairo_t* cr = Begin(dst, clip);
    if (!cr) return;
    cairo_surface_t* source = S(src.Native());
    cairo_surface_t* copy = nullptr;
    if (&src == &dst) {  // cairo cannot read and write one surface in one operation
        copy = cairo_surface_create_similar_image(source, cairo_image_surface_get_format(source), w, h);
        cairo_t* c2 = cairo_create(copy);
        // The copy holds just the block: the shift brings source pixel (sx, sy) to its origin, so
        // the offsets are zero from then on.
        cairo_set_source_surface(c2, source, -sx, -sy);
        cairo_set_operator(c2, CAIRO_OPERATOR_SOURCE);
        cairo_paint(c2);
        cairo_destroy(c2);
        source = copy;
        sx = sy = 0;
    }
    // Places the source's origin so that pixel (sx, sy) falls on (dx, dy): with dx 50 and sx 10
    // the origin lies at 40.
    cairo_set_source_surface(cr, source, dx - sx, dy - sy);
    // Blending happens just from an image with alpha onto one without. In the other cases the
    // pixels are replaced, alpha included.
    cairo_set_operator(cr, src.HasAlpha() && !dst.HasAlpha() ? CAIRO_OPERATOR_OVER : CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr, dx, dy, w, h);
    cairo_fill(cr);
    End(cr);
    if (copy) cairo_surface_destroy(copy);
}

void Stretch(Image& dst, const Clip& clip, const Rect& d, const Image& src, const Rect& s) {
    if (d.Width() == 0 || d.Height() == 0 || s.Width() == 0 || s.Height() == 0) return;
    cairo_t* cr = Begin(dst, clip);
    if (!cr) return;
    // The destination may have its edges swapped, which mirrors the picture. The box puts them in
    // order for the clip, while the scale below keeps the sign.
    Rect box{std::min(d.left, d.right), std::min(d.top, d.bottom), std::max(d.left, d.right),
             std::max(d.top, d.bottom)};
    cairo_rectangle(cr, box.left, box.top, box.Width(), box.Height());
    cairo_clip(cr);
    cairo_translate(cr, d.left, d.top);
    // With d from 100 to 0 and a source 50 wide the scale is -2: source x 0 lands on 100 and x 50
    // on 0.
    cairo_scale(cr, static_cast<double>(d.Width()) / s.Width(), static_cast<double>(d.Height()) / s.Height());
    cairo_set_source_surface(cr, S(src.Native()), -s.left, -s.top);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // Paint covers the whole clip, so the box clipped above is what limits the copy.
    cairo_paint(cr);
    End(cr);
}

void Composite(Image& dst, const Clip& clip, int x, int y, int w, int h, const Image& src) {
    if (w <= 0 || h <= 0) return;
    cairo_t* cr = Begin(dst, clip);
    if (!cr) return;
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    // The whole source is fitted to w by h: a 32 pixel wide image drawn 16 wide has scale 0.5.
    cairo_scale(cr, static_cast<double>(w) / src.Width(), static_cast<double>(h) / src.Height());
    cairo_set_source_surface(cr, S(src.Native()), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    // No operator is set, so cairo's default OVER blends by the source's alpha, where Stretch
    // replaces the pixels.
    cairo_paint(cr);
    End(cr);
}

// Replaces each byte that is not part of a valid sequence with U+FFFD, three bytes long, so the
// result can grow to three times the input. Valid text without zero bytes comes back unchanged.
std::string ValidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        // The lead byte tells the length. Zero marks a byte that cannot start a sequence, such as
        // a stray continuation byte.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the text is rejected before its missing bytes would be
        // read.
        bool ok = len > 0 && i + len <= n;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 =
            // 0xE9.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            ok = false;
        // A zero byte is replaced as well, so the result holds none and can be passed on as a C
        // string without being cut short.
        if (c == 0) ok = false;
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Just one byte is skipped, so that a valid character right after a bad byte is still
            // found. The overlong pair C0 80 thus gives two replacement characters.
            i += 1;
        }
    }
    return out;
}

}  // namespace platform::ui
