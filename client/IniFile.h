// The INI job file: one section per image file with the keys "file", "path" and
// "parameter". No state of its own: every query reads and parses the whole file again.
#pragma once

#include <string>
#include <vector>

struct IniEntry {
    std::string comment;  // the comment lines before the entry, each followed by "\n"
    char kind = ' ';      // ' ', or '#' / ';' for an entry read from a commented line
    std::string section;  // lower case: a section line's own name, a key line's section
    std::string key;      // lower case; empty for a section line
    std::string value;    // the text after the first '=', as written
};

// Removes the given characters from both ends of text.
void IniTrim(std::string& text, const char* characters);
std::string IniToLower(const std::string& text);

// True with the file's entries in file order; false (out unchanged) when it cannot be read.
bool IniParse(const char* path, std::vector<IniEntry>* out);
// The names of the sections, lower case, in file order; commented ones are left out.
std::vector<std::string> IniGetSections(const char* path);
// The first entry, not commented out, whose section and key are exactly these; or none.
// The keys that follow a commented-out section line belong to it and are commented out too.
std::vector<IniEntry> IniFind(const char* path, const std::string& section, const std::string& key);
// That entry's value, or an empty text.
std::string IniGetValue(const char* path, const std::string& section, const std::string& key);
