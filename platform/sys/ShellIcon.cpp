/*
 * Draws file-type icons in code and encodes them as PNG with libpng, and gives the type text for a
 * file name. RenderShellIconPng settles on a Kind, from the name's extension or from the file on
 * disk, then Render draws that Kind on a CCanvas and WritePng appends the encoded bytes to the
 * caller's buffer. CHttpIconCache keeps the results of by-type rendering for the whole process,
 * behind one mutex. A caller's buffer is appended to, not cleared, and stays as it was when
 * encoding fails.
 */
#include "platform/sys/ShellIcon.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <set>

#include "platform/sys/FileUtil.h"

using plib::TString;

namespace Ftp {

namespace {

enum class Kind { Folder, File, Text, Image, Archive, Audio, Video, Document, Code, Program };

// The table is built on the first call and lives until the process ends, so the returned reference
// stays valid. Folder and File have no entry and give the empty set.
const std::set<std::u16string>& Names(Kind k) {
    static const std::map<Kind, std::set<std::u16string>> table = {
        {Kind::Text, {u"txt", u"log", u"ini", u"cfg", u"conf", u"md", u"csv", u"nfo"}},
        {Kind::Image, {u"png", u"jpg", u"jpeg", u"gif", u"bmp", u"ico", u"svg", u"webp", u"tif", u"tiff"}},
        {Kind::Archive, {u"zip", u"gz", u"tgz", u"bz2", u"xz", u"7z", u"rar", u"tar", u"zst", u"deb", u"rpm"}},
        {Kind::Audio, {u"mp3", u"wav", u"ogg", u"flac", u"aac", u"m4a", u"wma"}},
        {Kind::Video, {u"mp4", u"avi", u"mkv", u"mov", u"webm", u"mpg", u"mpeg", u"wmv"}},
        {Kind::Document, {u"pdf", u"doc", u"docx", u"odt", u"rtf", u"xls", u"xlsx", u"ods", u"ppt", u"pptx"}},
        {Kind::Code, {u"html", u"htm", u"xml", u"js", u"css", u"json", u"c", u"cpp", u"h", u"hpp", u"py", u"sh",
                      u"java", u"rs", u"go", u"php", u"pl"}},
        {Kind::Program, {u"exe", u"com", u"bat", u"cmd", u"msi", u"run", u"appimage"}},
    };
    static const std::set<std::u16string> none;
    auto it = table.find(k);
    return it == table.end() ? none : it->second;
}

// The extension is lower-cased before the lookup because the sets hold lower-case text:
// "PHOTO.JPG" gives "jpg" and so Image. A name whose extension is in no set becomes File.
Kind KindOfExtension(const TString& name) {
    std::u16string ext = plib::PathUtils::GetExtension(name).MakeLower().ToU16();
    for (Kind k : {Kind::Text, Kind::Image, Kind::Archive, Kind::Audio, Kind::Video, Kind::Document, Kind::Code,
                   Kind::Program})
        if (Names(k).count(ext)) return k;
    return Kind::File;
}

bool EndsWithSeparator(const TString& path) { return path.EndsWith(u"/") || path.EndsWith(u"\\"); }

// A tiny RGBA canvas drawn on a 16-unit grid, scaled to the icon size.
class CCanvas {
public:
    // One grid unit is size / 16 pixels: 1 at size 16 and 2 at size 32. The pixels start at 0,
    // whose alpha is zero, so whatever is not drawn stays transparent.
    explicit CCanvas(int size) : m_size(size), m_unit(size / 16), m_pixels(static_cast<size_t>(size * size), 0) {}
    // The ranges are half-open in grid units: at size 32, Fill(10, 0, 14, 4, ...) covers pixel
    // columns 20 to 27 and rows 0 to 7. Only the right and bottom edges are clipped, so x0 and y0
    // must not be negative.
    void Fill(int x0, int y0, int x1, int y1, uint32_t rgba) {
        for (int y = y0 * m_unit; y < y1 * m_unit && y < m_size; ++y)
            for (int x = x0 * m_unit; x < x1 * m_unit && x < m_size; ++x)
                m_pixels[static_cast<size_t>(y * m_size + x)] = rgba;
    }
    // The whole area is painted in the line colour first, then the inside in the fill colour,
    // which leaves a border one unit wide: one pixel at size 16, two at 32.
    void Box(int x0, int y0, int x1, int y1, uint32_t fill, uint32_t line) {
        Fill(x0, y0, x1, y1, line);
        Fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, fill);
    }
    int Size() const { return m_size; }
    const std::vector<uint32_t>& Pixels() const { return m_pixels; }

private:
    int m_size;
    int m_unit;
    std::vector<uint32_t> m_pixels;
};

// Red sits in the lowest byte and opaque alpha in the highest: Rgb(230, 180, 60) is 0xFF3CB4E6.
// WritePng relies on this layout when it emits the lowest byte first to get R, G, B, A.
constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | (b << 16) | (g << 8) | r; }

