// The client's conversation with the server's real address query and registry services
// (and a stand-in send control service), up to the download reply, between namespaces.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/ClientTestSupport.h"
#include "client/LocalHost.h"
#include "client/MsgChannel.h"
#include "imagestore/DiskDataFile.h"
#include "platform/testing/LogCapture.h"
#include "server/ServerTestSupport.h"

namespace {

using clienttest::Images;

class RegistryConversation : public testing::Test {
protected:
    void SetUp() override {
        std::string why = platform::Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!Images().error.empty()) GTEST_SKIP() << Images().error;
        front = std::make_unique<servertest::ServerFront>(2);
        for (const clienttest::Received* image : {&Images().disk, &Images().folder, &Images().many})
            ASSERT_EQ(platform::Run("cp " + platform::ShellQuote(image->path) + " " +
                                    platform::ShellQuote(front->downloadDir())),
                      0);
        ASSERT_TRUE(front->Start());
        target = state.dir() / "target.img";
        platform::Run("mkdir -p " + platform::ShellQuote(state.path()) + " && truncate -s " +
                      std::to_string(380928 * 512) + " " + platform::ShellQuote(target));
        platform::WriteWholeFile(state.path() + "/disks", "1 " + target + "\n");
    }
    void TearDown() override {
        channel.Release();
        front.reset();
    }

    // The client's steps up to the download reply, in host 2; the result of the first
    // that fails, or 0.
    int Converse() {
        int result = -2;
        front->AsClient(2, [&] {
            // As the client's start-up takes it: the adapter's address, which the registry
            // checks against its refused list.
            result = GetLocalMac(config.mac);
            if (result == 0) result = FindRegistryServer(config, 20, 1000);
            if (result == 0) result = ConnectRegistry(channel, config);
            if (result == 0) result = GetRegistryInfo(channel, config);
            if (result == 0) result = RequestDownload(channel, config);
        });
        return result;
    }

    platform::ScopedStateDir state;
    std::string target;
    std::unique_ptr<servertest::ServerFront> front;
    ClientConfig config;
    MsgChannel channel;
};

TEST_F(RegistryConversation, RealServicesAnswerUpToTheDownloadReply) {
    platform::TempDir out;
    std::string folder = out.path();
    for (char& ch : folder) ch = ch == '/' ? '\\' : ch;
    ASSERT_EQ(AddJob(*config.state, "disk.gim", "1", ""), 0);
    ASSERT_EQ(AddJob(*config.state, "folder.gim", folder, ""), 0);
    platform::LogCapture log;
    ASSERT_EQ(Converse(), 0) << log.Text();
    EXPECT_EQ(config.state->registry.ip, inet_addr("10.213.0.1"));
    EXPECT_EQ(config.state->registry.port, htons(REGISTRY_PORT));
    EXPECT_EQ(config.state->multicast.ip, inet_addr("224.10.10.10"));
    EXPECT_EQ(config.state->multicast.port, htons(MULTICAST_PORT));
    EXPECT_EQ(config.speedRangeLow, 0u);  // the server holds its speed control off

    // Each job has its image's header as the server read it, and its size.
    const clienttest::Received* images[] = {&Images().disk, &Images().folder};
    for (size_t i = 0; i < 2; ++i) {
        const DownloadJob& job = *config.state->jobs[i];
        ASSERT_NE(job.header, nullptr) << i;
        EXPECT_EQ(std::vector<uint8_t>(job.header.get(), job.header.get() + job.headerLength), images[i]->bytes);
        EXPECT_EQ(job.imageSize, images[i]->fileSize);
        EXPECT_NE(job.device, nullptr);
    }
    // The disk image is fitted to the target disk of twice its table end.
    auto* disk = dynamic_cast<CDiskDataFile*>(config.state->jobs[0]->dataFile.get());
    ASSERT_NE(disk, nullptr);
    ASSERT_NE(disk->GetPartitionEntry(7), nullptr);
    EXPECT_EQ(disk->GetPartitionEntry(7)->firstSector, 319488u);
    EXPECT_EQ(disk->GetPartitionEntry(7)->sectors, 40960u);

    front->AsClient(2, [&] {
        EXPECT_EQ(ReportProgress(channel, config), 0);
        EXPECT_EQ(ReportReceiveDone(channel, config), 0);
        EXPECT_EQ(SendFinish(channel, config, 0), 0);
    });
}

TEST_F(RegistryConversation, ImageWhoseReplyPassesOneReadIsRefusedByTheServer) {
    // Eight logical partitions: the reply would be 22 + 12 + the header, beyond 4096.
    ASSERT_GT(Images().many.bytes.size() + 22 + 12, CLIENT_REPLY_MAX);
    platform::LogCapture log;
    ASSERT_EQ(AddJob(*config.state, "many.gim", "-1", ""), 0);
    EXPECT_EQ(Converse(), -1);
    EXPECT_NE(log.Text().find("recv download request failed(-1).\n"), std::string::npos);
    EXPECT_EQ(config.state->jobs[0]->dataFile, nullptr);
}

}  // namespace
