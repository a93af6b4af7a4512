// Helpers for the layer's tests and the tests built on it: a fresh temporary folder,
// removed with everything in it, and a private machine state directory.
#pragma once

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace platform {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/deploy-test-XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty())
            nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points DEPLOY_STATE_DIR at a fresh folder for the life of the object.
class ScopedStateDir {
public:
    ScopedStateDir() {
        const char* old = std::getenv("DEPLOY_STATE_DIR");
        if (old) saved_ = old, hadOld_ = true;
        setenv("DEPLOY_STATE_DIR", (dir_ / "state").c_str(), 1);
    }
    ~ScopedStateDir() {
        if (hadOld_) setenv("DEPLOY_STATE_DIR", saved_.c_str(), 1);
        else unsetenv("DEPLOY_STATE_DIR");
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string saved_;
    bool hadOld_ = false;
};

// Runs fn in a child process and gives its exit status (fn's result), or -1.
// Runs a shell command and returns what it printed on standard output.
inline std::string RunCapture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline int RunInChild(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(fn());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace platform
