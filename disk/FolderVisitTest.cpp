/*
 * Runs CFolderVisit over small real folder trees and compares the callbacks it makes with an
 * expected list. RecordingVisit overrides the callbacks, keeps their paths in order and can fail
 * at a chosen file to stop the walk. Trees are made with forward slashes, while the walk reports
 * paths joined with backslashes.
 */
#include "disk/FolderVisit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "disk/DeviceTestSupport.h"

namespace {

// Records every callback as "D path" or "F path".
class RecordingVisit : public CFolderVisit {
public:
    int OnFolder(const std::string& path) override {
        calls.push_back("D " + path);
        return 0;
    }
    int OnFile(const std::string& path, const WIN32_FIND_DATAA&) override {
        calls.push_back("F " + path);
        ++files;
        // The call is recorded before it fails, so the failing file is the last entry. Counting
        // starts at 1, so the default of -1 matches no file.
        return files == failAtFile ? -1 : 0;
    }
    void OnError(DWORD code, const std::string& path) override {
        errors.push_back(path);
        errorCode = code;
    }
    std::vector<std::string> calls;
    std::vector<std::string> errors;
    DWORD errorCode = 0;
    int files = 0;
    int failAtFile = -1;
};

void MakeTree(const TempDir& dir, const std::vector<std::string>& folders, const std::vector<std::string>& files) {
    // mkdir makes one level at a time, so parents must stand before their children in the list.
    for (const std::string& f : folders) ASSERT_EQ(mkdir((dir / f).c_str(), 0755), 0) << f;
    for (const std::string& f : files) WriteWholeFile(dir / f, "x");
}

}  // namespace

TEST(FolderVisit, EmptyRootEndsWithoutCallbacksEvenUnfiltered) {
    TempDir dir;
    RecordingVisit visit;  // no filter names: the walk itself must skip "." and ".."
    EXPECT_EQ(visit.Visit(dir.path()), 0);
    // The root itself is not announced; OnFolder is called just for folders found inside a
    // listing.
    EXPECT_TRUE(visit.calls.empty());
    EXPECT_TRUE(visit.m_pendingFolders.empty());
}

TEST(FolderVisit, WalksBreadthFirstAnnouncingFoldersWhenFound) {
    TempDir dir;
    MakeTree(dir, {"a", "a/deep", "b"}, {"a/deep/f3", "a/f2", "f1"});
    RecordingVisit visit;
    ASSERT_EQ(visit.Visit(dir.path()), 0);
    const std::string r = dir.path();
    // A folder is announced when its parent is listed but read later, so b and f1 come before
    // a\deep. The exact sequence needs listings in name order.
    std::vector<std::string> expected = {
        "D " + r + "\\a", "D " + r + "\\b", "F " + r + "\\f1",
        "D " + r + "\\a\\deep", "F " + r + "\\a\\f2",
        "F " + r + "\\a\\deep\\f3",
    };
    EXPECT_EQ(visit.calls, expected);
    EXPECT_EQ(visit.m_root, r);
}

TEST(FolderVisit, FolderEndingInDotIsQueuedWithDotBackslashAndListed) {
    TempDir dir;
    MakeTree(dir, {"data."}, {"data./inner"});
    RecordingVisit visit;
    ASSERT_EQ(visit.Visit(dir.path()), 0);
    // The walk adds ".\" to "data.", giving "data..\". Joining a child then puts one more
    // backslash after the one already there.
    const std::string folder = dir.path() + "\\data..\\";
    ASSERT_EQ(visit.calls.size(), 2u);
    EXPECT_EQ(visit.calls[0], "D " + folder);
    EXPECT_EQ(visit.calls[1], "F " + folder + "\\inner");
}

TEST(FolderVisit, FiltersByNameAndByPathIgnoringCase) {
    TempDir dir;
    // pagefile.sys is a folder in one place and a file in another, and the name filter must drop
    // both. File x stays unseen because a filtered folder is not queued.
    MakeTree(dir, {"keep", "keep/pagefile.sys", "skipme"}, {"keep/pagefile.sys/x", "pagefile.sys", "keep/other"});
    RecordingVisit visit;
    visit.m_filterNames = {"PAGEFILE.SYS"};
    visit.m_filterPaths = {dir.path() + "\\SKIPME"};
    ASSERT_EQ(visit.Visit(dir.path()), 0);
    std::vector<std::string> expected = {"D " + dir.path() + "\\keep", "F " + dir.path() + "\\keep\\other"};
    EXPECT_EQ(visit.calls, expected);
}

TEST(FolderVisit, CallbackFailureStopsTheWholeWalk) {
    TempDir dir;
    MakeTree(dir, {"sub"}, {"f1", "f2", "f3", "f4", "sub/late"});
    RecordingVisit visit;
    visit.failAtFile = 3;
    EXPECT_EQ(visit.Visit(dir.path()), -1);
    ASSERT_FALSE(visit.calls.empty());
    EXPECT_EQ(visit.calls.back(), "F " + dir.path() + "\\f3");
    // The file in sub would show up if the walk went on to another folder after the failure.
    for (const std::string& call : visit.calls) EXPECT_EQ(call.find("late"), std::string::npos);
    // Nothing is left queued: the object can walk again.
    EXPECT_TRUE(visit.m_pendingFolders.empty());
}

TEST(FolderVisit, UnlistableRootReportsPatternAndCode) {
    TempDir dir;
    RecordingVisit visit;
    std::string root = dir / "missing";
    int result = visit.Visit(root);
    EXPECT_EQ(result, ERROR_PATH_NOT_FOUND);
    ASSERT_EQ(visit.errors.size(), 1u);
    // The error carries the search pattern, not the bare folder, and the same code is returned by
    // Visit.
    EXPECT_EQ(visit.errors[0], root + "\\*");
    EXPECT_EQ(visit.errorCode, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(FolderVisit, LinkToFolderIsAFileAndNotFollowed) {
    TempDir dir;
    MakeTree(dir, {"real"}, {"real/inside"});
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    RecordingVisit visit;
    ASSERT_EQ(visit.Visit(dir.path()), 0);
    int insideSeen = 0;
    for (const std::string& call : visit.calls) insideSeen += call.find("inside") != std::string::npos;
    // Once, through the real folder. Following the link would list the file a second time.
    EXPECT_EQ(insideSeen, 1);
    EXPECT_NE(std::find(visit.calls.begin(), visit.calls.end(), "F " + dir.path() + "\\link"), visit.calls.end());
}
