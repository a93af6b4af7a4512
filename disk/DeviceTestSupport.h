// Shared by the disk tests: a reader's control that hands out real 1 MB buffers and keeps
// what a device pushes, replaying record streams into a device, the storage fixtures and a
// machine of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/records/DeviceBase.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestSupport.h"
#include "tests/fixtures/DiskFixtures.h"

class TestReadControl : public CReadDeviceControl {
public:
    ~TestReadControl() = default;

    data_queue* GetIdleBuffer() override {
        ++m_bufferRequests;
        if (m_failNextRequests > 0) {
            --m_failNextRequests;
            return nullptr;
        }
        auto buffer = std::make_unique<data_queue>();
        buffer->length = 16;
        if (m_capacity != 0) buffer->capacity = m_capacity;
        if (m_nextFreeRoom != 0) {
            buffer->length = buffer->capacity - m_nextFreeRoom;
            m_nextFreeRoom = 0;
        }
        data_queue* raw = buffer.get();
        m_owned.push_back(std::move(buffer));
        ++m_outstanding;
        return raw;
    }
    void ReturnIdle(data_queue* buffer) override {
        ++m_returned;
        --m_outstanding;
        Release(buffer);
    }
    // Keeps the payload and frees the buffer, so long readings stay small.
    void PushFilled(data_queue* buffer) override {
        m_payloads.emplace_back(reinterpret_cast<const char*>(buffer->data) + 16, buffer->length - 16);
        m_filledLengths.push_back(buffer->length);
        m_filledCapacities.push_back(buffer->capacity);
        --m_outstanding;
        Release(buffer);
    }
    bool IsStopped() override {
        ++m_stopChecks;
        return m_stopAfterChecks >= 0 && m_stopChecks > m_stopAfterChecks;
    }
    void BeginProgress() override { m_events.push_back("begin"); }
    void AddBytes(uint32_t bytes) override { m_bytes += bytes; }
    void BeginPartition(uint32_t number, uint64_t bytes) override {
        m_events.push_back("partition " + std::to_string(number) + " " + std::to_string(bytes));
    }
    void CountBlock() override { m_events.push_back("block"); }
    void SetRootFolder(const char* root) override { m_events.push_back(std::string("root ") + root); }
    void SetFolderTotals(const char* root, uint32_t folders, uint32_t files, uint64_t bytes) override {
        m_events.push_back(std::string("totals ") + root + " " + std::to_string(folders) + " " +
                           std::to_string(files) + " " + std::to_string(bytes));
    }
    void EnterFolder(const char* path) override { m_events.push_back(std::string("folder ") + path); }
    void EnterFile(const char* path, uint64_t size) override {
        m_events.push_back(std::string("file ") + path);
        if (m_onEnterFile) m_onEnterFile(path, size);
    }

    // The payload of each pushed buffer, in push order.
    const std::vector<std::string>& Payloads() const { return m_payloads; }

    void Release(data_queue* buffer) {
        for (auto& owned : m_owned)
            if (owned.get() == buffer) owned.reset();
    }

    std::vector<std::unique_ptr<data_queue>> m_owned;
    std::vector<std::string> m_payloads;
    std::vector<uint32_t> m_filledLengths;
    std::vector<uint32_t> m_filledCapacities;
    uint32_t m_capacity = 0;  // 0: the full 1 MB
    std::vector<std::string> m_events;
    std::function<void(const char*, uint64_t)> m_onEnterFile;
    uint64_t m_bytes = 0;
    int m_outstanding = 0;
    int m_returned = 0;
    int m_bufferRequests = 0;
    int m_failNextRequests = 0;
    uint32_t m_nextFreeRoom = 0;  // the next buffer arrives with only this much room
    long m_stopChecks = 0;
    long m_stopAfterChecks = -1;  // -1: never stop
};

// Feeds each payload to the device record by record, as the writers do. 0 or the first
// non-zero result.
inline int ReplayPayloads(CKespDeviceBase* device, const std::vector<std::string>& payloads) {
    for (const std::string& payload : payloads) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data());
        uint32_t left = static_cast<uint32_t>(payload.size());
        while (left > 0) {
            uint32_t consumed = 0;
            int result = device->WriteData(p, left, &consumed);
            if (result != 0) return result;
            if (consumed == 0 || consumed > left) return -2;
            p += consumed;
            left -= consumed;
        }
    }
    return 0;
}

// The shared helpers by their short names in the disk tests.
using platform::LogCapture;
using platform::ReadWholeFile;
using platform::Run;
using platform::TempDir;
using platform::WriteWholeFile;

// The shared storage fixtures' folder; empty (with the reason in *why) when they cannot
// be had in this tree.
inline std::string StorageFixtures(std::string* why = nullptr) {
    const fixtures::DiskFixtures& set = fixtures::DiskFixtures::Get();
    if (!set.ok()) {
        if (why != nullptr) *why = set.error();
        return std::string();
    }
    return set.dir();
}

// A state directory of the test's own: the environment points at it while the object
// lives, and AddDisk makes the next disk number of its disk map.
class TestMachine {
public:
    TestMachine() { setenv("DEPLOY_STATE_DIR", m_dir.path().c_str(), 1); }
    ~TestMachine() { unsetenv("DEPLOY_STATE_DIR"); }
    const TempDir& Dir() const { return m_dir; }
    // Disk number count - 1 becomes a sparse copy of image (or an empty disk of size bytes).
    std::string AddDisk(const std::string& image, uint64_t size = 0) {
        std::string path = m_dir / ("disk" + std::to_string(m_count) + ".img");
        if (!image.empty())
            Run("cp --sparse=always " + platform::ShellQuote(image) + " " + platform::ShellQuote(path));
        else
            Run("truncate -s " + std::to_string(size) + " " + platform::ShellQuote(path));
        m_map += std::to_string(m_count++) + " " + path + " Fixture Disk\n";
        WriteWholeFile(m_dir / "disks", m_map);
        return path;
    }

private:
    TempDir m_dir;
    std::string m_map;
    int m_count = 0;
};
