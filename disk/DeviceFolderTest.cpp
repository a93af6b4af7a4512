/*
 * Round-trip tests of the folder device: a temporary tree is read into records, the records are
 * written under another root, and the two trees are compared. The reading side runs against
 * TestReadControl, which keeps a copy of the pushed payloads, so the reader's buffers are gone by
 * the time a writer replays them. Other tests build single records by hand, or bend a buffer, a
 * file or the stop flag, to reach one branch of the device. Snapshot turns a tree into a map by
 * relative path, so a missing entry and an extra one both show up as a difference. Log text is
 * checked where entries are left out or a file changes while it is being read.
 */
#include "disk/DeviceFolder.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "disk/DeviceTestSupport.h"
#include "disk/Devices.h"
#include "platform/kernel/LittleEndian.h"

using platform::PutU32Le;

namespace {

// The same n and seed give the same bytes, so a failure can be repeated. Random contents also make
// a chunk written at the wrong offset, or written twice, show up in a comparison, which a constant
// fill would hide.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// utimes takes the access time first and the modification time second. The 250000 microseconds put
// a fraction into the modification time, 250000000 ns, so a restore that keeps whole seconds only
// is caught by the mtimeNs comparison.
void SetMtime(const std::string& path, time_t seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 250000}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// What a restore is expected to bring back for one path. For a folder just folder and readOnly are
// filled in; the other fields keep their defaults, so folder sizes and times do not enter a
// comparison.
struct Entry {
    bool folder = false;
    std::string data;
    off_t size = 0;
    time_t mtime = 0;
    long mtimeNs = 0;
    bool readOnly = false;
};

// Everything below root, by relative path.
std::map<std::string, Entry> Snapshot(const std::string& root) {
    std::map<std::string, Entry> out;
    // Relative paths of folders still to be listed, with the empty string standing for root
    // itself. Root gets no entry in the result, so an empty tree gives an empty map.
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        std::string listing = root + (rel.empty() ? "" : "/" + rel);
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(listing.c_str()), closedir);
        // A folder that cannot be opened is passed over without failing the test. A root that was
        // never created therefore looks like an empty one, and callers have to check the number of
        // entries or their names.
        if (!d) continue;
        while (dirent* e = readdir(d.get())) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string childRel = rel.empty() ? name : rel + "/" + name;
            std::string full = root + "/" + childRel;
            struct stat st;
            // lstat looks at a link itself and not at its target, so a link to a folder is one
            // entry with folder false and is not descended into. Counts of entries rely on this.
            if (lstat(full.c_str(), &st) != 0) continue;
            Entry entry;
            entry.folder = S_ISDIR(st.st_mode);
            entry.readOnly = (st.st_mode & S_IWUSR) == 0;
            if (!entry.folder) {
                entry.data = ReadWholeFile(full);
                entry.size = st.st_size;
                entry.mtime = st.st_mtim.tv_sec;
                entry.mtimeNs = st.st_mtim.tv_nsec;
            } else {
                pending.push_back(childRel);
            }
            out[childRel] = entry;
        }
    }
    return out;
}

