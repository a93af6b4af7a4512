// Helpers for the server's tests: small image files, a client that writes its own
// message bytes (never with the server's builders), a stand-in for the send control
// service, a console sink that writes history rows, and the server's front (address query
// and registry) running in the first of a set of network namespaces.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configdb/Database.h"
#include "configdb/Settings.h"
#include "disk/records/RecordTestSupport.h"
#include "imagestore/DiskDataFile.h"
#include "imagestore/ImageTestSupport.h"
#include "netruntime/ThreadPoolMgt.h"
#include "platform/testing/Hosts.h"
#include "platform/testing/TestSupport.h"
#include "server/AddrQueryHandler.h"
#include "server/MulticastHandler.h"
#include "server/RegistryHandler.h"
#include "server/ServerConfig.h"
#include "server/ServerInterfaces.h"

namespace servertest {

using Bytes = std::vector<uint8_t>;

// ---- message bytes, written out field by field ----

inline Bytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
inline uint32_t ReadBe32(const Bytes& b, size_t at) {
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}
inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes Name(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
// A message of type with body; the length field counts the 12 header bytes.
inline Bytes Message(uint32_t type, const Bytes& body) {
    return Join({Be32(type), Be32(0x12563467), Be32(static_cast<uint32_t>(12 + body.size())), body});
}
inline Bytes Mac(uint8_t last) { return {0x02, 0x00, 0x5E, 0x10, 0x20, last}; }
inline Bytes InfoRequest(const Bytes& mac) { return Message(2, mac); }
inline Bytes DownloadRequest(const Bytes& mac, const std::vector<std::string>& names) {
    Bytes block;
    for (const auto& n : names) block = Join({block, Name(n)});
    return Message(3, Join({mac, Be32(static_cast<uint32_t>(names.size())), block}));
}
// Types 6 to 9: MAC, then the value.
inline Bytes Report(uint32_t type, const Bytes& mac, uint32_t value) { return Message(type, Join({mac, Be32(value)})); }
inline Bytes Finish(uint32_t result, const Bytes& mac) { return Message(5, Join({Be32(result), mac})); }
inline Bytes RecoverServerRequest(const Bytes& mac, const std::string& name) { return Message(4, Join({mac, Name(name)})); }

// "a.b.c.d" from a reply's LE-address field (d c b a) and the port from its LE-port field.
inline std::string LeAddressAt(const Bytes& b, size_t at) {
    return std::to_string(b[at + 3]) + "." + std::to_string(b[at + 2]) + "." + std::to_string(b[at + 1]) + "." +
           std::to_string(b[at]);
}
inline unsigned LePortAt(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }

// ---- a client's TCP connection, made inside a client's namespace ----

class TestConnection {
public:
    TestConnection() = default;
    explicit TestConnection(const std::string& ip, USHORT port) { Connect(ip, port); }
    ~TestConnection() { Close(); }
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    bool Connect(const std::string& ip, USHORT port) {
        Close();
        s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s_ == INVALID_SOCKET) return false;
        if (ConnectSocket(s_, inet_addr(ip.c_str()), htons(port)) != 0) Close();
        return s_ != INVALID_SOCKET;
    }
    bool connected() const { return s_ != INVALID_SOCKET; }
    // For replies that are not client messages (the send control channel's).
    SOCKET Socket() const { return s_; }
    void Close() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = INVALID_SOCKET;
    }
    // Ends the connection with a reset instead of an orderly close.
    void Reset() {
        if (s_ == INVALID_SOCKET) return;
        linger l{};
        l.l_onoff = 1;
        l.l_linger = 0;
        setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof(l));
        Close();
    }
    bool Send(const Bytes& b) {
        return s_ != INVALID_SOCKET && SendAll(s_, reinterpret_cast<const char*>(b.data()), static_cast<DWORD>(b.size())) == 0;
    }
    // One whole message (its header's length); empty after a close, an error or the wait.
    Bytes ReadMessage(DWORD timeoutMs = 5000) {
        Bytes head;
        if (!ReadExactly(&head, 12, timeoutMs)) return {};
        uint32_t length = ReadBe32(head, 8);
        if (length < 12 || length > 1 << 20) return head;
        Bytes rest;
        if (!ReadExactly(&rest, length - 12, timeoutMs)) return {};
        return Join({head, rest});
    }
    Bytes Exchange(const Bytes& request, DWORD timeoutMs = 5000) {
        if (!Send(request)) return {};
        return ReadMessage(timeoutMs);
    }
    // Nothing arrives within ms, and the connection stays open.
    bool Silent(DWORD ms) {
        if (s_ == INVALID_SOCKET) return false;
        return WaitReadable(s_, ms) == -1;
    }
    // The server ended the connection within ms.
    bool ClosedByServer(DWORD ms = 5000) {
        if (s_ == INVALID_SOCKET) return false;
        if (WaitReadable(s_, ms) != 0) return false;
        char c;
        return recv(s_, &c, 1, 0) <= 0;
    }

