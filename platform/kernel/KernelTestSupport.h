// Helpers for the tests of the kernel area.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/Win32.h"

namespace platform {

// Generous upper bound for anything that should happen "at once".
constexpr DWORD kSoon = 5000;

// A thread started through the layer, its handle closed at the end of the test.
class LayerThread {
public:
    template <class F>
    explicit LayerThread(F body, bool suspended = false) : body_(std::move(body)) {
        uintptr_t h = _beginthreadex(
            nullptr, 0, [](void* p) -> unsigned { return static_cast<LayerThread*>(p)->body_(); }, this,
            suspended ? CREATE_SUSPENDED : 0, &id_);
        handle_ = reinterpret_cast<HANDLE>(h);
    }
    ~LayerThread() {
        if (handle_) CloseHandle(handle_);
    }
    HANDLE handle() const { return handle_; }
    unsigned id() const { return id_; }
    DWORD ExitCode() const {
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(handle_, &code));
        return code;
    }

private:
    std::function<unsigned()> body_;
    HANDLE handle_ = nullptr;
    unsigned id_ = 0;
};

struct Handle {
    explicit Handle(HANDLE h) : h(h) {}
    ~Handle() {
        if (h) CloseHandle(h);
    }
    operator HANDLE() const { return h; }
    HANDLE h;
};

}  // namespace platform
