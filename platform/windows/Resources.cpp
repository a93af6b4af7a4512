// The resource registry and the BMP, DIB and ICO decoders. Each record kind is read by
// one helper that checks its bounds in 64 bits against the bytes it is given.
#include "platform/windows/Resources.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/windows/WinGdi.h"

namespace platform {
namespace {

// A local static is built on first use, so a ResourceRegistration that runs during static
// initialisation in another source file finds the mutex ready. The table list below relies on the
// same rule.
std::mutex& RegistryLock() {
    static std::mutex m;
    return m;
}

std::vector<const ResourceTable*>& Tables() {
    static std::vector<const ResourceTable*> tables;
    return tables;
}

template <class T, class F>
const T* Find(F pick) {
    // The lock is held while pick runs, so pick must not call back into the registry: the mutex is
    // not recursive. The pointer returned is used after the lock is released, which works because
    // tables outlive their use.
    std::lock_guard<std::mutex> lock(RegistryLock());
    auto& tables = Tables();
    // Walks from the newest table to the oldest, so a later table overrides an id that an earlier
    // one also defines.
    for (auto it = tables.rbegin(); it != tables.rend(); ++it)
        if (const T* found = pick(**it)) return found;
    return nullptr;
}

// Values are assembled byte by byte, low byte first, so the data needs no alignment and the result
// does not depend on the byte order of the machine.
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) {
    // Each byte is widened to unsigned before the shift; a byte of 0x80 or more shifted by 24 as
    // an int would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
int32_t S32(const unsigned char* p) { return static_cast<int32_t>(U32(p)); }

// The largest image the decoders accept: far above any window bitmap, far below what
// would exhaust memory.
constexpr uint64_t kMaxPixels = 16u * 1024 * 1024;

struct InfoHeader {
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t colorsUsed;
    uint32_t redMask = 0, greenMask = 0, blueMask = 0, alphaMask = 0;
};

// The info header at the start of [data, data + size).
bool ReadInfoHeader(const unsigned char* data, uint64_t size, InfoHeader* h) {
    if (size < 40) return false;
    h->size = U32(data);
    // The header states its own length, which must cover the 40 bytes read below and fit in the
    // data. The reads of the masks further down rely on this check as well.
    if (h->size < 40 || h->size > size) return false;
    h->width = S32(data + 4);
    h->height = S32(data + 8);
    h->planes = U16(data + 12);
    h->bitCount = U16(data + 14);
    h->compression = U32(data + 16);
    h->colorsUsed = U32(data + 32);
    if (h->compression == 3 && h->size >= 52) {  // BI_BITFIELDS inside a larger header
        h->redMask = U32(data + 40);
        h->greenMask = U32(data + 44);
        h->blueMask = U32(data + 48);
        if (h->size >= 56) h->alphaMask = U32(data + 52);
    }
    return true;
}

// The number of zero bits below the mask, which is how far a masked value moves down: 0x00FF0000
// gives 16. A zero mask gives 0 instead of looping for ever.
int MaskShift(uint32_t mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
}

// Pixel rows from 'bits' (size bytes available) into out; colours from the palette.
bool ReadPixels(const InfoHeader& h, int width, int height, bool bottomUp, const std::vector<COLORREF>& palette,
                const unsigned char* bits, uint64_t size, DecodedImage* out) {
    // Rows are padded to a multiple of four bytes. Three pixels of 24 bits are 72 bits: (72 + 31)
    // / 32 is 3, so the row takes 12 bytes and not 9.
    uint64_t stride = ((static_cast<uint64_t>(width) * h.bitCount + 31) / 32) * 4;
    // Checked before anything is allocated, and it covers every row read below, so the loops index
    // the data without further tests.
    if (stride * static_cast<uint64_t>(height) > size) return false;
    out->pixels.assign(static_cast<size_t>(width) * height, 0);
    out->alpha.assign(static_cast<size_t>(width) * height, 255);
    bool anyAlpha = false;
    for (int y = 0; y < height; ++y) {
        // A bottom-up image stores its last row first, so output row 0 comes from stored row
        // height - 1.
        const unsigned char* row = bits + stride * static_cast<uint64_t>(bottomUp ? height - 1 - y : y);
        for (int x = 0; x < width; ++x) {
            COLORREF c = 0;
            BYTE a = 255;
            switch (h.bitCount) {
            case 1:
            case 4:
            case 8: {
                unsigned per = 8 / h.bitCount;
                unsigned byte = row[x / per];
                // The leftmost pixel sits in the highest bits. At 4 bits a pixel, x = 0 shifts by
                // 4 and x = 1 by 0, both in byte 0; at 1 bit, x = 2 shifts by 5.
                unsigned shift = 8 - h.bitCount * (x % per + 1);
                unsigned index = (byte >> shift) & ((1u << h.bitCount) - 1);
                // An index beyond the palette becomes black and does not make the image fail.
                c = index < palette.size() ? palette[index] : 0;
                break;
            }
            case 24: {
                const unsigned char* p = row + x * 3;
                c = RGB(p[2], p[1], p[0]);
                break;
            }
            case 32: {
                uint32_t v = U32(row + x * 4);
                if (h.compression == 3 && h.redMask) {
                    c = RGB((v & h.redMask) >> MaskShift(h.redMask), (v & h.greenMask) >> MaskShift(h.greenMask),
                            (v & h.blueMask) >> MaskShift(h.blueMask));
                    if (h.alphaMask) a = static_cast<BYTE>((v & h.alphaMask) >> MaskShift(h.alphaMask));
                } else {
                    c = RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
                    a = static_cast<BYTE>(v >> 24);
                }
                // Tracks whether any pixel has a nonzero alpha; the fill after the loops depends
                // on it. With masks but no alpha mask, a stays 255, so such an image counts as
                // opaque from the start.
                if (a) anyAlpha = true;
                break;
            }
            default: return false;
            }
            out->pixels[static_cast<size_t>(y) * width + x] = c;
            out->alpha[static_cast<size_t>(y) * width + x] = a;
        }
    }
    // A 32-bit image whose alpha bytes are all 0 carries no alpha: it is opaque.
    if (h.bitCount == 32 && !anyAlpha) std::fill(out->alpha.begin(), out->alpha.end(), 255);
    return true;
}

// RLE8 data decoded into 8-bit palette indices, then into colours.
bool ReadRle8(int width, int height, bool bottomUp, const std::vector<COLORREF>& palette, const unsigned char* bits,
              uint64_t size, DecodedImage* out) {
    // Filled in stored row order and turned over only at the end. Pixels the stream skips keep
    // index 0.
    std::vector<unsigned char> index(static_cast<size_t>(width) * height, 0);
    uint64_t i = 0;
    int x = 0, y = 0;
    while (y < height) {
        // Every code is a pair of bytes. Data that runs out before the end-of-bitmap code or the
        // last row is refused.
        if (i + 2 > size) return false;
        unsigned count = bits[i], value = bits[i + 1];
        i += 2;
        if (count) {
            // A run that reaches the right edge is clipped there and does not wrap; only an end of
            // line or a delta moves to another row.
            for (unsigned k = 0; k < count && x < width; ++k) index[static_cast<size_t>(y) * width + x++] = value;
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
        } else if (value == 1) {  // end of bitmap
            break;
        } else if (value == 2) {  // delta
            if (i + 2 > size) return false;
            // Moves right and on by whole rows without writing. A jump past the last row ends the
            // outer loop, and the column test in the runs stops writes past the right edge.
            x += bits[i];
            y += bits[i + 1];
            i += 2;
        } else {  // absolute run, padded to a word
            uint64_t run = value;
            if (i + run > size) return false;
            for (uint64_t k = 0; k < run; ++k)
                if (x < width && y < height) index[static_cast<size_t>(y) * width + x++] = bits[i + k];
            // The padding byte is not counted in the run: 3 indices take up 4 bytes.
            i += run + (run & 1);
        }
    }
    out->pixels.assign(static_cast<size_t>(width) * height, 0);
    out->alpha.assign(static_cast<size_t>(width) * height, 255);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            unsigned v = index[static_cast<size_t>(row) * width + col];
            int dy = bottomUp ? height - 1 - row : row;
            out->pixels[static_cast<size_t>(dy) * width + col] = v < palette.size() ? palette[v] : 0;
        }
    return true;
}

// The DIB at data: header, palette, then pixels at bitsOffset (from data), or right after
// the palette when bitsOffset is 0.
bool ReadDib(const unsigned char* data, uint64_t size, uint64_t bitsOffset, bool icon, DecodedImage* out) {
    InfoHeader h;
    if (!ReadInfoHeader(data, size, &h)) return false;
    if (h.planes != 1 || h.width <= 0 || h.height == 0) return false;
    if (h.bitCount != 1 && h.bitCount != 4 && h.bitCount != 8 && h.bitCount != 24 && h.bitCount != 32) return false;
    bool rle = h.compression == 1;
    // RLE8 goes only with 8 bits a pixel and masks only with 32; other pairings are refused here,
    // so the pixel readers never see them.
    if (h.compression != 0 && !(rle && h.bitCount == 8) && !(h.compression == 3 && h.bitCount == 32)) return false;
    bool bottomUp = h.height > 0;
    // Widened before negating, because the most negative 32-bit height has no positive 32-bit
    // counterpart.
    int64_t height64 = h.height > 0 ? h.height : -static_cast<int64_t>(h.height);
    if (icon) {
        // An icon's height counts the colour rows and the mask rows together, so it must be even:
        // 64 means a 32-row image. Top-down icons are refused.
        if (!bottomUp || (height64 & 1)) return false;
        height64 /= 2;
    }
    // The product is taken in 64 bits, where it cannot overflow. The limit also keeps the height
    // within an int and bounds the buffers allocated later.
    if (height64 <= 0 || static_cast<uint64_t>(h.width) * static_cast<uint64_t>(height64) > kMaxPixels) return false;
    int width = h.width, height = static_cast<int>(height64);

    // Zero colours used means a full palette, 256 entries at 8 bits. Deeper images need no
    // palette, but one they declare still takes up space before the pixels and has to be skipped.
    uint64_t colours = h.bitCount <= 8 ? (h.colorsUsed ? h.colorsUsed : (1u << h.bitCount)) : h.colorsUsed;
    if (colours > 256 && h.bitCount <= 8) return false;
    // With a plain 40-byte header the three colour masks follow it as 12 extra bytes, so the
    // palette starts at 52. Larger headers hold the masks themselves.
    uint64_t paletteAt = h.size + (h.compression == 3 && h.size == 40 ? 12 : 0);
    if (h.compression == 3 && h.size == 40) {
        if (paletteAt > size) return false;
        h.redMask = U32(data + 40);
        h.greenMask = U32(data + 44);
        h.blueMask = U32(data + 48);
    }
    if (paletteAt + colours * 4 > size) return false;
    std::vector<COLORREF> palette;
    for (uint64_t k = 0; k < colours && h.bitCount <= 8; ++k) {
        const unsigned char* q = data + paletteAt + k * 4;
        // Palette entries are four bytes in the order blue, green, red and one unused.
        palette.push_back(RGB(q[2], q[1], q[0]));
    }
    uint64_t at = bitsOffset ? bitsOffset : paletteAt + colours * 4;
    // Keeps size - at below from wrapping round to a huge unsigned length.
    if (at > size) return false;
    out->width = width;
    out->height = height;
    out->bitsPerPixel = h.bitCount;
    bool ok = rle ? ReadRle8(width, height, bottomUp, palette, data + at, size - at, out)
                  : ReadPixels(h, width, height, bottomUp, palette, data + at, size - at, out);
    if (!ok) return false;
    if (icon) {
        // The AND mask follows the colour rows: 1 bit per pixel, set where transparent.
        uint64_t colourStride = ((static_cast<uint64_t>(width) * h.bitCount + 31) / 32) * 4;
        uint64_t maskAt = at + colourStride * static_cast<uint64_t>(height);
        uint64_t maskStride = ((static_cast<uint64_t>(width) + 31) / 32) * 4;
        bool hasAlpha = false;
        if (h.bitCount == 32)
            for (BYTE a : out->alpha)
                if (a != 255) hasAlpha = true;
        if (maskAt + maskStride * static_cast<uint64_t>(height) <= size && !hasAlpha) {
            for (int y = 0; y < height; ++y) {
                const unsigned char* row = data + maskAt + maskStride * static_cast<uint64_t>(height - 1 - y);
                // Mask bits run from the high bit down: pixel 10 is in byte 1, shifted by 5. A set
                // bit clears alpha and leaves the colour alone.
                for (int x = 0; x < width; ++x)
                    if ((row[x / 8] >> (7 - x % 8)) & 1) out->alpha[static_cast<size_t>(y) * width + x] = 0;
            }
        } else if (!hasAlpha && h.bitCount != 32) {
            return false;  // an icon without its mask
        }
    }
    return true;
}

}  // namespace

