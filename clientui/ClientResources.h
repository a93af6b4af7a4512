// The client windows' resources: the find, progress and About templates, the About entry's
// text, the two background bitmaps and the program icon.
#pragma once

#include "platform/Windows.h"

constexpr UINT IDD_ABOUTBOX = 100;
constexpr UINT IDS_ABOUTBOX = 101;
constexpr UINT IDD_NESTO_DIALOG = 102;
constexpr UINT IDD_MAIN_DIALOG = 130;
constexpr UINT IDB_PROGRESS_BACK = 131;
constexpr UINT IDB_FIND_BACK = 132;
constexpr UINT IDR_MAINFRAME = 133;

// Controls of the progress window (and 1002 of the find window).
constexpr int IDC_LAYOUT = 1000;
constexpr int IDC_FILE = 1001;
constexpr int IDC_FIND_STATUS = 1002;
constexpr int IDC_PROGRESS = 1003;
constexpr int IDC_TITLE = 1004;
constexpr int IDC_IP = 1009;
constexpr int IDC_TARGET = 1010;
constexpr int IDC_PROGRESS_TEXT = 1014;
constexpr int IDC_STATUS = 1016;
constexpr int IDC_REGISTRY = 1029;
constexpr int IDC_DOWNLOAD = 1030;
constexpr int IDC_RECOVER = 1031;
constexpr int IDC_BLOCKS = 1032;
constexpr int IDC_TIME = 1033;
constexpr int IDC_CHECKSUM = 1034;

// The system menu's About entry.
constexpr UINT IDM_ABOUTBOX = 16;

// Registers the table once; every window of the client calls it before it loads one.
void RegisterClientResources();