// A source tree with files of the sizes that matter to the chunking: empty, under one
// block, exactly a block, spanning several 1 MB buffers.
void MakeSourceTree(const TempDir& src) {
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // void. A failure here ends the helper, while the calling test runs on with the tree as far as
    // it was built.
    std::string r = src.path();
    ASSERT_EQ(mkdir((r + "/docs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/docs/deep").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/empty folder").c_str(), 0755), 0);
    WriteWholeFile(r + "/empty.txt", "");
    WriteWholeFile(r + "/small.txt", "hello");
    WriteWholeFile(r + "/docs/block.bin", RandomBytes(4096, 1));
    // 3145851 bytes. A 1 MB buffer has 1048560 bytes after its first 16, and three of those make
    // 3145680, so this file needs at least four chunk records.
    WriteWholeFile(r + "/docs/deep/big.bin", RandomBytes(3 * 1024 * 1024 + 123, 2));
    // 1048560 is the room of a 1 MB buffer after its first 16 bytes. Taking off 100 makes the data
    // nearly fill one buffer, with little left for the record's header and name, which exercises
    // the edge where a chunk just fits or has to be split.
    WriteWholeFile(r + "/docs/odd.bin", RandomBytes(1048560 - 100, 3));
    WriteWholeFile(r + "/readonly.bin", RandomBytes(2 * 1024 * 1024 + 7, 4));
    // The mode changes only after the contents are written, as a 0444 file could not be opened for
    // writing by an ordinary user. At 2097159 bytes the file takes at least three chunks, so on
    // restore the read-only attribute must not keep the later chunks out.
    ASSERT_EQ(chmod((r + "/readonly.bin").c_str(), 0444), 0);
    // Times far in the past, so that a restored file left with the time of its writing cannot pass
    // for a correct one.
    SetMtime(r + "/small.txt", 1000000000);
    SetMtime(r + "/docs/deep/big.bin", 1500000000);
    // Never read, wherever they are.
    WriteWholeFile(r + "/pagefile.sys", "secret");
    ASSERT_EQ(mkdir((r + "/docs/System Volume Information").c_str(), 0755), 0);
    WriteWholeFile(r + "/docs/System Volume Information/x", "secret");
}

// Runs the reading side in its order, OpenRead and then ReadData. expected is the result ReadData
// should give, so failing and stopped reads come through here too and are held to the same buffer
// balance. The payloads are returned as a copy and outlive the control.
std::vector<std::string> ReadAll(CKespDeviceBase& device, TestReadControl& control, int expected = 0) {
    EXPECT_EQ(device.OpenRead(), 0);
    EXPECT_EQ(device.ReadData(&control), expected);
    EXPECT_EQ(control.m_outstanding, 0) << "every buffer taken is pushed or given back";
    return control.Payloads();
}

// The full order of calls on the writing side, with no image file behind it. EndWrite is called
// even when a record fails, and the result is the replay's: 0, or the first non-zero value, after
// which no further records are sent.
int WriteAll(CKespDeviceBase& device, const std::vector<std::string>& payloads) {
    EXPECT_EQ(device.OpenWrite(nullptr), 0);
    EXPECT_EQ(device.BeginWrite(), 0);
    int result = ReplayPayloads(&device, payloads);
    EXPECT_EQ(device.EndWrite(), 0);
    return result;
}

// A single folder record as the reader would encode it: header, name and the name's NUL. For
// \"sub\" that is the header size plus 4. The name goes in unchecked, which lets tests build
// records the device has to refuse.
std::string FolderRecordBytes(uint32_t rootIndex, const char* name) {
    std::string out(FOLDER_RECORD_HEADER_SIZE + std::strlen(name) + 1, '\0');
    FolderRecord r;
    r.rootIndex = rootIndex;
    r.name = name;
    EncodeFolderRecord(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(out.size()), r);
    return out;
}

// A whole file as one record: chunkLength equals fileSize, so a single WriteData call completes
// the file. The encoder returns where the name ends, and the data is copied in from there.
std::string FileRecordBytes(uint32_t rootIndex, const char* name, const std::string& data) {
    FileRecord r;
    r.attributes = FILE_ATTRIBUTE_ARCHIVE;
    r.rootIndex = rootIndex;
    r.name = name;
    r.fileSize = data.size();
    r.chunkLength = static_cast<uint32_t>(data.size());
    std::string out(FILE_RECORD_HEADER_SIZE + std::strlen(name) + 1 + data.size(), '\0');
    uint32_t header = EncodeFileRecordHeader(reinterpret_cast<uint8_t*>(out.data()),
                                             static_cast<uint32_t>(out.size()), r);
    std::memcpy(out.data() + header, data.data(), data.size());
    return out;
}

// Reads src into records and writes them back into dst; the restored tree.
std::map<std::string, Entry> RoundTrip(const TempDir& src, const TempDir& dst) {
    // Reader and writer are separate devices, so nothing but the payloads passes from one to the
    // other. Callers that check log text must create their LogCapture before this runs.
    std::unique_ptr<CKespDeviceBase> reader(CreateFolderDevice({src.path()}, {}, {}));
    TestReadControl control;
    std::vector<std::string> payloads = ReadAll(*reader, control);
    std::unique_ptr<CKespDeviceBase> writer(CreateFolderDevice({dst.path()}, {}, {}));
    EXPECT_EQ(WriteAll(*writer, payloads), 0) << "every record is written back";
    return Snapshot(dst.path());
}

}  // namespace

TEST(DeviceFolder, TreeWrittenBackEqualsSource) {
    TempDir src, dst;
    MakeSourceTree(src);
    std::unique_ptr<CKespDeviceBase> reader(CreateFolderDevice({src.path()}, {}, {}));
    TestReadControl control;
    std::vector<std::string> payloads = ReadAll(*reader, control);
    ASSERT_GT(payloads.size(), 3u);
    for (const std::string& p : payloads) EXPECT_LE(p.size(), RECORD_PAYLOAD_MAX);

    // The folder \"restored\" does not exist yet, so the writing side has to create its root as
    // well as what lies below it.
    std::unique_ptr<CKespDeviceBase> writer(CreateFolderDevice({dst.path() + "/restored"}, {}, {}));
    ASSERT_EQ(WriteAll(*writer, payloads), 0);

    auto before = Snapshot(src.path());
    // Of the 12 entries in the source these three are left out by the reader, although no
    // exclusions were passed to the factory. The 9 others must come back.
    before.erase("pagefile.sys");
    before.erase("docs/System Volume Information");
    before.erase("docs/System Volume Information/x");
    auto after = Snapshot(dst.path() + "/restored");
    ASSERT_EQ(before.size(), after.size());
    // Equal sizes together with each source name being found mean that the two sets of names are
    // the same, so nothing extra was created.
    for (const auto& [name, want] : before) {
        ASSERT_TRUE(after.count(name)) << name;
        const Entry& got = after.at(name);
        EXPECT_EQ(got.folder, want.folder) << name;
        EXPECT_EQ(got.size, want.size) << name;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure,
        // which here can be megabytes of random bytes.
        EXPECT_TRUE(got.data == want.data) << name;
        EXPECT_EQ(got.readOnly, want.readOnly) << name;
        // Folder times are not compared: creating an entry in a folder changes the folder's own
        // modification time.
        if (!want.folder) {
            EXPECT_EQ(got.mtime, want.mtime) << name;
            // FILETIME keeps 100 ns.
            EXPECT_EQ(got.mtimeNs / 100, want.mtimeNs / 100) << name;
        }
    }
    // Progress counts file contents alone, without record headers or names: 0 + 5 + 4096 + 3145851
    // + 1048460 + 2097159 = 6295571 bytes.
    EXPECT_EQ(control.m_bytes, static_cast<uint64_t>(before["empty.txt"].size + before["small.txt"].size +
                                                      before["docs/block.bin"].size + before["docs/deep/big.bin"].size +
                                                      before["docs/odd.bin"].size + before["readonly.bin"].size));
}

TEST(DeviceFolder, RecordsOfTheSecondRootCarryIndexOneAndTotalsComeFirst) {
    TempDir a, b, dst;
    WriteWholeFile(a / "one", "1");
    ASSERT_EQ(mkdir((b / "sub").c_str(), 0755), 0);
    WriteWholeFile(b / "sub/two", "22");
    std::unique_ptr<CKespDeviceBase> reader(CreateFolderDevice({a.path(), b.path()}, {}, {}));
    TestReadControl control;
    std::vector<std::string> payloads = ReadAll(*reader, control);

    // The totals line lists folders, files and bytes, and it follows the entries of its root. The
    // counts start again with each root: b reports 1 folder, 1 file and 2 bytes, without the file
    // of a. Paths are reported as the root as given, then names joined by backslashes.
    std::vector<std::string> expected = {
        "begin",
        "root " + a.path(),
        "file " + a.path() + "\\one",
        "totals " + a.path() + " 0 1 1",
        "root " + b.path(),
        "folder " + b.path() + "\\sub",
        "file " + b.path() + "\\sub\\two",
        "totals " + b.path() + " 1 1 2",
    };
    EXPECT_EQ(control.m_events, expected);
    // One buffer holds all three records; the folder record of root 1 comes second.
    ASSERT_EQ(payloads.size(), 1u);
    // Records lie back to back in a payload, so the decoded length of one is the offset of the
    // next, and the size passed on shrinks by the same amount.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(payloads[0].data());
    FileRecord first;
    ASSERT_EQ(DecodeFileRecord(p, static_cast<uint32_t>(payloads[0].size()), &first), 0);
    EXPECT_EQ(first.rootIndex, 0u);
    FolderRecord second;
    ASSERT_EQ(DecodeFolderRecord(p + first.length, static_cast<uint32_t>(payloads[0].size() - first.length), &second), 0);
    EXPECT_EQ(second.rootIndex, 1u);
    EXPECT_STREQ(second.name, "sub");

    // The target roots are matched to the source roots by position, not by path: index 0 goes to x
    // and index 1 to y.
    std::unique_ptr<CKespDeviceBase> writer(CreateFolderDevice({dst / "x", dst / "y"}, {}, {}));
    ASSERT_EQ(WriteAll(*writer, payloads), 0);
    EXPECT_EQ(ReadWholeFile(dst / "x/one"), "1");
    EXPECT_EQ(ReadWholeFile(dst / "y/sub/two"), "22");
}

TEST(DeviceFolder, FolderRecordThatDoesNotFitGoesIntoAFreshBuffer) {
    TempDir src;
    ASSERT_EQ(mkdir((src / "a folder").c_str(), 0755), 0);
    std::unique_ptr<CKespDeviceBase> reader(CreateFolderDevice({src.path()}, {}, {}));
    TestReadControl control;
    // The control hands out its first buffer with length at capacity - 20 and then clears the
    // setting, so the second buffer arrives empty. The record must not be split over the two: the
    // first is pushed with its length unchanged and the second starts with the whole record.
    control.m_nextFreeRoom = 20;  // the first buffer cannot hold 40 + L
    std::vector<std::string> payloads = ReadAll(*reader, control);
    ASSERT_EQ(control.m_filledLengths.size(), 2u);
    EXPECT_EQ(control.m_filledLengths[0], control.m_filledCapacities[0] - 20);
    FolderRecord record;
    ASSERT_EQ(DecodeFolderRecord(reinterpret_cast<const uint8_t*>(payloads[1].data()),
                                 static_cast<uint32_t>(payloads[1].size()), &record), 0);
    EXPECT_STREQ(record.name, "a folder");
}

TEST(DeviceFolder, FileThatShrankKeepsItsListedLengthAsZeros) {
    TempDir src, dst;
    std::string data = RandomBytes(10000, 5);
    WriteWholeFile(src / "shrinks", data);
    LogCapture log(LogCapture::kEveryLevel);
    std::unique_ptr<CKespDeviceBase> reader(CreateFolderDevice({src.path()}, {}, {}));
    TestReadControl control;
    // The hook runs when the reader announces the file, after the walk has found its size of
    // 10000. Cutting it to 3000 at that moment leaves 7000 bytes that can no longer be read. The
    // record already promises 10000, so the gap has to be filled for the chunk to match its
    // length.
    control.m_onEnterFile = [&](const char*, uint64_t) { ASSERT_EQ(truncate((src / "shrinks").c_str(), 3000), 0); };
    std::vector<std::string> payloads = ReadAll(*reader, control);

    std::unique_ptr<CKespDeviceBase> writer(CreateFolderDevice({dst.path()}, {}, {}));
    ASSERT_EQ(WriteAll(*writer, payloads), 0);
    std::string restored = ReadWholeFile(dst / "shrinks");
    ASSERT_EQ(restored.size(), 10000u);
    EXPECT_EQ(restored.substr(0, 3000), data.substr(0, 3000));
    EXPECT_EQ(restored.substr(3000), std::string(7000, '\0'));
    std::string text = log.Text();
    EXPECT_NE(text.find("[WRN]"), std::string::npos);
    EXPECT_NE(text.find(src.path() + "\\shrinks"), std::string::npos);
}

TEST(DeviceFolder, StopRequestEndsReadingWithMinusOneAndPushesTheBuffer) {
    TempDir src;
    for (int i = 0; i < 20; ++i) WriteWholeFile(src / ("f" + std::to_string(i)), "data");
    std::unique_ptr<CKespDeviceBase> reader(CreateFolderDevice({src.path()}, {}, {}));
    TestReadControl control;
    // The first 12 calls of IsStopped answer false and the 13th answers true. The number has to be
    // large enough for a buffer to have been taken and small enough to fall before the end of the
    // 20 files. A change in how often the device asks may require another value.
    control.m_stopAfterChecks = 12;
    ReadAll(*reader, control, -1);
    EXPECT_EQ(control.m_payloads.size(), 1u);
}

// An unreadable file is not skipped like a filtered name: the system error becomes the result of
// ReadData. ReadAll also checks that the buffer held at that point is not lost.
TEST(DeviceFolder, UnreadableFileEndsTheReadWithItsError) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    TempDir src;
    WriteWholeFile(src / "locked", "x");
    ASSERT_EQ(chmod((src / "locked").c_str(), 0), 0);
    std::unique_ptr<CKespDeviceBase> reader(CreateFolderDevice({src.path()}, {}, {}));
    TestReadControl control;
    ReadAll(*reader, control, ERROR_ACCESS_DENIED);
}

