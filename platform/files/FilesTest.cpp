/*
 * Drives the Win32-style file calls against real files on Linux and checks results, last errors
 * and on-disk state against what Windows gives. Tests build files in a fresh TempDir with plain
 * POSIX or stdio calls, act through the Win32 call, then look again with stat or access, so the
 * layer isn't judged only by its own answers. WriteText, Open, TryOpen and List carry the shared
 * setup, and RunShareCases feeds one table to both the same-process and the cross-process sharing
 * tests. The last error is read straight after the call it belongs to, because a later call may
 * overwrite it. Last-error and output variables are often preset to odd values to prove that a
 * call really wrote them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/Path.h"
#include "platform/files/ShareMode.h"
#include "platform/testing/TestSupport.h"
#include "platform/Win32.h"

using platform::RunInChild;
using platform::TempDir;

namespace {

// Short forms that keep a row of kShareCases on one line. The s prefix marks a share mode, so sRW
// is 0x1 | 0x2 = 0x3, while RW is an access mask, 0xC0000000.
constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;
constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD sR = FILE_SHARE_READ;
constexpr DWORD sW = FILE_SHARE_WRITE;
constexpr DWORD sRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Writes through stdio rather than the layer, so the setup leaves no share record behind. It has
// to stay void, since ASSERT_NE returns without a value, and that return leaves only this helper,
// not the calling test.
void WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// The defaults suit a plain open of a file that is already there; tests that create, truncate or
// set flags pass the last two arguments.
HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
            DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// 0 when the open succeeds, else its last error (fits an exit status for the codes met).
DWORD TryOpen(const std::string& path, DWORD access, DWORD share) {
    HANDLE h = Open(path, access, share);
    // The code is fetched before anything else runs, because another call could replace the last
    // error.
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}

// One pair of opens on the same file. The first is expected to succeed; expected is what the
// second gives while the first is still held.
struct ShareCase {
    DWORD firstAccess, firstShare;
    DWORD secondAccess, secondShare;
    DWORD expected;  // 0 or ERROR_SHARING_VIOLATION
};

// Both directions of the rule: the existing open must share what the newcomer asks for,
// and the newcomer must share what the existing open holds.
const ShareCase kShareCases[] = {
    {R, sRW, R, sRW, 0},
    {R, sR, R, sR, 0},
    {R, sRW, R, sR, 0},                        // newcomer refuses writers; there are none
    {R, 0, R, sRW, ERROR_SHARING_VIOLATION},   // existing shares nothing
    {W, 0, R, sRW, ERROR_SHARING_VIOLATION},
    {R, sRW, W, 0, ERROR_SHARING_VIOLATION},   // newcomer refuses the existing reader
    {R, sR, W, sRW, ERROR_SHARING_VIOLATION},  // existing does not share writing
    {R, sRW, W, sRW, 0},
    {W, sR, R, sR, ERROR_SHARING_VIOLATION},   // newcomer refuses the existing writer
    {W, sR, R, sRW, 0},
    {W, sW, W, sW, 0},                         // two writers that share writing
    {RW, sRW, RW, sRW, 0},
    {RW, sR, R, sRW, 0},
    {RW, sR, R, sR, ERROR_SHARING_VIOLATION},
    {0, 0, R, 0, 0},                           // access 0 conflicts with nothing
    {R, 0, 0, 0, 0},
    {GENERIC_ALL, sRW, R, sRW, ERROR_SHARING_VIOLATION},  // all access includes delete
    {GENERIC_ALL, sRW | FILE_SHARE_DELETE, R, sRW, ERROR_SHARING_VIOLATION},
    {GENERIC_ALL, sRW | FILE_SHARE_DELETE, R, sRW | FILE_SHARE_DELETE, 0},
};

}  // namespace

// Holds each case's first open while secondOpen tries the second one.
static void RunShareCases(const std::function<DWORD(const std::string&, const ShareCase&)>& secondOpen) {
    TempDir dir;
    // One file serves all the rows, so a record left behind by one row would make a later one
    // fail.
    std::string file = dir / "f.bin";
    WriteText(file, "data");
    for (const auto& c : kShareCases) {
        // Names the failing row in hexadecimal, such as 80000000/3 then 40000000/0 for a reader
        // sharing both followed by a writer sharing nothing.
        SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                        << c.secondAccess << "/" << c.secondShare);
        HANDLE first = Open(file, c.firstAccess, c.firstShare);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        EXPECT_EQ(secondOpen(file, c), c.expected);
        // Closing the first handle is what must lift the conflict: the same second open is then
        // tried alone and has to succeed, even in the rows that expected error 32.
        CloseHandle(first);
        // The record goes with the handle.
        EXPECT_EQ(TryOpen(file, c.secondAccess, c.secondShare), 0u);
    }
}

TEST(ShareModes, ConflictsAsWindowsWithinOneProcess) {
    RunShareCases([](const std::string& file, const ShareCase& c) { return TryOpen(file, c.secondAccess, c.secondShare); });
}

TEST(ShareModes, ConflictsAsWindowsBetweenProcesses) {
    // The parent keeps the first handle open while the child tries the second, so the conflict
    // shows only if the share record is visible outside the process that made it. The DWORD
    // travels back as the child's int result, and 32 fits an exit status.
    RunShareCases([](const std::string& file, const ShareCase& c) {
        return static_cast<DWORD>(
            RunInChild([&] { return static_cast<int>(TryOpen(file, c.secondAccess, c.secondShare)); }));
    });
}

TEST(ShareModes, RecordWorksOnAnyDescriptorWriteOnlyIncluded) {
    TempDir dir;
    std::string file = dir / "disk.img";
    WriteText(file, "data");
    // Raw descriptors are used here so that ShareModeLock is tested by itself, on a descriptor
    // that cannot read, without CreateFileA choosing the open flags.
    int writeOnly = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    {
        // The inner block ends the life of both lock objects before writeOnly is closed, so
        // neither outlives the descriptor it was acquired on.
        platform::ShareModeLock writer;
        // Acquire takes a descriptor, an access mask and a share mode, and returns 0 or a Windows
        // error code. Share mode 0 makes this writer refuse all further access that can conflict.
        ASSERT_EQ(writer.Acquire(writeOnly, GENERIC_WRITE, 0), 0u);
        int readOnly = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(readOnly, 0);
        platform::ShareModeLock reader;
        EXPECT_EQ(reader.Acquire(readOnly, GENERIC_READ, sRW), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // The same conflict must appear through CreateFileA, which shows that a record made
        // directly on a descriptor and one made by a handle meet on the same file.
        EXPECT_EQ(TryOpen(file, R, sRW), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        writer.Release();
        // The reader object that was refused is used again without any reset, so a failed Acquire
        // must leave it able to try again once the writer has let go.
        EXPECT_EQ(reader.Acquire(readOnly, GENERIC_READ, sRW), 0u);
        reader.Release();
        close(readOnly);
    }
    close(writeOnly);
}

TEST(ShareModes, RefusedOpenDoesNotTruncate) {
    TempDir dir;
    std::string file = dir / "f.bin";
    WriteText(file, "keep me");
    HANDLE reader = Open(file, R, sR);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS would empty the file if it succeeded. The sharing check therefore has to come
    // before the truncation; in the other order the open would still fail with 32, but the data
    // would already be lost.
    EXPECT_EQ(Open(file, W, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    LARGE_INTEGER size;
    // The size is asked through the reader's handle, which was open all along: "keep me" is 7
    // bytes, and a truncation would show here as 0.
    ASSERT_TRUE(GetFileSizeEx(reader, &size));
    EXPECT_EQ(size.QuadPart, 7);
    CloseHandle(reader);
}

TEST(ShareModes, DeleteAndRenameNeedDeleteSharing) {
    TempDir dir;
    std::string file = dir / "f.bin";
    WriteText(file, "x");
    // Reading and writing are shared but deleting is not. Delete and rename both count as wanting
    // delete access, so each must fail with 32 while this handle is open.
    HANDLE h = Open(file, R, sRW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileA(file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileA(file.c_str(), (dir / "g.bin").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(h);
    // With FILE_SHARE_DELETE added, the delete succeeds although the handle is still open, and the
    // handle must still be there to close afterwards.
    h = Open(file, R, sRW | FILE_SHARE_DELETE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeleteFileA(file.c_str()));
    CloseHandle(h);
}

TEST(FileErrors, MissingFileAndMissingFolderGiveWindowsCodes) {
    TempDir dir;
    WriteText(dir / "file", "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    // A path and the code that each failing call must give for it. The paths mix '/' and '\' on
    // purpose, since both have to lead to the same answer.
    struct Case {
        std::string path;
        DWORD expected;
    };
    const Case cases[] = {
        {dir / "missing", ERROR_FILE_NOT_FOUND},
        {dir / "sub\\missing", ERROR_FILE_NOT_FOUND},
        {dir / "nodir\\missing", ERROR_PATH_NOT_FOUND},
        {dir / "nodir/deeper/missing", ERROR_PATH_NOT_FOUND},
        {dir / "file\\below", ERROR_PATH_NOT_FOUND},  // a file on the way is no folder
    };
    // Open, attribute query, delete and folder removal must agree on the code for one path: 2 when
    // only the last name is missing, 3 when something before it is missing or is not a folder.
    // PathFileExistsA is checked for its result alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Open(c.path, R, sRW), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.expected);
        EXPECT_EQ(GetFileAttributesA(c.path.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), c.expected);
        EXPECT_FALSE(DeleteFileA(c.path.c_str()));
        EXPECT_EQ(GetLastError(), c.expected);
        EXPECT_FALSE(RemoveDirectoryA(c.path.c_str()));
        EXPECT_EQ(GetLastError(), c.expected);
        EXPECT_FALSE(PathFileExistsA(c.path.c_str()));
    }
    // Only one level is created at a time: with nodir absent, making nodir\new fails with 3
    // instead of making both folders.
    EXPECT_FALSE(CreateDirectoryA((dir / "nodir\\new").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CreateDirectoryA((dir / "sub").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(RemoveDirectoryA((dir / "file").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    // Puts a file into sub for the checks that follow. Up to here sub had to be empty, so that the
    // earlier failures could not be blamed on its contents.
    WriteText(dir / "sub/inner", "x");
    EXPECT_FALSE(RemoveDirectoryA((dir / "sub").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    // A folder is not a file to delete, nor to open without backup semantics.
    EXPECT_FALSE(DeleteFileA((dir / "sub").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Open(dir / "sub", R, sRW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A number that was never handed out as a handle must be turned down with an error, not
    // followed as a pointer.
    EXPECT_EQ(CloseHandle(reinterpret_cast<HANDLE>(0x7777)), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(FileDispositions, GiveWindowsResults) {
    TempDir dir;
    std::string file = dir / "f.bin";
    // One disposition tried with the file absent or present. lastError is checked for successful
    // opens too, as CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file yet report
    // ERROR_ALREADY_EXISTS.
    struct Case {
        const char* what;
        bool existsBefore;
        DWORD disposition;
        bool opens;
        DWORD lastError;
        LONGLONG sizeAfter;  // -1: no file
    };
    const Case cases[] = {
        {"create new, absent", false, CREATE_NEW, true, 0, 0},
        {"create new, present", true, CREATE_NEW, false, ERROR_FILE_EXISTS, 5},
        {"create always, absent", false, CREATE_ALWAYS, true, 0, 0},
        {"create always, present", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, 0},
        {"open existing, absent", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
        {"open existing, present", true, OPEN_EXISTING, true, 0, 5},
        {"open always, absent", false, OPEN_ALWAYS, true, 0, 0},
        {"open always, present", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, 5},
        {"truncate existing, absent", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
        {"truncate existing, present", true, TRUNCATE_EXISTING, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from no file at all; the result is ignored because the file may already
        // be absent.
        unlink(file.c_str());
        if (c.existsBefore) WriteText(file, "12345");
        // A stale code stands in the last error before the open. The rows that expect 0 therefore
        // pass only if a successful open clears it, and 1234 showing up means the call left it
        // alone.
        SetLastError(1234);
        HANDLE h = Open(file, RW, 0, c.disposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(GetLastError(), c.lastError);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        struct stat st;
        // Looked up after the handle is closed, by stat and not through the layer. For "create
        // always, present" the 5 bytes of "12345" become 0; for "open always, present" they stay
        // 5.
        EXPECT_EQ(stat(file.c_str(), &st) == 0 ? st.st_size : -1, c.sizeAfter);
    }
    // The last row left the file in place, so this failure cannot be a missing file: truncating
    // needs write access, and read access alone is a bad parameter.
    EXPECT_EQ(Open(file, R, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Disposition 0 lies outside the defined range of 1 to 5.
    EXPECT_EQ(Open(file, R, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(FileIo, ShortReadAtEndSucceedsAndLeavesHandleEof) {
    TempDir dir;
    std::string file = dir / "f.bin";
    // 100 bytes read in steps of 60 give 60, then 40, then 0. All three reads return TRUE; the
    // byte count and the last error tell them apart.
    WriteText(file, std::string(100, 'a'));
    HANDLE h = Open(file, R, sR);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[200];
    DWORD got = 0;
    SetLastError(0);
    ASSERT_TRUE(ReadFile(h, buf, 60, &got, nullptr));
    EXPECT_EQ(got, 60u);
    EXPECT_EQ(GetLastError(), 0u);  // a full read leaves the last error alone
    ASSERT_TRUE(ReadFile(h, buf, 60, &got, nullptr));
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    // Clears the code left by the second read, so that the ERROR_HANDLE_EOF seen below must come
    // from the read that starts exactly at the end.
    SetLastError(0);
    ASSERT_TRUE(ReadFile(h, buf, 60, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    // No write access, no writing.
    EXPECT_FALSE(WriteFile(h, buf, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);
}

TEST(FileIo, SeeksExactlyBeyondFourGigabytesInSparseFiles) {
    TempDir dir;
    std::string file = dir / "sparse.bin";
    HANDLE h = Open(file, RW, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 5 GiB + 123 does not fit in 32 bits: the high half is 1 and the low half 1073741947. An
    // offset cut to 32 bits anywhere would land near 1 GiB and show in the checks below.
    const LONGLONG far = 5LL * 1024 * 1024 * 1024 + 123;
    LARGE_INTEGER to, at;
    to.QuadPart = far;
    ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
    EXPECT_EQ(at.QuadPart, far);
    DWORD done = 0;
    // The write starts at the far offset, so the file becomes far + 4 bytes long while nearly all
    // of it is a hole.
    ASSERT_TRUE(WriteFile(h, "WXYZ", 4, &done, nullptr));
    EXPECT_EQ(done, 4u);
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, far + 4);
    DWORD high = 0;
    // The low half is the return value and the high half goes out through the pointer, which makes
    // the size 1 x 2^32 + 1073741951.
    EXPECT_EQ(GetFileSize(h, &high), static_cast<DWORD>(far + 4));
    EXPECT_EQ(high, 1u);

    // From the end, backwards, with the 32-bit form and its high part.
    to.QuadPart = -4;
    // Four bytes back from the end is the W of "WXYZ", so the pointer is at far again and the next
    // read of two bytes gives "WX".
    ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_END));
    EXPECT_EQ(at.QuadPart, far);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(h, buf, 2, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "WX");
    // The high part is input and output at once: it goes in as 1 and joins the low part to form
    // far + 2, where "YZ" starts. The low part stays positive as a LONG, about 1 GiB.
    LONG hi = static_cast<LONG>(far >> 32);
    EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(far & 0xFFFFFFFF) + 2, &hi, FILE_BEGIN),
              static_cast<DWORD>(far + 2));
    ASSERT_TRUE(ReadFile(h, buf, 2, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "YZ");
    // The 32-bit form without a high part cannot reach beyond 4 GB.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // An OVERLAPPED gives the position of one transfer.
    OVERLAPPED ov = {};
    // The offset far + 1 is split into two halves. Three bytes from there are "XYZ", whatever the
    // file pointer was before the call.
    ov.u.s.Offset = static_cast<DWORD>(far + 1);
    ov.u.s.OffsetHigh = static_cast<DWORD>((far + 1) >> 32);
    ASSERT_TRUE(ReadFile(h, buf, 3, &done, &ov));
    EXPECT_EQ(std::string(buf, done), "XYZ");
    EXPECT_EQ(ov.InternalHigh, 3u);

    // The hole reads as zeros.
    to.QuadPart = 4LL * 1024 * 1024 * 1024;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    // Filled with ones first, so that the zeros expected below must have been written by the read.
    std::memset(buf, 1, sizeof(buf));
    ASSERT_TRUE(ReadFile(h, buf, 8, &done, nullptr));
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));

    // At the largest offset a read finds the end, a write has no room.
    to.QuadPart = 0x7FFFFFFFFFFFFFFFLL - 2;
    // The pointer may stand far beyond the end of the file. From 2^63 - 3 a read of 8 finds no
    // data and succeeds with 0 bytes, while a write of 8 would end past the largest signed 64-bit
    // offset and must fail.
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    EXPECT_TRUE(ReadFile(h, buf, 8, &done, nullptr));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(WriteFile(h, buf, 8, &done, nullptr));
    to.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
    // Moving on by 2^63 - 1 from a position near the same limit overflows a signed 64-bit sum.
    // That has to be caught and reported as a negative seek, not wrapped round.
    EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

    to.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

    // Cut back to 4 GB + 1.
    to.QuadPart = 4LL * 1024 * 1024 * 1024 + 1;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    // The end is set at the file pointer, so the seek just before it decides the new size. "WXYZ"
    // and most of the fifth gigabyte are cut off.
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, to.QuadPart);
    ASSERT_TRUE(FlushFileBuffers(h));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, so this compares the space really used with 1 MiB. A
    // layer that filled the hole with written zeros would use over 4 GiB.
    EXPECT_LT(st.st_blocks * 512, 1024 * 1024) << "the file should stay sparse";
    CloseHandle(h);
}

TEST(FileIo, DeleteOnCloseRemovesTheFileWithItsLastHandle) {
    TempDir dir;
    std::string file = dir / "scratch";
    // CREATE_NEW makes sure the file is this handle's own. The file keeps its name while the
    // handle is open and loses it on close.
    HANDLE h = Open(file, RW, FILE_SHARE_DELETE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    CloseHandle(h);
    EXPECT_EQ(access(file.c_str(), F_OK), -1);
    // A refused open takes nothing away.
    WriteText(file, "keep");
    HANDLE holder = Open(file, R, 0);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The holder shares nothing, so this open fails with its delete flag set. The flag must take
    // effect only for an open that succeeded, or a refused caller would remove a file another one
    // is using.
    EXPECT_EQ(Open(file, R, sRW, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    CloseHandle(holder);
}

TEST(FileIo, FullDiskFailsTheWriteWithDiskFull) {
    // /dev/full is the Linux device on which a write fails with "no space left", which gives a
    // full disk without filling one.
    HANDLE h = Open("/dev/full", W, sRW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[16] = {};
    // Preset to 99 so that the 0 expected after the failure has to be stored by WriteFile.
    DWORD done = 99;
    EXPECT_FALSE(WriteFile(h, buf, sizeof(buf), &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(done, 0u);
    CloseHandle(h);
}

TEST(FileIo, DeviceIoControlOnAFileIsAnInvalidFunction) {
    TempDir dir;
    HANDLE h = Open(dir / "f", RW, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD returned = 99;
    char out[16];
    EXPECT_FALSE(DeviceIoControl(h, 0x70000, nullptr, 0, out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(returned, 0u);
    CloseHandle(h);
    // The same call on the closed handle gives a different code: the handle is checked before the
    // control code is considered, so ERROR_INVALID_HANDLE wins over ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(DeviceIoControl(h, 0x70000, nullptr, 0, out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(FileIo, FifoInAFolderNeverBlocks) {
    TempDir dir;
    std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA((dir / "pipe").c_str(), &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // Marked as a device, so that a folder walk can leave it out.
    EXPECT_EQ(fd.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DEVICE));
    FindClose(find);
    // Opening for reading with no writer would block a plain open; reading finds nothing.
    HANDLE h = Open(fifo, R, sRW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[4];
    DWORD got = 7;
    // With no writer at the other end the read succeeds with 0 bytes, like a read at the end of a
    // file; got starts at 7, so the 0 is a stored result.
    EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &got, nullptr));
    EXPECT_EQ(got, 0u);
    CloseHandle(h);
}

namespace {

// Collects the names matching a pattern in the order the search gives them. When attributes is
// given, it gets one entry for each name, so the same index serves both. A search that cannot
// start gives an empty list.
std::vector<std::string> List(const std::string& pattern, std::vector<DWORD>* attributes = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileA has already filled fd with the first match, so the body runs before
    // FindNextFileA is asked for the next one.
    do {
        names.push_back(fd.cFileName);
        if (attributes) attributes->push_back(fd.dwFileAttributes);
    } while (FindNextFileA(h, &fd));
    // Proves that the loop stopped at the end of the list and not on another error. It stands
    // before FindClose, which might change the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    return names;
}

}  // namespace

TEST(FindFiles, ListsDotEntriesFirstAndMatchesWindowsPatterns) {
    TempDir dir;
    WriteText(dir / "a", "1");
    WriteText(dir / "b.txt", "22");
    WriteText(dir / "C.TXT", "333");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
    std::string win = platform::ToWindowsPath(dir.path());

    std::vector<DWORD> attrs;
    auto all = List(win + "\\*", &attrs);
    // The order is part of the check: names are sorted with letter case ignored, so "C.TXT"
    // follows "b.txt", where plain byte order would put it before "a". The attribute indexes below
    // rely on this order: 4 is C.TXT, 5 is link and 6 is sub.
    ASSERT_EQ(all, (std::vector<std::string>{".", "..", "a", "b.txt", "C.TXT", "link", "sub"}));
    EXPECT_EQ(attrs[0], static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(attrs[4], static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_FALSE(attrs[5] & FILE_ATTRIBUTE_DIRECTORY) << "a link to a folder is not a folder for the walk";
    EXPECT_EQ(attrs[6], static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    };
    // "*.*" also matches names without a dot, such as "a" and "sub", which is the Windows rule and
    // not the usual shell one. The dot entries appear only where the pattern fits them: "*.txt"
    // leaves both out, and "?" takes "." but not "..".
    const Case cases[] = {
        {"*.*", {".", "..", "a", "b.txt", "C.TXT", "link", "sub"}},
        {"*.txt", {"b.txt", "C.TXT"}},
        {"?", {".", "a"}},  // "." is one character too
        {"?.t?t", {"b.txt", "C.TXT"}},
        {"s*", {"sub"}},
        {"b.txt", {"b.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(List(win + "\\" + c.pattern), c.names);
    }

    WIN32_FIND_DATAA fd;
    EXPECT_EQ(FindFirstFileA((win + "\\b.txt").c_str(), &fd) != INVALID_HANDLE_VALUE, true);
    EXPECT_EQ(fd.nFileSizeLow, 2u);
    // Three ways to find nothing: a pattern without a match and a plain missing name both give 2,
    // since their folder exists; a missing folder before the pattern gives 3.
    EXPECT_EQ(FindFirstFileA((win + "\\zz*").c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileA((win + "\\nodir\\*").c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(FindFirstFileA((win + "\\missing").c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    auto root = List("/*");
    // Has to be an ASSERT, because root[0] below needs at least one entry.
    ASSERT_FALSE(root.empty());
    EXPECT_NE(root[0], ".") << "a root lists no dot entries";
}

TEST(FileAttributes, FollowTheOwnersWritePermission) {
    TempDir dir;
    std::string file = dir / "f";
    WriteText(file, "x");
    EXPECT_EQ(GetFileAttributesA(file.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesA(dir.path().c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // Setting read-only replaces the whole reported value: the file reads back as 0x1, without the
    // archive bit it had before.
    ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA(file.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // Windows deletes no read-only file, root or not.
    EXPECT_FALSE(DeleteFileA(file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // FILE_ATTRIBUTE_NORMAL is a way to say "no special attributes": it lifts read-only, and the
    // file then reads back as ARCHIVE (0x20), not as NORMAL. Without this step the delete below
    // would be refused like the one above.
    ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA(file.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_TRUE(DeleteFileA(file.c_str()));
}

TEST(FileInformation, SerialAndIndexNameTheFileWhateverPathReachedIt) {
    TempDir dir;
    std::string file = dir / "f", other = dir / "g";
    WriteText(file, "12345");
    WriteText(other, "x");
    // A hard link is a second name for the same inode, so f and hard must have one identity, while
    // g lies on the same volume but is another file.
    ASSERT_EQ(link(file.c_str(), (dir / "hard").c_str()), 0);
    std::string through = dir.path() + "\\.\\hard";  // another spelling, another name
    // All three share reading and writing. That matters for a and b, which are two opens of the
    // same file and would otherwise have to fit each other's share modes.
    HANDLE a = Open(file, R, sRW), b = Open(through, R, sRW), c = Open(other, R, sRW);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION ia{}, ib{}, ic{};
    ASSERT_TRUE(GetFileInformationByHandle(a, &ia));
    ASSERT_TRUE(GetFileInformationByHandle(b, &ib));
    ASSERT_TRUE(GetFileInformationByHandle(c, &ic));
    EXPECT_EQ(ia.dwVolumeSerialNumber, ib.dwVolumeSerialNumber);
    EXPECT_EQ(ia.nFileIndexHigh, ib.nFileIndexHigh);
    EXPECT_EQ(ia.nFileIndexLow, ib.nFileIndexLow);
    EXPECT_EQ(ia.dwVolumeSerialNumber, ic.dwVolumeSerialNumber);
    // The index is a pair, so two files may agree in one half; only both halves being equal would
    // make them the same file.
    EXPECT_FALSE(ia.nFileIndexHigh == ic.nFileIndexHigh && ia.nFileIndexLow == ic.nFileIndexLow);
    // The two links are the names f and hard; opening the file twice adds nothing to the count.
    EXPECT_EQ(ia.nNumberOfLinks, 2u);
    EXPECT_EQ(ia.nFileSizeLow, 5u);
    EXPECT_EQ(ia.nFileSizeHigh, 0u);
    EXPECT_EQ(ia.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    // The handle is still open here, so the null output pointer is the only thing wrong with the
    // call.
    EXPECT_FALSE(GetFileInformationByHandle(a, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);
    BY_HANDLE_FILE_INFORMATION none{};
    EXPECT_FALSE(GetFileInformationByHandle(a, &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(FileTimes, RoundTripThroughSetFileTimeAndFollowTheUnixEpoch) {
    TempDir dir;
    std::string file = dir / "f";
    WriteText(file, "x");
    // Unix 1000000000.000000500 s is FILETIME (1000000000 + 11644473600) x 10^7 + 5.
    timespec times[2] = {{1000000000, 500}, {1000000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data));
    // A FILETIME counts steps of 100 ns from 1601, and 11644473600 is the number of seconds from
    // then to 1970. The 500 ns are 5 steps, giving 126444736000000005, so a conversion that rounds
    // to microseconds would lose the last digit.
    ULONGLONG expected = (1000000000ULL + 11644473600ULL) * 10000000ULL + 5;
    // Joins the halves as unsigned 64-bit numbers; the cast comes before the shift because a
    // 32-bit DWORD cannot be shifted by 32.
    auto value = [](const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; };
    EXPECT_EQ(value(data.ftLastWriteTime), expected);
    EXPECT_EQ(value(data.ftLastAccessTime), expected);
    EXPECT_EQ(data.nFileSizeLow, 1u);

    HANDLE h = Open(file, RW, sRW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME creation0, write, access;
    // Taken before SetFileTime, so that the creation time can be compared with it afterwards. The
    // null pointers ask for no other time.
    ASSERT_TRUE(GetFileTime(h, &creation0, nullptr, nullptr));
    // The write and access times differ in both halves, so swapped arguments or mixed halves would
    // show in the round trip.
    write.dwLowDateTime = 0x12345670;
    write.dwHighDateTime = 0x01D00000;
    access.dwLowDateTime = 0x0ABCDEF0;
    access.dwHighDateTime = 0x01C00000;
    FILETIME creation = write;  // dropped: Linux keeps the birth time
    ASSERT_TRUE(SetFileTime(h, &creation, &access, &write));
    FILETIME c2, a2, w2;
    ASSERT_TRUE(GetFileTime(h, &c2, &a2, &w2));
    EXPECT_EQ(value(w2), value(write));
    EXPECT_EQ(value(a2), value(access));
    EXPECT_EQ(value(c2), value(creation0));
    // A zero time leaves that time as it is.
    FILETIME zero = {0, 0};
    // A null pointer and a zero FILETIME both mean "do not change". Taken literally, the zero
    // would set the time to 1601.
    ASSERT_TRUE(SetFileTime(h, nullptr, &zero, &zero));
    ASSERT_TRUE(GetFileTime(h, nullptr, &a2, &w2));
    EXPECT_EQ(value(w2), value(write));
    CloseHandle(h);

    // A folder opens for its times with backup semantics.
    HANDLE folder = Open(dir.path(), GENERIC_WRITE, sRW, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(folder, nullptr, &write, &write));
    ASSERT_TRUE(GetFileAttributesExA(dir.path().c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(value(data.ftLastWriteTime), value(write));
    CloseHandle(folder);
}

TEST(ProcessPaths, ModuleFileNameUsesBackslashesAndMapsBack) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
    ASSERT_GT(n, 0u);
    // A length below the buffer size means the path was not cut. The checks on its last part
    // depend on that.
    ASSERT_LT(n, sizeof(path));
    std::string p(path);
    EXPECT_EQ(p.find('/'), std::string::npos);
    ASSERT_NE(p.rfind('\\'), std::string::npos);
    // The expected name is that of the test program itself, so renaming the built program means
    // changing this string as well.
    EXPECT_EQ(p.substr(p.rfind('\\') + 1), "platform_files_FilesTest");
    HANDLE h = Open(p, R, sR);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Cut at the last backslash: the program's folder.
    std::string folder = p.substr(0, p.rfind('\\'));
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

    char small[4];
    // A buffer that is too small gets as much as fits: 3 characters and the closing zero. The
    // return value is then the buffer size, 4, and not the length needed, so callers detect a cut
    // path by comparing with the size they passed.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof(small)), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small[3], '\0');
}

TEST(ProcessPaths, CurrentDirectoryRoundTrips) {
    TempDir dir;
    char saved[4096];
    // The current directory belongs to the whole process. It is saved here and put back below, so
    // that later tests do not run from inside a temporary folder that is going away.
    ASSERT_GT(GetCurrentDirectoryA(sizeof(saved), saved), 0u);
    std::string win = platform::ToWindowsPath(dir.path());
    ASSERT_TRUE(SetCurrentDirectoryA(win.c_str()));
    char now[4096];
    DWORD n = GetCurrentDirectoryA(sizeof(now), now);
    EXPECT_EQ(std::string(now, n), win);
    // Two meanings of the return value: on success the length without the closing zero, with too
    // small a buffer the size needed including it, hence the + 1.
    EXPECT_EQ(GetCurrentDirectoryA(2, now), win.size() + 1);
    HANDLE h = Open("rel.txt", W, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    char full[4096];
    LPSTR part = nullptr;
    // The path is worked out as text: sub does not exist, yet "sub\.." cancels out, and the
    // trailing dot of "rel.txt." is dropped as Windows does. The result needs no file to be there.
    n = GetFullPathNameA("sub\\..\\rel.txt.", sizeof(full), full, &part);
    EXPECT_EQ(std::string(full, n), win + "\\rel.txt");
    ASSERT_NE(part, nullptr);
    // part points into full, at the character after the last separator, so it is valid only as
    // long as that buffer.
    EXPECT_STREQ(part, "rel.txt");
    EXPECT_TRUE(PathFileExistsA(full));
    ASSERT_TRUE(SetCurrentDirectoryA(saved));
    WriteText(dir / "plain", "x");
    EXPECT_FALSE(SetCurrentDirectoryA((dir / "plain").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    char temp[MAX_PATH];
    n = GetTempPathA(sizeof(temp), temp);
    ASSERT_GT(n, 0u);
    // The temporary folder comes with a closing backslash, so a file name can be appended
    // directly, and the path must still resolve to a folder with it.
    EXPECT_EQ(temp[n - 1], '\\');
    EXPECT_EQ(GetFileAttributesA(temp) & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST(FileNames, MoveAndCopyRefuseOrReplaceAsWindows) {
    TempDir dir;
    std::string a = dir / "a", b = dir / "b", c = dir / "c";
    WriteText(a, "aaa");
    WriteText(b, "b");
    // A plain move never overwrites: b exists, so the call fails and a stays where it is for the
    // next step.
    EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetFileAttributesA(a.c_str()), INVALID_FILE_ATTRIBUTES);
    // The last argument is failIfExists. The first copy creates c; the second finds it and fails
    // with ERROR_FILE_EXISTS, a different code from the ERROR_ALREADY_EXISTS of a refused move.
    ASSERT_TRUE(CopyFileA(b.c_str(), c.c_str(), TRUE));
    EXPECT_FALSE(CopyFileA(b.c_str(), c.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    WIN32_FILE_ATTRIBUTE_DATA db, dc;
    ASSERT_TRUE(GetFileAttributesExA(b.c_str(), GetFileExInfoStandard, &db));
    ASSERT_TRUE(GetFileAttributesExA(c.c_str(), GetFileExInfoStandard, &dc));
    // 3 bytes is the size of "aaa", so b really took over the content of a; the old "b" would give
    // 1.
    EXPECT_EQ(dc.nFileSizeLow, 3u);
    // A copy keeps the source's write time. The low half alone spans about 429 seconds in steps of
    // 100 ns, so even a copy stamped moments later would differ here.
    EXPECT_EQ(dc.ftLastWriteTime.dwLowDateTime, db.ftLastWriteTime.dwLowDateTime);
    EXPECT_FALSE(MoveFileA((dir / "none").c_str(), (dir / "x").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(FilePaths, BackslashesRepeatedSeparatorsAndTrailingDotsReachTheSameFile) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    std::string win = platform::ToWindowsPath(dir.path());
    // Doubled separators count as one and the dot at the end of each name is dropped, so this
    // creates sub/file and not names ending in a dot. The stat below confirms the real name on
    // disk.
    HANDLE h = Open(win + "\\\\sub.\\\\file.", W, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    struct stat st;
    EXPECT_EQ(stat((dir / "sub/file").c_str(), &st), 0);
    // Both separators in one path, with "." skipped and "x/.." cancelled although no x exists;
    // handing the path to Linux unchanged would fail on x.
    EXPECT_EQ(GetFileAttributesA((win + "/sub/./x/../file").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    // A "\\?\" prefix followed by an ordinary path must reach that file, although the same prefix
    // also introduces device names.
    EXPECT_EQ(GetFileAttributesA(("\\\\?\\" + win + "\\sub\\file").c_str()),
              static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
}