void DrawPage(CCanvas& c) {
    c.Box(2, 0, 14, 16, Rgb(255, 255, 255), Rgb(110, 110, 110));
    c.Fill(10, 0, 14, 4, Rgb(210, 210, 210));
    c.Fill(10, 4, 14, 5, Rgb(110, 110, 110));
    c.Fill(9, 0, 10, 5, Rgb(110, 110, 110));
}

// Later fills cover earlier ones, so the order of the calls within each case is part of the
// picture.
void Draw(CCanvas& c, Kind kind, bool link) {
    switch (kind) {
    case Kind::Folder:
        c.Box(1, 2, 7, 5, Rgb(230, 180, 60), Rgb(170, 120, 20));
        // The body starts at row 4, over the tab's bottom border, so that tab and body look
        // joined.
        c.Box(1, 4, 15, 14, Rgb(250, 205, 80), Rgb(170, 120, 20));
        break;
    case Kind::Program:
        c.Box(1, 2, 15, 14, Rgb(235, 235, 235), Rgb(60, 60, 90));
        c.Fill(2, 3, 14, 5, Rgb(40, 90, 200));
        c.Fill(4, 7, 12, 8, Rgb(120, 120, 120));
        c.Fill(4, 9, 10, 10, Rgb(120, 120, 120));
        break;
    default:
        DrawPage(c);
        // Kind::File matches none of these cases and keeps the blank page.
        switch (kind) {
        case Kind::Text:
            for (int y = 6; y <= 12; y += 2) c.Fill(4, y, 12, y + 1, Rgb(120, 120, 120));
            break;
        case Kind::Image:
            c.Fill(4, 6, 12, 13, Rgb(120, 180, 240));
            c.Fill(4, 10, 12, 13, Rgb(60, 160, 60));
            c.Fill(9, 7, 11, 9, Rgb(250, 210, 40));
            break;
        case Kind::Archive:
            for (int y = 1; y < 15; y += 2) c.Fill(7, y, 9, y + 1, Rgb(150, 100, 40));
            c.Fill(6, 10, 10, 13, Rgb(120, 80, 30));
            break;
        case Kind::Audio:
            c.Fill(9, 5, 10, 12, Rgb(120, 40, 160));
            c.Fill(6, 10, 10, 13, Rgb(120, 40, 160));
            c.Fill(9, 5, 12, 6, Rgb(120, 40, 160));
            break;
        case Kind::Video:
            c.Fill(4, 6, 12, 13, Rgb(50, 50, 50));
            c.Fill(7, 8, 8, 11, Rgb(240, 240, 240));
            c.Fill(8, 9, 9, 10, Rgb(240, 240, 240));
            break;
        case Kind::Document:
            c.Fill(4, 6, 12, 7, Rgb(120, 120, 120));
            c.Fill(4, 10, 12, 14, Rgb(200, 40, 40));
            break;
        case Kind::Code:
            c.Fill(4, 8, 5, 10, Rgb(40, 90, 200));
            c.Fill(5, 7, 6, 8, Rgb(40, 90, 200));
            c.Fill(5, 10, 6, 11, Rgb(40, 90, 200));
            c.Fill(11, 8, 12, 10, Rgb(40, 90, 200));
            c.Fill(10, 7, 11, 8, Rgb(40, 90, 200));
            c.Fill(10, 10, 11, 11, Rgb(40, 90, 200));
            break;
        default: break;
        }
    }
    // Drawn last, so that the overlay covers the lower left corner of whatever icon is below it.
    if (link) {
        // Shortcut overlay: a small white box with an arrow.
        c.Box(0, 10, 6, 16, Rgb(255, 255, 255), Rgb(40, 40, 40));
        c.Fill(2, 12, 5, 13, Rgb(40, 40, 40));
        c.Fill(4, 12, 5, 15, Rgb(40, 40, 40));
    }
}