private:
    bool ReadExactly(Bytes* out, size_t n, DWORD timeoutMs) {
        out->resize(n);
        size_t have = 0;
        while (have < n) {
            if (s_ == INVALID_SOCKET || WaitReadable(s_, timeoutMs) != 0) return false;
            int r = recv(s_, reinterpret_cast<char*>(out->data() + have), static_cast<int>(n - have), 0);
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
        }
        return true;
    }

    SOCKET s_ = INVALID_SOCKET;
};

// ---- image files ----

// A folder image of a few packets whose header holds the roots.
inline bool MakeFolderImage(const std::string& path, const std::vector<std::string>& roots, size_t packets = 2) {
    imagetest::FakeDevice device;
    device.roots = roots;
    return imagetest::WriteImage(path, &device, imagetest::MakePackets(packets)) == 0;
}

// A disk image without packets whose header holds one MBR with the given primary
// partitions (at most four).
inline bool MakeDiskImage(const std::string& path, const std::vector<recordtest::EntrySpec>& primaries) {
    imagetest::FakeDevice device;
    device.tableSectors = recordtest::TableSector(primaries);
    device.diskSize = 1ull << 32;
    std::vector<PartitionNode> nodes(primaries.size());
    for (size_t i = 0; i < primaries.size(); ++i) {
        nodes[i].partitionNumber = static_cast<int32_t>(i + 1);
        nodes[i].entry.type = primaries[i].type;
        nodes[i].start = primaries[i].start;
        nodes[i].length = primaries[i].sectors;
        device.partitions.push_back(&nodes[i]);
    }
    CDiskDataFile image(path.c_str());
    return image.OpenWrite(&device) == 0 && image.FinishImage() == 0 && image.MarkComplete() == 0;
}

// ---- the send control service's stand-in ----

// Listens on 127.0.0.1 at the control port of the namespace it is started in, reads each
// request by its own reading of the head, and answers as scripted. It keeps the send groups
// a real service would run (a start it acted on, whether or not its answer arrived), so a
// test can see that none outlives its download group.
class ControlStandIn {
public:
    enum class Answer {
        Whole,    // acts and answers in one send
        Pieces,   // acts and answers in three sends
        Late,     // acts and answers after lateMs
        Never,    // acts and never answers
        Close,    // acts and closes the connection
        NoGroup,  // a start that forms no send group: answered with address 0
    };

    ~ControlStandIn() { Stop(); }

    // Inside the server's namespace; false when the port cannot be had.
    bool Start(USHORT port = MULTI_CONTROL_PORT) {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener_, 4) != 0) return false;
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& t : served_) t.join();
        served_.clear();
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }

    // Answers for the next requests, in order; after them every request is answered whole.
    void Script(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> g(mutex_);
        script_ = std::move(answers);
    }

    int starts() const { return starts_.load(); }
    int stops() const { return stops_.load(); }
    int connections() const { return connections_.load(); }
    // Names blocks of the send groups still running.
    size_t running() {
        std::lock_guard<std::mutex> g(mutex_);
        return running_.size();
    }
    std::vector<uint32_t> types() {
        std::lock_guard<std::mutex> g(mutex_);
        return types_;
    }
    // The request bytes as they arrived.
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }

    DWORD lateMs = 800;

