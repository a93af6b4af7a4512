// Download groups: the clients that ask for the same image files in the same order share
// one group, whose files the server opens once and whose send group the send control
// service runs. The group list keeps them; its lock also serialises every exchange on
// the control connection, so that start and stop requests never interleave there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imagestore/DataFile.h"
#include "platform/Win32.h"
#include "runtime/MemNodeMgr.h"

struct ServerConfig;
struct DownloadReq;
class CSendControlConn;

struct DownloadGroup {
    std::vector<std::unique_ptr<CKESPDataFile>> files;  // open for reading, in request order
    std::vector<std::string> names;
    std::unique_ptr<char[]> namesBlock;  // the creating request's names, each with its NUL
    uint32_t namesLength = 0;
    uint32_t nameCount = 0;
    ULONG address = 0;  // network order; 0 until the send group started
    USHORT port = 0;
    uint32_t maxSend = 0;   // MB/s
    uint32_t maxWrite = 0;  // MB/s
    DWORD createTick = 0;
    uint32_t memberCount = 0;
    std::unique_ptr<uint8_t[]> infoBlock;  // one FileInfoEntry per file, in wire order
    uint32_t infoLength = 0;
};

// Null when the names block cannot be copied (the Windows error is logged).
std::unique_ptr<DownloadGroup> CreateDownloadGroup(uint32_t count, const char* block, uint32_t blockLength);
// Opens each name under folder; 0, -1 or the Windows error.
int OpenGroupFiles(DownloadGroup* group, const std::string& folder, const std::vector<std::string_view>& names);
int BuildFileInfoBlock(DownloadGroup* group);
bool MatchGroup(const DownloadGroup& group, const std::vector<std::string_view>& names);
// The download reply must reach a client in one read of CLIENT_REPLY_MAX bytes.
bool GroupReplyFits(const DownloadGroup& group);

// The caller holds the group list lock.
int RequestStartGroup(CSendControlConn* control, DownloadGroup* group);
int RequestStopGroup(DownloadGroup* group, CSendControlConn* control);

class CDownloadGroupList {
public:
    CDownloadGroupList(const ServerConfig& config, CSendControlConn* control);
    // Destroys every listed group without stop requests: the send control service, gone
    // first, has stopped every send group itself.
    ~CDownloadGroupList();
    CDownloadGroupList(const CDownloadGroupList&) = delete;
    CDownloadGroupList& operator=(const CDownloadGroupList&) = delete;

    // The group of exactly these files (joined), or a new one whose send group started.
    // Null when a name is refused, a file does not open, the reply would not fit, or the
    // send group does not start. *members is the count after joining.
    DownloadGroup* FindOrCreateGroup(const DownloadReq& request, uint32_t* members);
    // One member leaves; the last one unlists the group, stops its send group and
    // destroys it. Nothing for null.
    void LeaveGroup(DownloadGroup* group);

    // The registry makes its control connection when it initialises, after the list.
    void SetControl(CSendControlConn* control) { m_control = control; }
    DWORD Count() const { return m_groups.count.load(); }

private:
    DownloadGroup* CreateAndStart(const DownloadReq& request);

    const ServerConfig& m_config;
    CSendControlConn* m_control;
    NodeList<DownloadGroup*> m_groups;
    CRITICAL_SECTION m_lock;
};