// The image is collected in a local buffer and appended to out only after png_write_end, so a
// failure halfway leaves out untouched.
void WritePng(const CCanvas& canvas, PngBytes& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return;
    png_infop info = png_create_info_struct(png);
    PngBytes bytes;
    // setjmp returns 0 on the first pass; an error inside libpng jumps back here with a non-zero
    // value, and the structures are released in this one place.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return;
    }
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t length) {
            // libpng hands over the file piece by piece, and the io pointer is the address of
            // bytes, which must therefore outlive the write structure.
            auto* target = static_cast<PngBytes*>(png_get_io_ptr(p));
            target->insert(target->end(), data, data + length);
        },
        nullptr);
    const int size = canvas.Size();
    png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(static_cast<size_t>(size) * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            uint32_t p = canvas.Pixels()[static_cast<size_t>(y * size + x)];
            // Taking the bytes by shifts gives R, G, B, A on machines of either byte order.
            for (int k = 0; k < 4; ++k) row[static_cast<size_t>(x * 4 + k)] = static_cast<uint8_t>(p >> (8 * k));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void Render(Kind kind, bool link, bool small, PngBytes& out) {
    CCanvas canvas(small ? 16 : 32);
    Draw(canvas, kind, link);
    WritePng(canvas, out);
}

}  // namespace

void MakeShellIconPng(PngBytes& out, const TString& path, bool small) { RenderShellIconPng(path, out, small, true); }

// The disk is consulted only when byType is false; the name alone decides in the other case, and
// also when lstat finds nothing.
void RenderShellIconPng(const TString& path, PngBytes& out, bool small, bool byType) {
    if (path.IsEmpty()) return;
    bool folderByName = EndsWithSeparator(path);
    // One final separator is cut off, so "/" leaves an empty name. The test for an empty native
    // path below then gives it the folder icon without a disk access.
    TString name = folderByName ? path.Mid(0, path.GetLength() - 1) : path;
    struct stat st {};
    std::string native = name.ToNarrow();
    if (byType || native.empty() || ::lstat(native.c_str(), &st) != 0) {
        Render(folderByName ? Kind::Folder : KindOfExtension(name), false, small, out);
        return;
    }
    bool link = S_ISLNK(st.st_mode);
    // lstat described the link itself; stat now describes its target. A dangling link is treated
    // as a plain file without execute bits, so its extension picks the icon and the overlay is
    // still drawn.
    if (link && ::stat(native.c_str(), &st) != 0) st.st_mode = S_IFREG;
    Kind kind;
    // Directories are tested first because they usually carry execute bits too and would otherwise
    // come out as programs.
    if (S_ISDIR(st.st_mode))
        kind = Kind::Folder;
    else if ((st.st_mode & 0111) != 0)
        kind = Kind::Program;
    else
        kind = KindOfExtension(name);
    Render(kind, link, small, out);
}

// An extension outside the table is shown in upper case: "notes.dat" gives "DAT File", and a name
// without an extension gives "File".
TString GetShellTypeName(const TString& name, bool folder) {
    if (folder) return TString(u"File folder");
    static const std::map<std::u16string, const char16_t*> known = {
        {u"txt", u"Text Document"},   {u"htm", u"HTML Document"},     {u"html", u"HTML Document"},
        {u"zip", u"Compressed Folder"}, {u"exe", u"Application"},     {u"pdf", u"PDF Document"},
        {u"png", u"PNG Image"},        {u"jpg", u"JPEG Image"},       {u"jpeg", u"JPEG Image"},
        {u"gif", u"GIF Image"},        {u"xml", u"XML Document"},     {u"mp3", u"MP3 Audio"},
    };
    TString ext = plib::PathUtils::GetExtension(name);
    if (ext.IsEmpty()) return TString(u"File");
    auto it = known.find(ext.MakeLower().ToU16());
    if (it != known.end()) return TString(it->second);
    return ext.MakeUpper() + u" File";
}

CHttpIconCache& CHttpIconCache::GetInstance() {
    static CHttpIconCache* cache = new CHttpIconCache();  // lives until the process ends
    return *cache;
}

// The lock is held while rendering, so two threads asking for the same new key do not both draw
// it. A hit ignores sourcePath and small, so callers must use one key for one type and one size.
std::shared_ptr<const PngBytes> CHttpIconCache::GetOrRender(const TString& key, const TString& sourcePath,
                                                            bool small) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(key);
    if (it != m_entries.end()) return it->second;
    auto image = std::make_shared<PngBytes>();
    RenderShellIconPng(sourcePath, *image, small, true);
    m_entries[key] = image;
    return image;
}

// Returns the bytes by value and does not render: a key that GetOrRender has not yet seen gives an
// empty result.
PngBytes CHttpIconCache::Copy(const TString& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(key);
    return it == m_entries.end() ? PngBytes() : *it->second;
}

}  // namespace Ftp