void AddResources(const ResourceTable* table) {
    if (!table) return;
    std::lock_guard<std::mutex> lock(RegistryLock());
    // Registering a table again leaves it in its old place, so it does not become the latest.
    for (const ResourceTable* t : Tables())
        if (t == table) return;
    Tables().push_back(table);
}

const DialogTemplate* FindDialogTemplate(UINT id) {
    return Find<DialogTemplate>([id](const ResourceTable& t) -> const DialogTemplate* {
        for (const DialogTemplate& d : t.dialogs)
            if (d.id == id) return &d;
        return nullptr;
    });
}

const char* FindString(UINT id) {
    const StringResource* s = Find<StringResource>([id](const ResourceTable& t) -> const StringResource* {
        for (const StringResource& r : t.strings)
            if (r.id == id) return &r;
        return nullptr;
    });
    return s ? s->text : nullptr;
}

const BinaryResource* FindBitmapResource(UINT id) {
    return Find<BinaryResource>([id](const ResourceTable& t) -> const BinaryResource* {
        // A table may come without embedded files, so files can be null; the icon lookup makes the
        // same test.
        if (!t.files) return nullptr;
        for (const BinaryResource& r : t.files->bitmaps)
            if (r.id == id) return &r;
        return nullptr;
    });
}

const BinaryResource* FindIconResource(UINT id) {
    return Find<BinaryResource>([id](const ResourceTable& t) -> const BinaryResource* {
        if (!t.files) return nullptr;
        for (const BinaryResource& r : t.files->icons)
            if (r.id == id) return &r;
        return nullptr;
    });
}

