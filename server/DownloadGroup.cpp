/*
 * Forms, shares and ends download groups. A request whose names equal those of a listed group
 * joins it; otherwise the names are checked, the images opened, their headers packed into one info
 * block and the send control service asked for a send group, and only then is the group listed.
 * The last member to leave unlists the group, has its send group stopped and deletes it. The list
 * lock is held over search, creation and control exchange, so a request may wait for another one's
 * files and for the service's answer.
 */
#include "server/DownloadGroup.h"

#include <cstring>
#include <new>

#include "disk/records/RecordName.h"
#include "runtime/Lock.h"
#include "runtime/LogFile.h"
#include "server/SendControlChannel.h"
#include "server/ServerConfig.h"
#include "server/messages/Messages.h"

namespace {

// Keeps a failure from looking like success: callers read 0 as done, so a failing call that set no
// Windows error yields -1.
int LastErrorOrMinusOne() {
    DWORD code = GetLastError();
    return code != 0 ? static_cast<int>(code) : -1;
}

// One image file of a group: its type from its header, then the object of that type,
// open for reading with a valid header.
int OpenImage(const std::string& path, std::unique_ptr<CKESPDataFile>* out) {
    uint32_t type = 0;
    // Without this, a null object that came with no new error would be reported with the code of
    // some earlier call.
    SetLastError(0);
    int rc = CKESPDataFile::GetImageType(path.c_str(), &type);
    std::unique_ptr<CKESPDataFile> file;
    if (rc == 0) file.reset(CreateDataFile(type, path.c_str()));
    if (!file) {
        // With rc 0 the type was read and the creation failed, so the last error has to speak for
        // it.
        int error = rc != 0 ? rc : LastErrorOrMinusOne();
        g_LogFile.WriteLog(LOG_ERR, "read file %s failed(%d) .\n", path.c_str(), error);
        return error;
    }
    rc = file->OpenRead();
    if (rc != 0) return rc;
    if (!file->IsValid()) {
        g_LogFile.WriteLog(LOG_ERR, "file %s is not vaild.\n", path.c_str());
        return -1;
    }
    *out = std::move(file);
    return 0;
}

// The message that names the group's files to the send control service.
std::vector<uint8_t> ControlRequest(const DownloadGroup& group, uint32_t type, ULONG address, USHORT port) {
    std::unique_ptr<SendControlMessage> m = NewSendControlMsg(group.namesBlock.get(), group.namesLength, type,
                                                              group.nameCount, group.maxSend, group.maxWrite, address,
                                                              port);
    // Both callers turn an empty request into ERROR_NOT_ENOUGH_MEMORY.
    if (!m) return {};
    return EncodeSendControlRequest(*m);
}

}  // namespace

