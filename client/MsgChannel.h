// The client's side of the conversation with the registry service: the broadcast that
// finds it, the one TCP connection kept for the whole run, and each request with its
// reply. Every operation returns 0, a Winsock or Windows error, or -1 for a time-out or a
// reply that fails its check; no value of a refused reply is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/ClientConfig.h"
#include "netruntime/Net.h"
#include "server/messages/Messages.h"

// How long the finder waits for each address reply, and how often it asks.
constexpr DWORD ADDR_QUERY_WAIT_MS = 5000;
constexpr int ADDR_QUERY_TRIES = 20;
// How long an exchange on the registry connection waits for its whole reply.
constexpr DWORD REGISTRY_REPLY_WAIT_MS = 10000;

// One message connection: the finder's UDP socket or the registry's TCP connection, and
// the buffer that holds the request being sent, then the reply, which overwrites it.
struct MsgChannel {
    std::unique_ptr<CNet> socket;
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t capacity = CLIENT_REPLY_MAX;
    uint32_t length = 0;  // the request's length, then the bytes received
    DWORD replyWaitMs = REGISTRY_REPLY_WAIT_MS;

    // Closes the socket and frees the buffer.
    void Release();
};

// Broadcasts address queries until the registry answers, at most tries times, each
// waiting waitMs for the reply.
int FindRegistryServer(ClientConfig& config, int tries = ADDR_QUERY_TRIES, DWORD waitMs = ADDR_QUERY_WAIT_MS);
int OpenBroadcastChannel(MsgChannel& channel);
int QueryRegistryAddress(MsgChannel& channel, ClientConfig& config, DWORD waitMs = ADDR_QUERY_WAIT_MS);

int ConnectRegistry(MsgChannel& channel, const ClientConfig& config);
int GetRegistryInfo(MsgChannel& channel, ClientConfig& config);
// The download request for every job, then the set-up of each job from its reply entry.
int RequestDownload(MsgChannel& channel, ClientConfig& config);
int GetRecoverServerAddress(MsgChannel& channel, ClientConfig& config, const std::string& imageName);
int ReportReceiveDone(MsgChannel& channel, const ClientConfig& config);
int ReportProgress(MsgChannel& channel, const ClientConfig& config);
// up 0: slower, 1: faster.
int RequestSpeedChange(MsgChannel& channel, const ClientConfig& config, int up, uint32_t usedPercent);
int SendFinish(MsgChannel& channel, const ClientConfig& config, int result);

// True when the reply's header names the expected type and MSG_MAGIC, and its length is
// the bytes received and the length of that type; otherwise logs both and gives false.
bool CheckMessageHeader(const MsgHeader& header, uint32_t received, uint32_t expectedType);