bool DecodeBmp(const unsigned char* data, size_t size, DecodedImage* out) {
    *out = DecodedImage();
    if (!data || size < 14 + 40) return false;
    if (data[0] != 'B' || data[1] != 'M') return false;
    uint64_t offBits = U32(data + 10);
    // Offsets in the file count from the file header, and ReadDib counts from the info header 14
    // bytes later. The lower bound keeps the subtraction from wrapping and the result from being
    // 0, which ReadDib takes as "right after the palette".
    if (offBits < 14 + 40 || offBits > size) return false;
    // Decoded into a local and moved out only on success, since ReadDib may have filled part of
    // the image before it fails. The other two decoders do the same.
    DecodedImage image;
    if (!ReadDib(data + 14, size - 14, offBits - 14, false, &image)) return false;
    *out = std::move(image);
    return true;
}

bool DecodeDib(const unsigned char* data, size_t size, bool icon, DecodedImage* out) {
    *out = DecodedImage();
    if (!data) return false;
    DecodedImage image;
    if (!ReadDib(data, size, 0, icon, &image)) return false;
    *out = std::move(image);
    return true;
}

bool DecodeIco(const unsigned char* data, size_t size, int width, int height, DecodedImage* out) {
    *out = DecodedImage();
    if (!data || size < 6) return false;
    if (U16(data) != 0 || U16(data + 2) != 1) return false;
    uint64_t count = U16(data + 4);
    if (count == 0 || 6 + count * 16 > size) return false;
    // The closest size wins, then the deepest colours.
    int best = -1;
    int64_t bestScore = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned char* e = data + 6 + i * 16;
        // A directory byte holds at most 255, so 0 stands for 256.
        int w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256, bits = U16(e + 6);
        uint64_t bytes = U32(e + 8), offset = U32(e + 12);
        // Entries that reach outside the file are passed over, so one bad entry does not spoil the
        // others.
        if (offset + bytes > size || bytes < 40) continue;
        // For a 32 x 32 request, a 16 x 16 entry at 32 bits scores -32 * 1000 + 32 = -31968 and a
        // 32 x 32 entry at 8 bits scores 8, so the exact size wins. On a tie the earlier entry
        // stays.
        int64_t score = -(static_cast<int64_t>(std::abs(w - width)) + std::abs(h - height)) * 1000 + bits;
        if (best < 0 || score > bestScore) best = static_cast<int>(i), bestScore = score;
    }
    if (best < 0) return false;
    const unsigned char* e = data + 6 + static_cast<uint64_t>(best) * 16;
    uint64_t bytes = U32(e + 8), offset = U32(e + 12);
    DecodedImage image;
    if (!ReadDib(data + offset, bytes, 0, true, &image)) return false;
    *out = std::move(image);
    return true;
}

}  // namespace platform
