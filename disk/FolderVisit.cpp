#include "disk/FolderVisit.h"

#include <cstring>

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int CFolderVisit::OnFolder(const std::string&) { return 0; }

int CFolderVisit::OnFile(const std::string&, const WIN32_FIND_DATAA&) { return 0; }

void CFolderVisit::OnError(DWORD, const std::string&) {}

bool CFolderVisit::IsFiltered(const std::string& folder, const std::string& name, bool) {
    for (const std::string& filter : m_filterNames)
        if (EqualNoCase(name, filter)) return true;
    std::string path = folder + "\\" + name;
    for (const std::string& filter : m_filterPaths)
        if (EqualNoCase(path, filter)) return true;
    return false;
}

int CFolderVisit::Visit(const std::string& root) {
    m_root = root;
    m_pendingFolders.clear();
    m_pendingFolders.push_back(root);
    while (!m_pendingFolders.empty()) {
        std::string folder = std::move(m_pendingFolders.front());
        m_pendingFolders.pop_front();
        int result = VisitFolder(folder);
        if (result != 0) {
            // Nothing walks on after a failure; a later Visit starts clean.
            m_pendingFolders.clear();
            return result;
        }
    }
    return 0;
}

int CFolderVisit::VisitFolder(const std::string& folder) {
    std::string pattern = folder + "\\*";
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        int code = LastErrorOr(ERROR_PATH_NOT_FOUND);
        OnError(static_cast<DWORD>(code), pattern);
        return code;
    }

    int result = 0;
    for (;;) {
        std::string name(data.cFileName, strnlen(data.cFileName, sizeof(data.cFileName)));
        bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // "." and ".." end in a dot like a real folder name would, and queued again they
        // would make the walk endless; they are never entries of the tree.
        bool dots = name == "." || name == "..";
        if (!dots && !IsFiltered(folder, name, isFolder)) {
            std::string path = folder + "\\" + name;
            if (isFolder) {
                // The path rules drop one trailing dot of a component; ".\" keeps it.
                if (!name.empty() && name.back() == '.') path += ".\\";
                result = OnFolder(path);
                if (result != 0) break;
                m_pendingFolders.push_back(std::move(path));
            } else {
                // The same rule for a file: the extra dot is the one the path rules drop.
                if (!name.empty() && name.back() == '.') path += ".";
                result = OnFile(path, data);
                if (result != 0) break;
            }
        }
        if (!FindNextFileA(find, &data)) {
            int code = LastErrorOr(-1);
            if (code != ERROR_NO_MORE_FILES) result = code;
            break;
        }
    }
    FindClose(find);
    return result;
}
