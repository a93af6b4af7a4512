/*
 * Turns the command line into the CreatorParams that the checks, the job and the console read.
 * AddOptions ties each word to a handler, which gets the argument's index, stores the value and
 * returns how many arguments it used. A return of 0 refuses the command line and leads to the
 * usage text.
 */
#include "imagetool/CreatorParameter.h"

#include <cstring>

#include "imagestore/DiskDataFile.h"

CreatorParams g_CreatorParams;

CCreatorParameter::CCreatorParameter(int argc, char** argv, CreatorParams& params)
    : CCmdLineParameter(argc, argv), m_params(params) {}

// Returns the caller's own string, so PrintUsage can use c_str() on the result directly. Without a
// program name the text starts with an empty one.
std::string& CCreatorParameter::GetUsage(std::string& out) {
    out = m_argc > 0 && m_argv[0] ? m_argv[0] : "";
    out += " [create | recover | verify]";
    out += " [ [-r <folder path>] [-u <refuse path>] [-n <refuse name>] | [-d <disk id>] ] [-p <partition_id,...>]";
    out += " -f <file path>\n";
    out += "\tcreate  -c <compress ratio> -d <disk id> [-p <partition_id,...>] -f <file path>\n";
    out += "\tcreate  -c <compress ratio> -r <folder path> [-u <refuse path>] [-n <refuse name>] -f <file path>\n";
    out += "\tverify  -f <file path>\n";
    out += "\trecover -d <disk id> -f <file path>\n";
    out += "\trecover -r <folder path> -f <file path>\n";
    out += "\n";
    return out;
}

void CCreatorParameter::AddOptions() {
    // Wraps a member function as a callable that captures this; the table is therefore only valid
    // while this object lives.
    auto bind = [this](int (CCreatorParameter::*handler)(int)) {
        return [this, handler](int index) { return (this->*handler)(index); };
    };
    AddOption({"create", "create", bind(&CCreatorParameter::OnCommand)});
    AddOption({"recover", "recover", bind(&CCreatorParameter::OnCommand)});
    AddOption({"verify", "verify", bind(&CCreatorParameter::OnCommand)});
    AddOption({"-r", "-r <folder path>", bind(&CCreatorParameter::OnFolder)});
    AddOption({"-u", "-u <refuse path>", bind(&CCreatorParameter::OnRefusedPath)});
    AddOption({"-n", "-n <refuse name>", bind(&CCreatorParameter::OnRefusedName)});
    AddOption({"-d", "-d <disk id>", bind(&CCreatorParameter::OnDisk)});
    AddOption({"-p", "-p <partition_id,...>", bind(&CCreatorParameter::OnPartitions)});
    AddOption({"-f", "-f <file path>", bind(&CCreatorParameter::OnFile)});
    AddOption({"-c", "-c <compress ratio>", bind(&CCreatorParameter::OnCompressRatio)});
}

// Only consumes the word; ParseCommandLine picks the command from the first argument.
int CCreatorParameter::OnCommand(int) { return 1; }

int CCreatorParameter::OnFolder(int index) {
    const char* value = ValueAfter(index);
    if (!value) return 0;
    // Both -r and -d set the image type, so the later one on the line decides. Repeated -r options
    // add up, in order.
    m_params.imageType = IMAGE_TYPE_FOLDER;
    m_params.folders.push_back(value);
    return 2;
}

int CCreatorParameter::OnRefusedPath(int index) {
    const char* value = ValueAfter(index);
    if (!value) return 0;
    m_params.refusedPaths.push_back(value);
    return 2;
}

int CCreatorParameter::OnRefusedName(int index) {
    const char* value = ValueAfter(index);
    if (!value) return 0;
    m_params.refusedNames.push_back(value);
    return 2;
}

int CCreatorParameter::OnDisk(int index) {
    const char* value = ValueAfter(index);
    if (!value) return 0;
    m_params.imageType = IMAGE_TYPE_DISK;
    m_params.diskNumber = AtoiValue(value);
    return 2;
}

int CCreatorParameter::OnPartitions(int index) {
    const char* value = ValueAfter(index);
    if (!value) return 0;
    // A comma closes a piece only when the piece is not empty; a leading or doubled comma
    // thus starts the next piece, which then reads as 0 and is refused.
    std::vector<std::string> pieces;
    size_t length = strlen(value);
    size_t start = 0;
    // For "1,,3" the first comma closes "1"; the second finds an empty piece and is kept, which
    // leaves ",3" as the last piece.
    for (size_t i = 0; i < length; ++i) {
        if (value[i] == ',' && i > start) {
            pieces.emplace_back(value + start, i - start);
            start = i + 1;
        }
    }
    // A trailing comma adds nothing: after "1,2," start equals the length.
    if (start < length) pieces.emplace_back(value + start, length - start);

    for (const std::string& piece : pieces) {
        char buffer[32] = {};
        // At most 31 characters are copied into the zeroed buffer, so the text stays terminated.
        memcpy(buffer, piece.data(), piece.size() < 31 ? piece.size() : 31);
        char first = buffer[0];
        // The first character alone decides, so "C:" counts as C. The letter is stored as its code
        // until CheckDisk replaces it with a number.
        if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
            m_params.partitions.push_back(static_cast<unsigned char>(first));
            continue;
        }
        // A disk image holds partitions 1 to 16, and create takes all of them without -p.
        int number = AtoiValue(buffer);
        // Pieces before a refused one are already stored, but the refusal ends parsing and no job
        // uses them.
        if (number < 1 || number > DISK_TABLE_ENTRIES) return 0;
        m_params.partitions.push_back(static_cast<uint32_t>(number));
    }
    return 2;
}

int CCreatorParameter::OnFile(int index) {
    const char* value = ValueAfter(index);
    if (!value) return 0;
    m_params.imagePath = value;
    return 2;
}

int CCreatorParameter::OnCompressRatio(int index) {
    const char* value = ValueAfter(index);
    if (!value) return 0;
    // CCompressData passes this value to BuildPacket with each packet.
    m_params.compressRatio = AtoiValue(value);
    return 2;
}
