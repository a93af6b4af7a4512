#include "platform/files/MachineState.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/kernel/WinError.h"

namespace platform {

namespace {

void MakeDirectories(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    }
}

std::string DefaultStateDir() {
    if (geteuid() == 0) return "/var/lib/deploy";
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        if (passwd* pw = getpwuid(geteuid())) h = pw->pw_dir ? pw->pw_dir : "";
    }
    if (h.empty()) h = "/tmp";
    return h + "/.local/state/deploy";
}

}  // namespace

std::string StateDir() {
    const char* env = std::getenv("DEPLOY_STATE_DIR");
    std::string dir = env && *env ? env : DefaultStateDir();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        MakeDirectories(dir);
        chmod(dir.c_str(), 0755);  // whatever the umask
    }
    return dir;
}

std::string StatePath(const char* name) { return StateDir() + "/" + name; }

StateLock::StateLock() {
    fd_ = open(StatePath("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error_ = Win32ErrorFromErrno(errno);
        return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error_ = Win32ErrorFromErrno(errno);
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

StateLock::~StateLock() {
    if (fd_ >= 0) close(fd_);
}

DWORD ReadStateFile(const char* name, std::string* contents) {
    contents->clear();
    int fd = open(StatePath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : Win32ErrorFromErrno(errno);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            DWORD err = Win32ErrorFromErrno(errno);
            close(fd);
            return err;
        }
        if (n == 0) break;
        contents->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

DWORD WriteStateFile(const char* name, const std::string& contents) {
    std::string path = StatePath(name);
    std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    size_t put = 0;
    while (put < contents.size()) {
        ssize_t n = write(fd, contents.data() + put, contents.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            DWORD err = Win32ErrorFromErrno(n < 0 ? errno : ENOSPC);
            close(fd);
            unlink(temp.c_str());
            return err;
        }
        put += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        DWORD err = Win32ErrorFromErrno(errno);
        unlink(temp.c_str());
        return err;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        DWORD err = Win32ErrorFromErrno(errno);
        unlink(temp.c_str());
        return err;
    }
    return 0;
}

namespace {

bool ParseLetterLine(const std::string& line, LetterEntry* e) {
    // "X kind rest": the letter, one space, the kind, and the rest after one space.
    if (line.size() < 3 || !std::isalpha(static_cast<unsigned char>(line[0])) || line[1] != ' ') return false;
    size_t kindEnd = line.find(' ', 2);
    e->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    e->kind = line.substr(2, kindEnd == std::string::npos ? std::string::npos : kindEnd - 2);
    e->rest = kindEnd == std::string::npos ? "" : line.substr(kindEnd + 1);
    return !e->kind.empty();
}

// The lines of the table as the file holds them, stale claims included.
DWORD ReadLetterLines(std::vector<LetterEntry>* table) {
    table->clear();
    std::string text;
    if (DWORD err = ReadStateFile("letters", &text)) return err;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        LetterEntry e;
        if (ParseLetterLine(line, &e)) table->push_back(std::move(e));
    }
    return 0;
}

// A process by its id and start time (clock ticks since boot, field 22 of its stat line),
// which tells it from a later process with the same id.
struct ProcessStamp {
    long pid = 0;
    unsigned long long start = 0;
};

enum class Lookup { Found, Gone, Unknown };

// The start time of process pid: Gone when there is no such process, Unknown when its
// stat line cannot be read or understood.
Lookup StartOf(long pid, unsigned long long* start) {
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Lookup::Gone : Lookup::Unknown;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return Lookup::Unknown;
    std::string stat(buf, static_cast<size_t>(n));
    // The name in parentheses may hold blanks and parentheses: the fields follow the last ')'.
    size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return Lookup::Unknown;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) {
            *start = std::strtoull(field.c_str(), nullptr, 10);
            return Lookup::Found;
        }
    }
    return Lookup::Unknown;
}

ProcessStamp ThisProcess() {
    // Looked up again after a fork: a child is a process of its own.
    static thread_local ProcessStamp self;
    if (self.pid != getpid()) {
        self.pid = getpid();
        self.start = 0;
        StartOf(self.pid, &self.start);
    }
    return self;
}

bool ParseClaim(const LetterEntry& e, ProcessStamp* owner) {
    if (e.kind != "claim") return false;
    std::istringstream words(e.rest);
    return static_cast<bool>(words >> owner->pid >> owner->start);
}

// A claim whose process is gone; one whose owner cannot be looked at is kept.
bool ClaimIsStale(const LetterEntry& e) {
    ProcessStamp owner;
    if (!ParseClaim(e, &owner) || owner.pid <= 0) return false;
    unsigned long long start = 0;
    Lookup found = StartOf(owner.pid, &start);
    return found == Lookup::Gone || (found == Lookup::Found && start != owner.start);
}

// Drops the stale claims with every entry of their letters; true when one went.
bool DropStaleClaims(std::vector<LetterEntry>& table) {
    uint32_t stale = 0;
    for (const auto& e : table)
        if (e.letter >= 'A' && e.letter <= 'Z' && ClaimIsStale(e)) stale |= 1u << (e.letter - 'A');
    if (stale == 0) return false;
    std::vector<LetterEntry> kept;
    for (auto& e : table)
        if (!(e.letter >= 'A' && e.letter <= 'Z' && (stale & (1u << (e.letter - 'A'))))) kept.push_back(std::move(e));
    table.swap(kept);
    return true;
}

}  // namespace

DWORD ReadLetterTable(std::vector<LetterEntry>* table) {
    if (DWORD err = ReadLetterLines(table)) return err;
    // The letters of processes that are gone are free for every reader at once; the next
    // change of the table removes their lines.
    DropStaleClaims(*table);
    return 0;
}

LetterEntry ThisProcessClaim(char letter) {
    ProcessStamp self = ThisProcess();
    return LetterEntry{letter, "claim", std::to_string(self.pid) + " " + std::to_string(self.start)};
}

bool IsOwnClaim(const LetterEntry& entry) {
    ProcessStamp owner;
    ProcessStamp self = ThisProcess();
    return ParseClaim(entry, &owner) && owner.pid == self.pid && owner.start == self.start;
}

DWORD UpdateLetterTable(const std::function<bool(std::vector<LetterEntry>& table)>& fn) {
    StateLock lock;
    if (lock.Error()) return lock.Error();
    std::vector<LetterEntry> table;
    if (DWORD err = ReadLetterLines(&table)) return err;
    bool reclaimed = DropStaleClaims(table);
    if (!fn(table) && !reclaimed) return 0;
    std::string text;
    for (const auto& e : table) {
        // One entry per line, whatever a caller put in it.
        if (!std::isalpha(static_cast<unsigned char>(e.letter)) || e.kind.empty() ||
            e.kind.find_first_of(" \n") != std::string::npos || e.rest.find('\n') != std::string::npos)
            continue;
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(e.letter)));
        text += ' ';
        text += e.kind;
        if (!e.rest.empty()) text += ' ' + e.rest;
        text += '\n';
    }
    return WriteStateFile("letters", text);
}

bool ResolveDriveLetter(char letter, std::string* dir) {
    char want = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    std::vector<LetterEntry> table;
    if (ReadLetterTable(&table) != 0) return false;
    for (const auto& e : table) {
        if (e.letter != want) continue;
        if (e.kind != "dir" || e.rest.empty() || e.rest[0] != '/') return false;
        *dir = e.rest;
        return true;
    }
    return false;
}

}  // namespace platform