TEST(DeviceFolder, RestoringOverALongerFileLeavesNoStaleBytes) {
    TempDir src, dst;
    WriteWholeFile(src / "f", "short");
    // The empty file carries no data bytes, so its old contents can only disappear if the writer
    // sets the file's size and does not rely on writing over them.
    WriteWholeFile(src / "empty", "");
    WriteWholeFile(dst / "f", std::string(100000, 'Z'));
    WriteWholeFile(dst / "empty", "old contents");
    std::unique_ptr<CKespDeviceBase> reader(CreateFolderDevice({src.path()}, {}, {}));
    TestReadControl control;
    std::vector<std::string> payloads = ReadAll(*reader, control);
    std::unique_ptr<CKespDeviceBase> writer(CreateFolderDevice({dst.path()}, {}, {}));
    ASSERT_EQ(WriteAll(*writer, payloads), 0);
    EXPECT_EQ(ReadWholeFile(dst / "f"), "short");
    EXPECT_EQ(ReadWholeFile(dst / "empty"), "");
}

// Each record here must give -1, leave consumed alone and change nothing inside or outside the
// root. The same writer must then accept a good record, so a refusal may not leave the device in a
// failed state.
TEST(DeviceFolder, HostileRecordsAreRefusedAndCreateNothing) {
    struct Case {
        const char* what;
        std::string record;
    };
    const std::string ok = FileRecordBytes(0, "fine.txt", "ok");
    // With no data the name's NUL is the last byte of the record. Once it is overwritten, a search
    // for the end of the name would run past the payload.
    std::string noNul = FileRecordBytes(0, "abc", "");
    noNul[FILE_RECORD_HEADER_SIZE + 3] = 'd';  // the name's NUL overwritten
    std::string zeroName = FolderRecordBytes(0, "x");
    // Offset 36 holds the folder record's name length. Zero leaves no room even for the NUL.
    PutU32Le(reinterpret_cast<uint8_t*>(zeroName.data()) + 36, 0);
    std::string longName = FolderRecordBytes(0, "x");
    // Chosen to wrap in 32 bits: 0xFFFFFFF0 plus the 40 bytes before the name gives 24, which is
    // less than the record's size. A length check that adds first would let it through.
    PutU32Le(reinterpret_cast<uint8_t*>(longName.data()) + 36, 0xFFFFFFF0u);
    std::string hugeChunk = FileRecordBytes(0, "y", "abc");
    // Offset 52 holds the chunk length. Adding 0xFFFFFFFF to a 32-bit offset n gives n - 1, so
    // this too gets past a check whose sum can overflow.
    PutU32Le(reinterpret_cast<uint8_t*>(hugeChunk.data()) + 52, 0xFFFFFFFFu);
    // Both slashes count as separators, and dots are refused at the start of a name and further
    // in. The device has one root, which makes index 1 the first invalid one. The last three
    // records depend on the links made in the loop below.
    Case cases[] = {
        {"dot dot file", FileRecordBytes(0, "..\\escape.txt", "bad")},
        {"dot dot folder", FolderRecordBytes(0, "..")},
        {"three dots", FileRecordBytes(0, "...\\escape.txt", "bad")},
        {"dot dot inside", FileRecordBytes(0, "a\\..\\..\\escape.txt", "bad")},
        {"forward slash dot dot", FileRecordBytes(0, "a/../../escape.txt", "bad")},
        {"absolute backslash", FileRecordBytes(0, "\\tmp\\escape.txt", "bad")},
        {"absolute slash", FolderRecordBytes(0, "/tmp/escape")},
        {"drive", FileRecordBytes(0, "C:escape.txt", "bad")},
        {"drive root", FileRecordBytes(0, "C:\\escape.txt", "bad")},
        {"root index", FileRecordBytes(1, "escape.txt", "bad")},
        {"empty name", FolderRecordBytes(0, "")},
        {"name without NUL", noNul},
        {"zero name length", zeroName},
        {"name past the payload", longName},
        {"chunk past the payload", hugeChunk},
        {"link in the target", FileRecordBytes(0, "link\\escape.txt", "bad")},
        {"link folder in the target", FolderRecordBytes(0, "link\\newfolder")},
        {"link as the file", FileRecordBytes(0, "filelink", "bad")},
    };
    for (const Case& c : cases) {
        // Fresh folders for each case, so that something created by one record cannot be blamed on
        // the next.
        TempDir outside, target;
        ASSERT_EQ(symlink(outside.path().c_str(), (target / "link").c_str()), 0);
        WriteWholeFile(outside / "victim", "untouched");
        ASSERT_EQ(symlink((outside / "victim").c_str(), (target / "filelink").c_str()), 0);
        std::string root = target / "root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        // The root's own links are the user's choice; the one below it are not.
        ASSERT_EQ(symlink(outside.path().c_str(), (root + "/link").c_str()), 0);
        ASSERT_EQ(symlink((outside / "victim").c_str(), (root + "/filelink").c_str()), 0);

        std::unique_ptr<CKespDeviceBase> writer(CreateFolderDevice({root}, {}, {}));
        ASSERT_EQ(writer->BeginWrite(), 0);
        // A recognisable starting value: finding it unchanged after the call shows that a refused
        // record reports no progress, not even 0.
        uint32_t consumed = 12345;
        EXPECT_EQ(writer->WriteData(reinterpret_cast<const uint8_t*>(c.record.data()),
                                    static_cast<uint32_t>(c.record.size()), &consumed), -1)
            << c.what;
        EXPECT_EQ(consumed, 12345u) << c.what;
        // The snapshot is taken of the folder above the root, so a name that climbs one level out
        // would show up as a sixth entry. Links count as themselves and are not entered.
        auto inTarget = Snapshot(target.path());
        EXPECT_EQ(inTarget.size(), 5u) << c.what;  // link, filelink, root and root's two links
        auto inOutside = Snapshot(outside.path());
        EXPECT_EQ(inOutside.size(), 1u) << c.what;
        EXPECT_EQ(ReadWholeFile(outside / "victim"), "untouched") << c.what;
        EXPECT_NE(access((target.path() + "/../escape.txt").c_str(), F_OK), 0) << c.what;
        EXPECT_NE(access("/tmp/escape.txt", F_OK), 0) << c.what;
        EXPECT_NE(access("/tmp/escape", F_OK), 0) << c.what;

        // The same device still takes a sound record.
        ASSERT_EQ(writer->WriteData(reinterpret_cast<const uint8_t*>(ok.data()), static_cast<uint32_t>(ok.size()),
                                    &consumed), 0)
            << c.what;
        EXPECT_EQ(consumed, ok.size());
    }
}