// Copies the names block byte for byte, because the stop request is built from it long after the
// creating request. The lists names and files stay empty until OpenGroupFiles fills them.
std::unique_ptr<DownloadGroup> CreateDownloadGroup(uint32_t count, const char* block, uint32_t blockLength) {
    std::unique_ptr<DownloadGroup> group(new (std::nothrow) DownloadGroup);
    if (group) group->namesBlock.reset(new (std::nothrow) char[blockLength]);
    if (!group || !group->namesBlock) {
        g_LogFile.WriteLog(LOG_ERR, "allocate resource error(%d)\n", ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // An empty block may come with a null pointer, which memcpy must not get; new char[0] is still
    // non-null, so an empty block is no failure.
    if (blockLength > 0) std::memcpy(group->namesBlock.get(), block, blockLength);
    group->namesLength = blockLength;
    group->nameCount = count;
    group->createTick = GetTickCount();
    return group;
}

// Ends at the first file that fails; the group then keeps the ones before it, and CreateAndStart
// drops it whole. Both lists grow only after a success, so names[i] belongs to files[i].
int OpenGroupFiles(DownloadGroup* group, const std::string& folder, const std::vector<std::string_view>& names) {
    for (std::string_view name : names) {
        std::unique_ptr<CKESPDataFile> file;
        int rc = OpenImage(folder + "\\" + std::string(name), &file);
        if (rc != 0) return rc;
        group->names.emplace_back(name);
        group->files.push_back(std::move(file));
    }
    return 0;
}

// Two passes: the first adds up the size, the second packs one entry per file. Headers of 632 and
// 113 bytes with 12 bytes before each make 644 + 125 = 769.
int BuildFileInfoBlock(DownloadGroup* group) {
    uint64_t total = 0;
    for (const auto& file : group->files) {
        uint32_t head = file->GetHeadLength();
        // The encoder below is handed the header with this length, so a length beyond the header
        // held in memory is refused.
        if (head > file->GetHeaderSize()) return -1;
        total += static_cast<uint64_t>(head) + FILE_INFO_HEAD_LENGTH;
    }
    // The sum is kept in 64 bits so that it cannot wrap; offsets and infoLength have only 32.
    if (total > 0xFFFFFFFFu) return -1;
    group->infoBlock.reset(new (std::nothrow) uint8_t[total ? total : 1]);
    if (!group->infoBlock) return ERROR_NOT_ENOUGH_MEMORY;
    uint32_t offset = 0;
    for (const auto& file : group->files) {
        // Each entry gets the room that is left: with a total of 769 the second starts at 644 and
        // has 125 bytes. A result of 0 counts as failure.
        uint32_t n = EncodeFileInfoEntry(group->infoBlock.get() + offset, static_cast<uint32_t>(total) - offset,
                                         file->GetFileLength(), file->GetHeader(), file->GetHeadLength());
        if (n == 0) return -1;
        offset += n;
    }
    group->infoLength = offset;
    return 0;
}

// Comparing the sizes first keeps the index in range for both lists. Names are compared byte for
// byte, so A.img is not a.img.
bool MatchGroup(const DownloadGroup& group, const std::vector<std::string_view>& names) {
    if (names.size() != group.names.size()) return false;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] != group.names[i]) return false;
    return true;
}

bool GroupReplyFits(const DownloadGroup& group) {
    // Widened before adding, so an infoLength near the 32-bit limit cannot wrap to a small sum. A
    // reply of exactly CLIENT_REPLY_MAX bytes fits.
    return static_cast<uint64_t>(DOWNLOAD_RES_HEAD_LENGTH) + group.infoLength <= CLIENT_REPLY_MAX;
}

// Address and port go out as 0 because the service picks them. The group's own fields change only
// after a checked reply, so after any failure its address is still 0 and a stop request finds the
// send group by its names block.
int RequestStartGroup(CSendControlConn* control, DownloadGroup* group) {
    std::vector<uint8_t> request = ControlRequest(*group, SEND_CTRL_START_GROUP, 0, 0);
    if (request.empty()) return ERROR_NOT_ENOUGH_MEMORY;
    // The service sends the converted request back whole, so the reply is as long as the request.
    std::vector<uint8_t> reply(request.size());
    int rc = SendControlRequest(control, request.data(), static_cast<uint32_t>(request.size()), reply.data());
    if (rc != 0) return rc;
    ULONG address = 0;
    USHORT port = 0;
    if (!ReadSendControlReply(reply.data(), static_cast<uint32_t>(reply.size()), request.data(), &address, &port)) {
        g_LogFile.WriteLog(LOG_ERR, "send control reply answers another request.\n");
        return -1;
    }
    // The service answers a start that formed no group with address 0.
    if (address == 0) return -1;
    group->address = address;
    group->port = port;
    return 0;
}

// Names the send group by its address, so another one of the same files is left alone. The result
// tells only of the exchange: a stop that matches no group is answered too.
int RequestStopGroup(DownloadGroup* group, CSendControlConn* control) {
    std::vector<uint8_t> request = ControlRequest(*group, SEND_CTRL_STOP_GROUP, group->address, group->port);
    if (request.empty()) return ERROR_NOT_ENOUGH_MEMORY;
    std::vector<uint8_t> reply(request.size());
    int rc = SendControlRequest(control, request.data(), static_cast<uint32_t>(request.size()), reply.data());
    if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "stop send group %s failed(%d).\n", AddressText(group->address).c_str(), rc);
    return rc;
}

// The control connection may still be null; until SetControl supplies one, CreateAndStart forms no
// group.
CDownloadGroupList::CDownloadGroupList(const ServerConfig& config, CSendControlConn* control)
    : m_config(config), m_control(control) {
    InitializeCriticalSection(&m_lock);
}

