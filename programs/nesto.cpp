// Nesto, the deployment client: a windowed program whose application object runs the
// whole client.
#include "clientui/NestoApp.h"

namespace {
CWinSockInit winsock;
ClientConfig config;
CNestoApp app(config);
}  // namespace

int main(int argc, char** argv) { AfxWinMain(argc, argv); }
