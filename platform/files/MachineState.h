// The machine's state directory and the drive-letter table kept in it.
//
// The directory is $DEPLOY_STATE_DIR, or /var/lib/deploy for root and
// $HOME/.local/state/deploy for other users; it is created (mode 0755) on first use.
// Readers and writers of its files may be several processes at once: every rewrite runs
// under an exclusive flock on the directory's "lock" file and replaces the file by a
// temporary file and a rename, so a reader always sees a whole file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/WinTypes.h"

namespace platform {

// The state directory, created when missing.
std::string StateDir();
// A file of the state directory.
std::string StatePath(const char* name);

// Holds the exclusive lock of the state directory while it lives.
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    // 0, or the Windows code of the failure to take the lock.
    DWORD Error() const { return error_; }

private:
    int fd_ = -1;
    DWORD error_ = 0;
};

// Reads a state file whole; a missing file reads as empty. 0 or a Windows code.
DWORD ReadStateFile(const char* name, std::string* contents);
// Replaces a state file by a temporary file and a rename; call it under a StateLock.
DWORD WriteStateFile(const char* name, const std::string& contents);

// One line of the drive-letter table "letters": "X kind rest". This layer knows the kind
// "dir" (rest: an absolute folder); the storage area adds others (such as
// "X volume <disk> <partition>"); kinds unknown to a reader are kept on rewrite.
struct LetterEntry {
    char letter = 0;  // 'A'..'Z'
    std::string kind;
    std::string rest;
};

// The table in file order; lines that do not parse are dropped, and so are the claims of
// processes that are gone with every entry of their letters (see below). 0 or a Windows
// code.
DWORD ReadLetterTable(std::vector<LetterEntry>* table);
// Reads the table under the state lock, lets fn change it and, when fn returns true or
// the claims of processes that are gone were dropped, writes it back. 0 or a Windows code.
DWORD UpdateLetterTable(const std::function<bool(std::vector<LetterEntry>& table)>& fn);

// A claim: "X claim <pid> <start>", a letter held by the process of that id and start
// time (so that a process that got a reused id is another one). It is made only on a
// letter no entry holds, so every later entry of its letter was made while it held the
// letter; when its process is gone (killed while it held the letter) they all go with it,
// for readers at once and from the file at the next change.
LetterEntry ThisProcessClaim(char letter);
bool IsOwnClaim(const LetterEntry& entry);
// The folder a letter (either case) names; false when the letter names no folder.
bool ResolveDriveLetter(char letter, std::string* dir);

}  // namespace platform
