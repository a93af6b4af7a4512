// Omra, the deployment server and its console.
#include "console/OmraApp.h"
#include "netruntime/Net.h"

CWinSockInit g_WinSockInit;
COmraApp theApp;

int main(int argc, char** argv) { AfxWinMain(argc, argv); }
