// The one header through which the system reaches the platform layer.
#pragma once

#include "platform/kernel/WinTypes.h"
#include "platform/kernel/WinError.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Format.h"
#include "platform/kernel/CommandLine.h"
#include "platform/files/Files.h"
#include "platform/storage/Storage.h"
#include "platform/net/Sockets.h"
#include "platform/net/CompletionPort.h"
#include "platform/net/Adapters.h"
#include "platform/database/Database.h"
#include "platform/console/Console.h"
