// The toolkit's start, its loop levels, the pump request and the timers. wx runs on GTK
// without its main loop: the program's own code runs between loop levels, and each modal
// level iterates GLib's main context until it is told to end, so that ending an outer
// level while an inner one runs ends the outer one only when the inner returns.
#include <wx/wx.h>
#include <wx/evtloop.h>

#include <gtk/gtk.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/windows/UiEngine.h"

namespace platform::ui {
namespace {

std::atomic<bool> g_started{false};
std::thread::id g_guiThread;
void (*g_pumpHook)() = nullptr;
std::atomic<bool> g_pumpRequested{false};
void (*g_assertHook)(const char*, int, const char*, const char*) = nullptr;

class EngineApp : public wxApp {
public:
    bool OnInit() override { return true; }
    // No frame deletion ends the program: the window side decides when it ends.
    int OnExit() override { return 0; }
};

void AssertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                   const wxString& msg) {
    std::string f = file.utf8_string(), c = cond.utf8_string(), m = msg.utf8_string();
    if (g_assertHook) {
        g_assertHook(f.c_str(), line, c.c_str(), m.c_str());
        return;
    }
    std::fprintf(stderr, "toolkit assertion %s:%d (%s): %s %s\n", f.c_str(), line, func.utf8_string().c_str(),
                 c.c_str(), m.c_str());
}

gboolean PumpSource(gpointer) {
    g_pumpRequested.store(false);
    if (g_pumpHook) g_pumpHook();
    return G_SOURCE_REMOVE;
}

// Native controls at the sizes of dialog units: the theme's paddings would make them
// overflow the places the templates give them.
void InstallCompactStyle() {
    static const char* css =
        "button { min-height: 0; min-width: 0; padding: 0 4px; }"
        "entry { min-height: 0; padding: 0 3px; }"
        "combobox button, combobox box { min-height: 0; padding-top: 0; padding-bottom: 0; }"
        "spinbutton, spinbutton entry { min-height: 0; }"
        "checkbutton, radiobutton { min-height: 0; padding: 0; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

}  // namespace

bool Start(int argc, char** argv) {
    if (g_started.load()) return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::fprintf(stderr, "no display: DISPLAY is not set\n");
        return false;
    }
    // The program's C locale stays as it was: its number formats are the C library's.
    gtk_disable_setlocale();
    std::string locale = std::setlocale(LC_ALL, nullptr);
    static char name[] = "program";
    static char* fakeArgv[] = {argc > 0 && argv && argv[0] ? argv[0] : name, nullptr};
    static int fakeArgc = 1;
    wxApp::SetInstance(new EngineApp);
    if (!wxEntryStart(fakeArgc, fakeArgv)) {
        std::fprintf(stderr, "cannot open display %s\n", display);
        return false;
    }
    wxTheApp->CallOnInit();
    std::setlocale(LC_ALL, locale.c_str());
    wxSetAssertHandler(AssertHandler);
    // A loop is always active, so that the toolkit's idle work runs also between levels.
    wxEventLoopBase::SetActive(new wxGUIEventLoop);
    InstallCompactStyle();
    g_guiThread = std::this_thread::get_id();
    g_started.store(true);
    return true;
}

bool Started() { return g_started.load(); }

bool OnGuiThread() { return g_started.load() && std::this_thread::get_id() == g_guiThread; }

void SetPumpHook(void (*pump)()) { g_pumpHook = pump; }

void RequestPump() {
    if (!g_started.load()) return;
    if (!g_pumpRequested.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, PumpSource, nullptr, nullptr);
}

void Yield() {
    if (!OnGuiThread()) return;
    // Bounded: a source that re-arms itself for ever would otherwise hold the caller.
    for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
    gdk_display_sync(gdk_display_get_default());
    for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

void SetAssertHook(void (*hook)(const char*, int, const char*, const char*)) { g_assertHook = hook; }

// ---- loop levels ----

struct Loop::Impl {
    wxGUIEventLoop loop;
    bool exit = false;
};

Loop::Loop() : impl_(new Impl) {}
Loop::~Loop() = default;

void Loop::Run() {
    wxEventLoopBase* previous = wxEventLoopBase::GetActive();
    wxEventLoopBase::SetActive(&impl_->loop);
    while (!impl_->exit) g_main_context_iteration(nullptr, TRUE);
    wxEventLoopBase::SetActive(previous);
}

void Loop::Exit() {
    impl_->exit = true;
    g_main_context_wakeup(nullptr);
}

// ---- timers ----

struct Timer::Impl {
    std::function<void()> fire;
    guint source = 0;
    static gboolean Fire(gpointer p) {
        auto* self = static_cast<Impl*>(p);
        std::function<void()> f = self->fire;  // the handler may stop the timer
        f();
        return G_SOURCE_CONTINUE;
    }
};

Timer::Timer(std::function<void()> fire) : impl_(new Impl) { impl_->fire = std::move(fire); }

Timer::~Timer() { Stop(); }

void Timer::Start(unsigned milliseconds) {
    Stop();
    impl_->source = g_timeout_add(milliseconds ? milliseconds : 1, &Impl::Fire, impl_.get());
}

void Timer::Stop() {
    if (impl_->source) g_source_remove(impl_->source);
    impl_->source = 0;
}

}  // namespace platform::ui
