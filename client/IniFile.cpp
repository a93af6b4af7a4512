/*
 * Turns an INI job file into a list of entries and answers lookups from that list. IniParse loads
 * the text through ReadJobFile, cuts it into trimmed lines and sorts each into comment text, a
 * section or a key. While it walks the lines it carries the current section, whether that section
 * is commented out, and the comment text waiting for the next entry. IniGetSections and IniFind
 * filter the entries, and IniGetValue takes its value from IniFind.
 */
#include "client/IniFile.h"

#include <cctype>
#include <cstring>

#include "imagestore/RawFile.h"

namespace {

// A job file holds a few short sections; anything far larger is no job file.
constexpr DWORD kIniFileMax = 1024 * 1024;

bool ReadJobFile(const char* path, std::string* text) {
    if (path == nullptr || *path == '\0') return false;
    CRawFile file;
    if (!file.Open(GENERIC_READ, path, OPEN_EXISTING)) return false;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        DWORD n = file.Read(buffer, sizeof(buffer));
        if (n == 0) break;
        bytes.append(buffer, n);
        // Checked after each block: 256 full blocks of 4096 bytes make exactly 1048576 and pass,
        // while one more byte refuses the file.
        if (bytes.size() > kIniFileMax) return false;
        if (n < sizeof(buffer)) break;
    }
    *text = std::move(bytes);
    return true;
}

const char kBlanks[] = " \t\n\r";

// A section line starts with '['; its name runs to the first ']', or to the end of a
// line that has none.
bool IsSectionLine(const std::string& line) { return !line.empty() && line[0] == '['; }

}  // namespace

void IniTrim(std::string& text, const char* characters) {
    size_t first = text.find_first_not_of(characters);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(characters);
    text = text.substr(first, last - first + 1);
}

std::string IniToLower(const std::string& text) {
    std::string lower = text;
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // become without the cast.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
}

bool IniParse(const char* path, std::vector<IniEntry>* out) {
    std::string text;
    if (!ReadJobFile(path, &text)) return false;
    out->clear();
    std::string current;
    char currentKind = ' ';
    std::string pending;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        from = end + 1;
        IniTrim(line, kBlanks);
        if (line.empty()) continue;

        IniEntry entry;
        bool commentText = false;
        if (line[0] == '#' || line[0] == ';') {
            std::string rest = line.substr(1);
            IniTrim(rest, kBlanks);
            // A commented-out section or key keeps its shape; anything else is comment text.
            if (IsSectionLine(rest) || rest.find('=') != std::string::npos) {
                entry.kind = line[0];
                line = rest;
            } else {
                pending += line + "\n";
                commentText = true;
            }
        }
        // Tested before '=', so "[a=b]" is a section named a=b and not a key.
        if (!commentText && IsSectionLine(line)) {
            size_t close = line.find(']');
            std::string name = close == std::string::npos ? line.substr(1) : line.substr(1, close - 1);
            entry.comment = pending;
            pending.clear();
            entry.section = IniToLower(name);
            current = name;
            // A plain section line puts this back to ' ', which ends the reach of a commented-out
            // section above it.
            currentKind = entry.kind;
        } else if (size_t equals = line.find('='); !commentText && equals != std::string::npos) {
            entry.comment = pending;
            pending.clear();
            // The keys of a commented-out section are commented out with it.
            if (entry.kind == ' ') entry.kind = currentKind;
            entry.section = IniToLower(current);
            // Blanks beside '=' are kept: "path = 0" gives the key "path " and the value " 0".
            entry.key = IniToLower(line.substr(0, equals));
            entry.value = line.substr(equals + 1);
        }
        // While comment text waits, nothing is stored. Otherwise a line that is neither section
        // nor key adds an entry with empty texts, which IniGetSections reports as an empty name.
        if (pending.empty()) out->push_back(entry);
    }
    return true;
}

std::vector<std::string> IniGetSections(const char* path) {
    std::vector<IniEntry> entries;
    std::vector<std::string> sections;
    if (!IniParse(path, &entries)) return sections;
    for (const IniEntry& entry : entries)
        if (entry.kind == ' ' && entry.key.empty()) sections.push_back(entry.section);
    return sections;
}

std::vector<IniEntry> IniFind(const char* path, const std::string& section, const std::string& key) {
    std::vector<IniEntry> entries;
    std::vector<IniEntry> found;
    if (!IniParse(path, &entries)) return found;
    for (const IniEntry& entry : entries) {
        if (entry.kind == ' ' && entry.section == section && entry.key == key) {
            found.push_back(entry);
            break;
        }
    }
    return found;
}

// An absent key and a key with nothing after '=' both give an empty text; IniFind tells them
// apart.
std::string IniGetValue(const char* path, const std::string& section, const std::string& key) {
    std::vector<IniEntry> found = IniFind(path, section, key);
    return found.empty() ? std::string() : found.front().value;
}