// These records are well formed, but a file stands where a folder is needed: as the folder itself,
// as the parent of a folder and as the parent of a file. The result is a system error and not the
// -1 of a malformed record, and the file keeps its contents.
TEST(DeviceFolder, FolderRecordWhereAFileStandsIsRefused) {
    TempDir dst;
    WriteWholeFile(dst / "taken", "file data");
    const std::string cases[] = {FolderRecordBytes(0, "taken"), FolderRecordBytes(0, "taken\\sub"),
                                 FileRecordBytes(0, "taken\\inner.txt", "x")};
    for (const std::string& record : cases) {
        std::unique_ptr<CKespDeviceBase> writer(CreateFolderDevice({dst.path()}, {}, {}));
        ASSERT_EQ(writer->BeginWrite(), 0);
        uint32_t consumed = 0;
        EXPECT_EQ(writer->WriteData(reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size()),
                                    &consumed),
                  ERROR_ALREADY_EXISTS);
        EXPECT_EQ(ReadWholeFile(dst / "taken"), "file data");
    }
}

// WriteData is called here without OpenWrite or BeginWrite before it, and no folder record for
// \"sub\" comes first. A file record therefore has to create its missing parent folders by itself.
TEST(DeviceFolder, OneRecordPayloadIsConsumedByOneCall) {
    TempDir dst;
    std::string record = FileRecordBytes(0, "sub\\file", "payload");
    std::unique_ptr<CKespDeviceBase> writer(CreateFolderDevice({dst.path()}, {}, {}));
    uint32_t consumed = 0;
    ASSERT_EQ(writer->WriteData(reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size()),
                                &consumed), 0);
    EXPECT_EQ(consumed, record.size());
    EXPECT_EQ(ReadWholeFile(dst / "sub/file"), "payload");
}

