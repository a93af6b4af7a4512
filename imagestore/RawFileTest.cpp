/*
 * Runs the file record and the folder helper against real files in temporary directories. Folder
 * results are checked with stat rather than through the code under test. The record's tests cover
 * sharing, reopening, sector transfers and offsets above 4 GB; the folder tests cover drive
 * letters, mixed separators, relative paths and files standing in the way. Drive letters come from
 * a table kept in a scoped state directory, which one test fills itself.
 */
#include "imagestore/RawFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files/MachineState.h"
#include "platform/testing/TestSupport.h"

using platform::ScopedStateDir;
using platform::TempDir;

namespace {

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An ASSERT failing in here ends this helper, not the test that called it. The record closes on
// return, so the file can be opened again at once.
void MakeFile(const std::string& path, size_t size) {
    CRawFile f;
    ASSERT_TRUE(f.Open(GENERIC_WRITE, path.c_str(), CREATE_ALWAYS));
    std::vector<unsigned char> data(size);
    // i * 7 alone repeats every 256 bytes and would make all sectors equal; adding the sector
    // number makes neighbouring sectors differ.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 512);
    ASSERT_EQ(f.Write(data.data(), static_cast<DWORD>(size)), size);
}

}  // namespace

TEST(RawFile, ReadersShareWithReadersButNotWithTheWriter) {
    TempDir dir;
    std::string path = dir / "image.img";
    CRawFile writer;
    ASSERT_TRUE(writer.Open(GENERIC_WRITE, path.c_str(), CREATE_ALWAYS));
    CRawFile reader;
    EXPECT_FALSE(reader.Open(GENERIC_READ, path.c_str(), OPEN_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // A failed open keeps the name and the access, and the next one tries again.
    EXPECT_EQ(reader.path, path);
    EXPECT_EQ(reader.access, GENERIC_READ);
    EXPECT_EQ(reader.handle, INVALID_HANDLE_VALUE);
    writer.Close();
    // The record that failed before is used again. Had CREATE_ALWAYS been honoured, it would have
    // emptied the file.
    ASSERT_TRUE(reader.Open(GENERIC_READ, path.c_str(), CREATE_ALWAYS));  // disposition ignored for reading
    CRawFile second;
    EXPECT_TRUE(second.Open(GENERIC_READ, path.c_str(), OPEN_EXISTING));
    CRawFile late;
    // The readers do allow others to write, but a writer shares nothing, so the handles already
    // open make its open fail.
    EXPECT_FALSE(late.Open(GENERIC_WRITE, path.c_str(), CREATE_ALWAYS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(RawFile, OpenOnAnOpenRecordKeepsTheFirstFile) {
    TempDir dir;
    MakeFile(dir / "a", 10);
    CRawFile f;
    ASSERT_TRUE(f.Open(GENERIC_READ, (dir / "a").c_str(), OPEN_EXISTING));
    HANDLE h = f.handle;
    // Open answers true although it was asked for another file and access; the checks below show
    // that the first file stayed.
    EXPECT_TRUE(f.Open(GENERIC_WRITE, (dir / "b").c_str(), CREATE_ALWAYS));
    EXPECT_EQ(f.handle, h);
    EXPECT_EQ(f.path, dir / "a");
    EXPECT_EQ(f.access, GENERIC_READ);
    // The absence of "b" shows that the second Open returned before reaching the system, since
    // CREATE_ALWAYS would have made the file.
    EXPECT_EQ(access((dir / "b").c_str(), F_OK), -1);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(f.path.empty());
    // Closing a closed record only clears the path.
    f.path = "left";
    EXPECT_EQ(f.Close(), 0);
    EXPECT_TRUE(f.path.empty());
}

TEST(RawFile, SectorTransfersAreWholeOrNothing) {
    TempDir dir;
    std::string path = dir / "disk.img";
    MakeFile(path, 1024 * 1024);
    CRawFile f;
    ASSERT_TRUE(f.Open(GENERIC_READ, path.c_str(), OPEN_EXISTING));
    std::vector<unsigned char> buf(4 * 512);
    // The file has 2048 sectors, so this is 2047.
    const ULONGLONG last = 1024 * 1024 / 512 - 1;
    EXPECT_EQ(f.ReadSectors(buf.data(), last, 1), 1u);
    // The offset times 7 is a multiple of 256, which leaves the sector number: 2047 cut to a byte
    // is 255.
    EXPECT_EQ(buf[0], static_cast<unsigned char>(last * 512 * 7 + last));
    EXPECT_EQ(f.ReadSectors(buf.data(), last, 2), 0u) << "only 512 bytes arrive";
    EXPECT_EQ(f.ReadSectors(buf.data(), last + 1, 1), 0u);
    // A count whose bytes do not fit one 32-bit transfer is refused, not wrapped.
    EXPECT_EQ(f.ReadSectors(buf.data(), 0, 0x800000u), 0u);
    // 0x800000 x 512 is 2^32, which cut to 32 bits would be 0. The refusal comes before any
    // transfer, so the four-sector buffer is enough here.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The reader has to go first, because opening for writing shares with nobody.
    f.Close();

    CRawFile w;
    ASSERT_TRUE(w.Open(GENERIC_READ | GENERIC_WRITE, path.c_str(), OPEN_EXISTING));
    std::vector<unsigned char> pattern(2 * 512, 0xA5);
    EXPECT_EQ(w.WriteSectors(pattern.data(), 10, 2), 2u);
    EXPECT_EQ(w.ReadSectors(buf.data(), 10, 2), 2u);
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + 1024), pattern);
    // 2^60 x 512 is 2^69, which wraps to 0 in 64 bits: without the range check this would
    // overwrite the first sector.
    EXPECT_EQ(w.WriteSectors(pattern.data(), 1ULL << 60, 1), 0u);
}

TEST(RawFile, SeekAboveFourGigabytesIsExact) {
    TempDir dir;
    std::string path = dir / "big.img";
    CRawFile f;
    ASSERT_TRUE(f.Open(GENERIC_READ | GENERIC_WRITE, path.c_str(), CREATE_ALWAYS));
    // Past 5 GB, so the offset does not fit in 32 bits.
    const ULONGLONG far = (5ULL << 30) + 777;
    ASSERT_TRUE(f.Seek(far));
    EXPECT_EQ(f.Write("abc", 3), 3u);
    ASSERT_TRUE(f.Seek(far + 1));
    char buf[8] = {};
    // Three bytes were written at far, so two are left from far + 1.
    EXPECT_EQ(f.Read(buf, sizeof(buf)), 2u);  // fewer than asked at the end
    EXPECT_EQ(std::string(buf, 2), "bc");
    // A sector address above 4 GB of bytes.
    const ULONGLONG sector = (6ULL << 30) / 512;
    std::vector<char> s(512, 'S');
    EXPECT_EQ(f.WriteSectors(s.data(), sector, 1), 1u);
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(f.handle, &size));
    // The file ends one sector after the 6 GB mark, which proves where the write landed; an offset
    // cut to 32 bits would have put it at 2 GB.
    EXPECT_EQ(static_cast<ULONGLONG>(size.QuadPart), (6ULL << 30) + 512);
    // 2^63 becomes a negative position and is refused.
    EXPECT_FALSE(f.Seek(1ULL << 63));
}

TEST(CreateFolderPath, CreatesEveryMissingFolderThroughADriveLetter) {
    ScopedStateDir state;
    std::string root = state.dir() / "drive";
    // The folder behind the drive is made by hand, because the helper does not create a drive
    // itself.
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(platform::UpdateLetterTable([&](std::vector<platform::LetterEntry>& t) {
                  t.push_back({'R', "dir", root});
                  return true;
              }),
              0u);
    // None of the three levels exists yet, so each is created in turn, the last one at the end of
    // the text.
    EXPECT_EQ(CreateFolderPath("R:\\a\\b\\c"), 0u);
    EXPECT_TRUE(IsFolder(root + "/a/b/c"));
    // Repeated separators count once; a final separator creates nothing more.
    EXPECT_EQ(CreateFolderPath("R:\\\\x\\\\\\y\\"), 0u);
    EXPECT_TRUE(IsFolder(root + "/x/y"));
    // All present: 0, nothing changes.
    EXPECT_EQ(CreateFolderPath("R:\\a\\b\\c"), 0u);
    // A missing drive stops at once.
    EXPECT_EQ(CreateFolderPath("Q:\\a"), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(CreateFolderPath, CreatesTheParentsOfLinuxAndRelativePaths) {
    TempDir dir;
    std::string target = dir / "srv/restore/a/b";
    // The walk also tries the existing parents of the temporary directory; they are accepted
    // because they are folders.
    EXPECT_EQ(CreateFolderPath(target.c_str()), 0u);
    EXPECT_TRUE(IsFolder(target));
    // A doubled slash and both kinds of separator in one path.
    std::string mixed = dir.path() + "//m\\n/o";
    EXPECT_EQ(CreateFolderPath(mixed.c_str()), 0u);
    EXPECT_TRUE(IsFolder(dir / "m/n/o"));

    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    char saved[4096];
    ASSERT_TRUE(getcwd(saved, sizeof(saved)));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // "ab" is as long as a drive prefix, but without the colon it counts as a folder name.
    EXPECT_EQ(CreateFolderPath("ab\\cd"), 0u);  // a short first component is created too
    EXPECT_TRUE(IsFolder(dir / "ab/cd"));
    ASSERT_EQ(chdir(saved), 0);

    // A file on the way, or at the path itself, is no folder made.
    MakeFile(dir / "plain", 1);
    // The walk stops at "plain" and does not try "sub".
    EXPECT_EQ(CreateFolderPath((dir / "plain/sub/deeper").c_str()), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(IsFolder(dir / "plain/sub"));
    // Here the file is the last component, which is handled after the loop instead of at a
    // separator.
    EXPECT_EQ(CreateFolderPath((dir / "plain").c_str()), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(IsFolder(dir / "plain"));
}