private:
    void Loop() {
        while (!stop_) {
            if (WaitReadable(listener_, 50) != 0) continue;
            SOCKET c = accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) continue;
            ++connections_;
            // Each connection on its own: a reconnect must not wait behind a late answer.
            served_.emplace_back([this, c] {
                Serve(c);
                closesocket(c);
            });
        }
    }

    bool Read(SOCKET c, uint8_t* out, size_t n) {
        size_t have = 0;
        while (have < n && !stop_) {
            int w = WaitReadable(c, 50);
            if (w == -1) continue;
            if (w != 0) return false;
            int r = recv(c, reinterpret_cast<char*>(out + have), static_cast<int>(n - have), 0);
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
        }
        return have == n;
    }

    void Serve(SOCKET c) {
        for (;;) {
            Bytes request(32);
            if (!Read(c, request.data(), 32)) return;
            uint32_t length = ReadBe32(request, 4);
            if (ReadBe32(request, 0) != 0x01010101 || length < 32 || length > 65536) return;
            request.resize(length);
            if (!Read(c, request.data() + 32, length - 32)) return;
            Answer answer = Next(request);
            Bytes reply = Reply(request, answer);
            if (answer == Answer::Close) return;
            if (answer == Answer::Never) continue;
            if (answer == Answer::Late) Sleep(lateMs);
            if (answer == Answer::Pieces) {
                size_t third = reply.size() / 3;
                for (size_t at = 0; at < reply.size(); at += third) {
                    size_t n = std::min(third, reply.size() - at);
                    SendAll(c, reinterpret_cast<const char*>(reply.data() + at), static_cast<DWORD>(n));
                    Sleep(30);
                }
            } else {
                SendAll(c, reinterpret_cast<const char*>(reply.data()), static_cast<DWORD>(reply.size()));
            }
        }
    }

    Answer Next(const Bytes& request) {
        std::lock_guard<std::mutex> g(mutex_);
        types_.push_back(ReadBe32(request, 8));
        requests_.push_back(request);
        if (script_.empty()) return Answer::Whole;
        Answer a = script_.front();
        script_.erase(script_.begin());
        return a;
    }

    // The head's fields turned to little-endian, the names as they came; a start that
    // formed a group carries its address and port in the LE forms.
    Bytes Reply(const Bytes& request, Answer answer) {
        Bytes reply = request;
        for (size_t at : {0, 4, 8, 12, 20, 24, 28}) std::reverse(reply.begin() + at, reply.begin() + at + 4);
        std::swap(reply[16], reply[17]);
        std::string names(request.begin() + 32, request.end());
        uint32_t type = ReadBe32(request, 8);
        std::lock_guard<std::mutex> g(mutex_);
        if (type == 10) {
            ++starts_;
            if (answer == Answer::NoGroup) {
                std::fill(reply.begin() + 12, reply.begin() + 18, 0);
                return reply;
            }
            uint8_t last = static_cast<uint8_t>(10 + next_++);
            running_.push_back(names);
            uint8_t address[4] = {last, 10, 10, 224};  // 224.10.10.x, last octet first
            std::copy(address, address + 4, reply.begin() + 12);
            reply[16] = 0x92;  // 32658
            reply[17] = 0x7F;
        } else if (type == 11) {
            ++stops_;
            for (auto it = running_.begin(); it != running_.end(); ++it) {
                if (*it == names) {
                    running_.erase(it);
                    break;
                }
            }
        }
        return reply;
    }

    SOCKET listener_ = INVALID_SOCKET;
    std::thread thread_;
    std::vector<std::thread> served_;  // touched by the accepting thread and Stop only
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Answer> script_;
    std::vector<std::string> running_;
    std::vector<uint32_t> types_;
    std::vector<Bytes> requests_;
    std::atomic<int> starts_{0}, stops_{0}, connections_{0};
    int next_ = 0;
};

// ---- the console's side ----

// Writes the history row of every released session whose state is not 0, as the console
// does, on the completion-port thread that calls it; counts the other events.
class HistorySink : public IKespServerIFNotify {
public:
    void OnClientRegister(ULONG, const uint8_t* body, const RuleGroup* rule) override {
        ++registers;
        if (rule) lastSendSpeed = rule->send_speed;
        if (body) lastMacByte = body[5];
    }
    void OnDownloadStart(ClientSession*) override { ++downloadStarts; }
    void OnRecoverStart(ClientSession*) override { ++recoverStarts; }
    void OnClientFinish(ClientSession*) override { ++finishes; }
    void OnReceiveEnd(ClientSession*) override { ++receiveEnds; }
    // Counted once the row is in, so a test that saw the count finds the row.
    void OnSessionRelease(ClientSession* s) override {
        if (throwOnRelease) {
            ++releases;
            throw Q5580::StdLib::comm_exception("history table is locked", "test", "OnSessionRelease", 1);
        }
        if (s->state != 0) {
            char start[64];
            std::snprintf(start, sizeof(start), "%d-%d-%d %d:%d:%d", s->startTime.wYear, s->startTime.wMonth,
                          s->startTime.wDay, s->startTime.wHour, s->startTime.wMinute, s->startTime.wSecond);
            InsertHistory(g_AdoConn, s->macText, s->ipText, static_cast<int>(s->progress), static_cast<int>(s->state),
                          s->firstFile, start);
        }
        ++releases;
    }

    std::atomic<int> registers{0}, downloadStarts{0}, recoverStarts{0}, finishes{0}, receiveEnds{0}, releases{0};
    std::atomic<int> lastSendSpeed{-1}, lastMacByte{-1};
    std::atomic<bool> throwOnRelease{false};
};

struct HistoryRow {
    std::string mac, ip, file;
    int progress = 0;
    int state = 0;
};