// Windows path rules drop a dot at the end of a name, which would turn \"dir.\" into \"dir\". The
// count of 3 at the end also catches a second copy made under the shortened name.
TEST(DeviceFolder, NamesEndingInADotSurviveTheRoundTrip) {
    TempDir src, dst;
    ASSERT_EQ(mkdir((src / "dir.").c_str(), 0755), 0);
    WriteWholeFile(src / "dir./file.", "inner");
    WriteWholeFile(src / "top.", "top");
    std::unique_ptr<CKespDeviceBase> reader(CreateFolderDevice({src.path()}, {}, {}));
    TestReadControl control;
    std::vector<std::string> payloads = ReadAll(*reader, control);
    std::unique_ptr<CKespDeviceBase> writer(CreateFolderDevice({dst.path()}, {}, {}));
    ASSERT_EQ(WriteAll(*writer, payloads), 0);
    EXPECT_EQ(ReadWholeFile(dst / "dir./file."), "inner");
    EXPECT_EQ(ReadWholeFile(dst / "top."), "top");
    EXPECT_EQ(Snapshot(dst.path()).size(), 3u);
}

TEST(DeviceFolder, LinksAreLeftOutWithAWarning) {
    TempDir src, dst;
    ASSERT_EQ(mkdir((src / "folder").c_str(), 0755), 0);
    WriteWholeFile(src / "folder/real", RandomBytes(5000, 9));
    ASSERT_EQ(symlink((src / "folder/real").c_str(), (src / "filelink").c_str()), 0);
    ASSERT_EQ(symlink((src / "folder").c_str(), (src / "folderlink").c_str()), 0);
    LogCapture log(LogCapture::kEveryLevel);
    auto restored = RoundTrip(src, dst);
    // Just \"folder\" and \"folder/real\" remain. Had the folder link been followed, the same file
    // would have come back a second time under folderlink.
    EXPECT_EQ(restored.size(), 2u);
    EXPECT_TRUE(restored.count("folder/real"));
    std::string text = log.Text();
    EXPECT_NE(text.find("link " + src.path() + "\\filelink is not read"), std::string::npos);
    EXPECT_NE(text.find("link " + src.path() + "\\folderlink is not read"), std::string::npos);
}

