// The server program's application: one copy at a time, the database and the log file
// made ready, the main window run modally, both services stopped when it closes.
#pragma once

#include "console/OmraCommon.h"
#include "platform/Windows.h"

#define OMRA_VERSION "1.0"
#define OMRA_BUILD_VERSION "1.0.20091123"
#define OMRA_BUILD_TIME "2009-11-23 15:55"

// 0 when a copy of the program with the title runs: its main window (and its open box,
// if any) was brought to the front, restored when minimised. 1 when none runs.
int FindRunningInstance(LPCTSTR title);

class COmraApp : public CWinApp {
public:
    explicit COmraApp(COmraCommon& common = g_OmraCommon);

    // The whole life of the program; FALSE, so that the program ends after it.
    BOOL InitInstance() override;

    CString m_title;

    DECLARE_MESSAGE_MAP()

private:
    COmraCommon& m_common;
};