// Every history row, newest start first.
inline std::vector<HistoryRow> History() {
    Q5580::Data::CAdoRecordSet rs;
    int n = QueryHistory(g_AdoConn, "2000-1-1", "2100-1-1", rs);
    std::vector<HistoryRow> rows;
    if (n > 0) rs.MoveFirst();
    for (int i = 0; i < n; ++i, rs.MoveNext())
        rows.push_back({rs.readStr("mac_addr"), rs.readStr("ip_addr"), rs.readStr("file_list"),
                        rs.readInt("finish_progress"), rs.readInt("result_state")});
    return rows;
}

// Waits until pred holds, at most ms.
template <class Pred>
bool WaitFor(Pred pred, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (pred()) return true;
        Sleep(10);
    }
    return pred();
}

// ---- the server's front in host 1 ----

// Hosts: 1 is the server, 2 onwards clients. The database and the download folder live in
// a temporary folder; the configuration is loaded from the database as a start does.
class ServerFront {
public:
    static constexpr int kWorkers = 4;

    explicit ServerFront(int hosts = 5) : hosts_(hosts) {
        download_ = dir_ / "download";
        platform::Run("mkdir -p " + platform::ShellQuote(download_));
    }
    ~ServerFront() { Stop(); }

    const platform::Hosts& hosts() const { return hosts_; }
    const std::string& downloadDir() const { return download_; }
    std::string ServerIp() const { return platform::Hosts::Address(1); }

    // Call before Start.
    void AddRefusedMac(const std::string& text) { refused_.push_back(text); }
    DWORD controlTimeoutMs = 2000;
    // The real send control service in place of the stand-in.
    bool realSendControl = false;

    // The database made, the settings saved and loaded, the control stand-in and both
    // services started on a small pool, all from inside the server's namespace.
    bool Start() {
        if (!hosts_.ok()) {
            ADD_FAILURE() << "hosts not made: " << hosts_.error();
            return false;
        }
        bool ok = false;
        hosts_.In(1, [&] { ok = StartInside(); });
        return ok;
    }

    void Stop() {
        if (pool_) pool_->StopAll();
        sendControl_.reset();
        registry_.reset();
        query_.reset();
        pool_.reset();
        control_.Stop();
        // The next front of the same program opens its own file.
        g_AdoConn.Close();
    }

    // Send groups running: the real service's or the stand-in's.
    size_t RunningSendGroups() { return sendControl_ ? sendControl_->GroupCount() : control_.running(); }

    // Runs fn in client host's namespace (2 onwards).
    void AsClient(int host, const std::function<void()>& fn) const { hosts_.In(host, fn); }

    ServerConfig config;
    HistorySink sink;
    ControlStandIn control_;
    std::unique_ptr<CThreadPoolMgt> pool_;
    std::unique_ptr<CMulticastHandler> sendControl_;
    std::unique_ptr<CAddrQueryHandler> query_;
    std::unique_ptr<CRegistryHandler> registry_;

private:
    bool StartInside() {
        if (!realSendControl && !control_.Start()) {
            ADD_FAILURE() << "control stand-in cannot listen";
            return false;
        }
        CreateDatabase(dir_.path());
        g_AdoConn.Close();
        InitDatabaseConnection(dir_.path());
        ServerSettings settings;
        settings.download_root_dir = download_;
        settings.multicast_bind_ip = "0.0.0.0";
        settings.rule_group.send_speed = 10;
        settings.rule_group.write_speed = 30;
        SaveServerSettings(settings, g_AdoConn);
        for (const std::string& mac : refused_) InsertRefusedMac(g_AdoConn, mac);
        InitServerConfig(config);
        if (LoadServerConfig(config, g_AdoConn) != 0) {
            ADD_FAILURE() << "configuration did not load";
            return false;
        }
        pool_ = std::make_unique<CThreadPoolMgt>();
        if (realSendControl) {
            sendControl_ = std::make_unique<CMulticastHandler>(config);
            if (sendControl_->Init() != 0) {
                ADD_FAILURE() << "send control service did not initialise";
                return false;
            }
            for (int i = 0; i < kWorkers; ++i) pool_->RunTask(sendControl_.get());
        }
        query_ = std::make_unique<CAddrQueryHandler>(config);
        registry_ = std::make_unique<CRegistryHandler>(config, &sink, controlTimeoutMs);
        if (query_->Init() != 0 || registry_->Init() != 0) {
            ADD_FAILURE() << "services did not initialise";
            return false;
        }
        for (int i = 0; i < kWorkers; ++i) {
            pool_->RunTask(query_.get());
            pool_->RunTask(registry_.get());
        }
        return true;
    }

    platform::Hosts hosts_;
    platform::TempDir dir_;
    std::string download_;
    std::vector<std::string> refused_;
};

}  // namespace servertest
