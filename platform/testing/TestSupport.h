// Helpers every subsystem's tests share: a temporary folder that removes itself with all
// it holds, a private machine state directory, whole-file reads and writes, shell commands
// and a child process. No system code: any test program can use them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace platform {

namespace detail {

inline void RemoveTreeOn(const std::string& path, dev_t device) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    if (st.st_dev != device) return;
    chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    for (const std::string& name : names) RemoveTreeOn(path + "/" + name, device);
    rmdir(path.c_str());
}

}  // namespace detail

// Removes path and everything below it, read-only folders included (their mode is widened
// first, or their entries could not be unlinked). Stays on path's file system, so a mount
// left inside is never emptied.
inline void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) detail::RemoveTreeOn(path, st.st_dev);
}

// A fresh folder under TMPDIR (or /tmp), removed with everything in it when the object goes,
// also when an assertion ended the test early. path() is empty when none could be made.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/deploy-test-XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty()) RemoveTree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points DEPLOY_STATE_DIR at a fresh folder (dir()/state, made by whoever first writes
// there) for the life of the object, then restores what it was.
class ScopedStateDir {
public:
    ScopedStateDir() {
        const char* old = std::getenv("DEPLOY_STATE_DIR");
        if (old) saved_ = old, hadOld_ = true;
        setenv("DEPLOY_STATE_DIR", path().c_str(), 1);
    }
    ~ScopedStateDir() {
        if (hadOld_) setenv("DEPLOY_STATE_DIR", saved_.c_str(), 1);
        else unsetenv("DEPLOY_STATE_DIR");
    }
    ScopedStateDir(const ScopedStateDir&) = delete;
    ScopedStateDir& operator=(const ScopedStateDir&) = delete;

    const TempDir& dir() const { return dir_; }
    std::string path() const { return dir_ / "state"; }

private:
    TempDir dir_;
    std::string saved_;
    bool hadOld_ = false;
};

// The whole file; empty when it cannot be read (a folder reads as empty too).
inline std::string ReadWholeFile(const std::string& path) {
    std::string data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    return data;
}

inline std::vector<uint8_t> ReadWholeFileBytes(const std::string& path) {
    std::string data = ReadWholeFile(path);
    return std::vector<uint8_t>(data.begin(), data.end());
}

// Replaces the file's contents; false when it could not all be written.
inline bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return !out.fail();
}

inline bool WriteWholeFile(const std::string& path, const std::string& data) {
    return WriteWholeFile(path, data.data(), data.size());
}

inline bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data) {
    return WriteWholeFile(path, data.data(), data.size());
}

// s as one word of a shell command, whatever it holds.
inline std::string ShellQuote(const std::string& s) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The exit status of a shell command, or -1 when it could not run or was killed.
inline int Run(const std::string& command) {
    std::fflush(nullptr);
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct CommandResult {
    int status = -1;  // as Run gives it
    std::string out;  // standard output only; add 2>&1 to the command for both
};

// Runs a shell command and keeps what it printed on standard output.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    std::fflush(nullptr);
    FILE* p = popen(command.c_str(), "r");
    if (!p) return result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
    int status = pclose(p);
    result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// What a shell command printed on standard output.
inline std::string RunCapture(const std::string& command) { return RunCommand(command).out; }

// Whether the shell finds the program name.
inline bool HaveCommand(const std::string& name) {
    return Run("command -v " + ShellQuote(name) + " >/dev/null 2>&1") == 0;
}

// Runs fn in a child process and gives its exit status (fn's result), or -1.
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