// Takes no lock, so other threads must be done with the list and with the group pointers it handed
// out.
CDownloadGroupList::~CDownloadGroupList() {
    while (DownloadGroup* group = m_groups.RemoveHead()) delete group;
    DeleteCriticalSection(&m_lock);
}

// Search and creation share one hold of the lock; otherwise two clients asking for the same files
// at once could both find nothing and start two send groups. *members is written only when a group
// is returned.
DownloadGroup* CDownloadGroupList::FindOrCreateGroup(const DownloadReq& request, uint32_t* members) {
    ScopedLock lock(&m_lock);
    for (auto* node = m_groups.head; node; node = node->next) {
        if (MatchGroup(*node->value, request.names)) {
            *members = ++node->value->memberCount;
            return node->value;
        }
    }
    DownloadGroup* group = CreateAndStart(request);
    if (group) *members = group->memberCount;
    return group;
}

// Under the list lock. A group becomes visible only once its send group runs.
DownloadGroup* CDownloadGroupList::CreateAndStart(const DownloadReq& request) {
    // Checked before anything is opened, since each name is joined to the download folder to form
    // a path.
    for (std::string_view name : request.names) {
        if (!IsSafeRecordName(name.data(), name.size())) {
            g_LogFile.WriteLog(LOG_ERR, "refused file name [%s].\n", std::string(name).c_str());
            return nullptr;
        }
    }
    std::unique_ptr<DownloadGroup> group = CreateDownloadGroup(request.count, request.block, request.blockLength);
    if (!group) return nullptr;
    int rc = OpenGroupFiles(group.get(), m_config.downloadFolder, request.names);
    if (rc == 0) rc = BuildFileInfoBlock(group.get());
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "init file list failed(%d)!\n", rc);
        return nullptr;
    }
    // The client reads its download reply with one receive.
    if (!GroupReplyFits(*group)) {
        g_LogFile.WriteLog(LOG_ERR, "download reply of %u bytes exceeds %u, group of %s not formed.\n",
                           DOWNLOAD_RES_HEAD_LENGTH + group->infoLength, CLIENT_REPLY_MAX, group->names[0].c_str());
        return nullptr;
    }
    // Set before the start request, which carries both limits to the service.
    group->maxSend = static_cast<uint32_t>(m_config.settings.rule_group.send_speed);
    group->maxWrite = static_cast<uint32_t>(m_config.settings.rule_group.write_speed);
    // The creator is the first member, counted before listing, so a listed group starts with at
    // least one.
    group->memberCount = 1;
    if (!m_control) return nullptr;
    rc = RequestStartGroup(m_control, group.get());
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "start send group of %s failed(%d).\n", group->names[0].c_str(), rc);
        // Whatever the service did with a start that failed on the way is undone.
        RequestStopGroup(group.get(), m_control);
        return nullptr;
    }
    // A group that cannot be listed would have no member to end its send group, which already
    // runs, so it is stopped here by its address.
    if (!m_groups.AddTail(group.get())) {
        RequestStopGroup(group.get(), m_control);
        return nullptr;
    }
    // Ownership passes to the list's plain pointer; LeaveGroup or the destructor deletes the
    // group.
    return group.release();
}

// The count changes under the lock, so one caller alone sees it reach 0: of two members the first
// takes it from 2 to 1 and the group stays listed, the second from 1 to 0 and ends it.
void CDownloadGroupList::LeaveGroup(DownloadGroup* group) {
    if (!group) return;
    uint32_t members = 0;
    bool last = false;
    {
        ScopedLock lock(&m_lock);
        // A member leaves once; a group without members is already on its way out.
        if (group->memberCount == 0) return;
        members = --group->memberCount;
        last = members == 0;
        if (last) {
            // Unlisted before the lock is released, so no request can join a group about to be
            // deleted; the same files then form a new one.
            m_groups.Remove(group);
            if (m_control) RequestStopGroup(group, m_control);
        }
    }
    g_LogFile.WriteLog(LOG_NOR, "release group %s member count %d.\n", AddressText(group->address).c_str(), members);
    // Deleted after the lock is released, so that destroying the files does not hold up other
    // requests.
    if (last) delete group;
}
