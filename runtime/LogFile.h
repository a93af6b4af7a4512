// The program-wide logger: one whole line per call, prefixed with the local time and the
// thread id, written to a plain text file named at start-up. The file is reached through
// the layer's file calls, so a Windows-shaped name ("X:\...", "dir\name") names the file
// the other file calls of the program would.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/Win32.h"

// A call names exactly one level; the mask selects the levels that are written.
#define LOG_DBG 1
#define LOG_WRN 2
#define LOG_NOR 4
#define LOG_ERR 8

class CLogFile {
public:
    CLogFile();
    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Writes one line (at most 2047 characters, cut there) when the level is in the mask
    // and the log is open; otherwise returns at once. The format is the Windows printf
    // dialect. A level with a bit above LOG_ERR has no tag and writes nothing.
    void WriteLog(DWORD level, const char* format, ...);

    // Deletes the named file and recreates it empty; leaves the logger closed. False for an
    // empty name or a file that cannot be created.
    bool SetLogFile(std::string path);

    // SetLogFile, then opens the file for update from its start. Success shows in IsOpen.
    void Open(std::string path);

    bool IsOpen() const { return m_open.load(); }
    void SetLevelMask(DWORD mask) { m_levelMask = mask; }
    DWORD GetLevelMask() const { return m_levelMask; }
    const std::string& GetPath() const { return m_path; }

    // Written only by the start-up steps; read without the lock.
    HANDLE m_file = INVALID_HANDLE_VALUE;
    std::string m_path;
    bool m_enabled = true;
    std::atomic<bool> m_open{false};  // set after m_file, so a reader that sees it sees the stream
    bool m_timestamps = true;
    DWORD m_levelMask = 14;
    CRITICAL_SECTION m_lock;  // serialises only the write of a line
};

// The one logger of the program.
extern CLogFile g_LogFile;