TEST(DeviceFolder, FifosSocketsAndDevicesAreLeftOutWithAWarning) {
    TempDir src, dst;
    WriteWholeFile(src / "real", RandomBytes(3000, 4));
    // Opening a FIFO for reading normally waits until a writer appears, so the reader has to
    // recognise it before opening it, or this test would hang.
    ASSERT_EQ(mkfifo((src / "fifo").c_str(), 0644), 0);
    // A socket file left behind by a process that bound it (the socket headers of the C
    // library do not mix with the layer's Winsock declarations).
    std::string bindSocket = "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('" +
                             (src / "sock") + "')\"";
    // The socket's file stays behind when the process ends. This needs python3 on the machine, and
    // a temporary path short enough for the address of a Unix socket, which holds about 100
    // characters.
    ASSERT_EQ(system(bindSocket.c_str()), 0);
    LogCapture log(LogCapture::kEveryLevel);
    auto restored = RoundTrip(src, dst);
    EXPECT_EQ(restored.size(), 1u);
    EXPECT_TRUE(restored.count("real"));
    std::string text = log.Text();
    EXPECT_NE(text.find("special file " + src.path() + "\\fifo is not read"), std::string::npos);
    EXPECT_NE(text.find("special file " + src.path() + "\\sock is not read"), std::string::npos);
}

