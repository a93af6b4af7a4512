// The trace of what the windows show: when DEPLOY_UI_TRACE names a file, each window shown
// and each control text set (entries of lists included) adds a line "pid<TAB>caption
// <TAB>control id<TAB>text", tabs, line ends and backslashes escaped. Tests of the real
// programs read the texts there.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/kernel/Kernel.h"
#include "platform/windows/WindowInternal.h"

namespace platform::win {
namespace {

std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

void Write(Window* w, int id, const std::string& text) {
    static std::mutex lock;
    static FILE* file = nullptr;
    static std::string opened;
    const char* path = std::getenv("DEPLOY_UI_TRACE");
    std::lock_guard<std::mutex> guard(lock);
    if (!path || !*path) return;
    if (opened != path) {
        if (file) std::fclose(file);
        file = std::fopen(path, "a");
        // Unbuffered: each line goes out in one write, whole, even from several processes.
        if (file) std::setvbuf(file, nullptr, _IONBF, 0);
        opened = path;
    }
    if (!file) return;
    Window* top = TopLevelOf(w);
    std::string line = std::to_string(static_cast<DWORD>(ui::ProcessId())) + "\t" + Escape(top ? top->text : std::string()) + "\t" +
                       std::to_string(id) + "\t" + Escape(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
}

}  // namespace

void TraceShown(Window* w) { Write(w, 0, w->text); }

void TraceText(Window* w, const std::string* entry) {
    if (w->IsTop() && !entry && !(w->style & WS_VISIBLE)) return;  // a caption shows when its window does
    Write(w, w->IsTop() ? 0 : w->id, entry ? *entry : w->text);
}

}  // namespace platform::win
