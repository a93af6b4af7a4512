// A breadth-first walk of a folder tree that calls a virtual operation for every folder
// and file it meets, leaving out entries whose name or full path is on its filter lists.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/Win32.h"

class CFolderVisit {
public:
    CFolderVisit() = default;
    virtual ~CFolderVisit() = default;
    CFolderVisit(const CFolderVisit&) = delete;
    CFolderVisit& operator=(const CFolderVisit&) = delete;

    // A non-zero result of OnFolder or OnFile ends the whole walk with that result.
    virtual int OnFolder(const std::string& path);
    virtual int OnFile(const std::string& path, const WIN32_FIND_DATAA& findData);
    // True when the entry is on a filter list; both lists apply to files and folders.
    virtual bool IsFiltered(const std::string& folder, const std::string& name, bool isFolder);
    virtual void OnError(DWORD code, const std::string& path);

    // 0 when every folder was listed, else the first non-zero callback result or the
    // Windows error that ended a listing.
    int Visit(const std::string& root);
    int VisitFolder(const std::string& folder);

    std::deque<std::string> m_pendingFolders;
    std::vector<std::string> m_filterPaths;
    std::vector<std::string> m_filterNames;
    std::string m_root;
};

// Letter case ignored, as the walk compares names and paths.
bool EqualNoCase(const std::string& a, const std::string& b);
