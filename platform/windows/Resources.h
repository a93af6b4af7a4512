// The programs' resources: dialog templates and string tables written as C++ tables in
// each subsystem, and bitmaps and icons (8-bit BMP and ICO files of its tree) embedded at
// build time by deploy_embed_resources (platform/windows/EmbedResources.cmake).
//
// A subsystem registers its table once (AddResources, or a ResourceRegistration object
// in the file of the windows that use it); LoadStringA, LoadBitmapA, LoadIconA and the
// dialogs find their resources by id in every registered table, the latest first.
#pragma once

#include <span>
#include <vector>

#include "platform/windows/WinDef.h"

namespace platform {

// One control of a dialog template, in child order: its class ("Static", "Button",
// "Edit", "ComboBox", "ListBox", "SysListView32", "SysDateTimePick32", "SysIPAddress32",
// "msctls_progress32"), its text (an icon static's text "#133" names icon 133), its id,
// styles (WS_CHILD is implied) and its place in dialog units.
struct DialogControl {
    const char* className;
    const char* text;
    int id;
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
};

// A dialog template: its id, styles, place and size in dialog units (the size is the
// client area), caption, and the font that DS_SETFONT names (face and points).
struct DialogTemplate {
    UINT id;
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
    const char* caption;
    const char* fontFace;
    WORD pointSize;
    std::span<const DialogControl> controls;
};

struct StringResource {
    UINT id;
    const char* text;
};

// A file as stored in the tree: a BMP file (with its file header) or an ICO file.
struct BinaryResource {
    UINT id;
    const unsigned char* data;
    size_t size;
};

// What deploy_embed_resources generates: the embedded files of one subsystem.
struct EmbeddedFiles {
    std::span<const BinaryResource> bitmaps;
    std::span<const BinaryResource> icons;
};

struct ResourceTable {
    std::span<const DialogTemplate> dialogs;
    std::span<const StringResource> strings;
    const EmbeddedFiles* files;
};

// Registers a table that outlives every use of it (a table of static storage).
void AddResources(const ResourceTable* table);

class ResourceRegistration {
public:
    explicit ResourceRegistration(const ResourceTable* table) { AddResources(table); }
};

const DialogTemplate* FindDialogTemplate(UINT id);
const char* FindString(UINT id);
const BinaryResource* FindBitmapResource(UINT id);
const BinaryResource* FindIconResource(UINT id);

// Decoded images: 0x00BBGGRR pixels, top row first, with an alpha byte per pixel (255
// where opaque). False, with nothing decoded, for a file the decoder refuses.
struct DecodedImage {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    std::vector<COLORREF> pixels;
    std::vector<BYTE> alpha;
};

// A BMP file (BITMAPFILEHEADER, then a BITMAPINFOHEADER or a larger header), 1, 4, 8, 24
// or 32 bits per pixel, uncompressed or RLE8; bottom-up or top-down.
bool DecodeBmp(const unsigned char* data, size_t size, DecodedImage* out);
// A DIB as ICO files and packed DIBs hold it: the info header, the colours, the pixels
// and, for icons, the AND mask below them (icon: height counts both).
bool DecodeDib(const unsigned char* data, size_t size, bool icon, DecodedImage* out);
// An ICO file: the entry whose size is closest to width x height, deepest colours first.
bool DecodeIco(const unsigned char* data, size_t size, int width, int height, DecodedImage* out);

}  // namespace platform