TEST(DeviceFolder, NamesNoRecordCanCarryBackAreLeftOutWithAWarning) {
    TempDir src, dst;
    WriteWholeFile(src / "real", RandomBytes(2000, 5));
    WriteWholeFile(src / "x:y", "colon");
    WriteWholeFile(src / "...", "dots");
    ASSERT_EQ(mkdir((src / "sub").c_str(), 0755), 0);
    WriteWholeFile(src / "sub/file", "inner");
    // The backslash name must not be read as the path sub\file, nor fail the walk.
    WriteWholeFile(src / "sub\\file", "other");
    // Leaving out a folder leaves out what is below it: \"inside\" has an acceptable name but
    // could only be stored under a:b.
    ASSERT_EQ(mkdir((src / "a:b").c_str(), 0755), 0);
    WriteWholeFile(src / "a:b/inside", "hidden");
    LogCapture log(LogCapture::kEveryLevel);
    auto restored = RoundTrip(src, dst);
    EXPECT_EQ(restored.size(), 3u);
    EXPECT_TRUE(restored.count("real"));
    EXPECT_TRUE(restored.count("sub"));
    // Both source files would have been stored as sub\\file. Contents of \"other\" here would mean
    // that the backslash name had been written over the real file.
    EXPECT_EQ(ReadWholeFile(dst / "sub/file"), "inner");
    std::string text = log.Text();
    for (const char* name : {"x:y", "...", "sub\\file", "a:b"})
        EXPECT_NE(text.find("name " + src.path() + "\\" + name + " cannot be kept in an image"), std::string::npos)
            << name;
}
