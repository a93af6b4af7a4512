// The one header through which the system reaches the platform layer.
#pragma once

#include "platform/WinTypes.h"
#include "platform/WinError.h"
#include "platform/Kernel.h"
#include "platform/Format.h"
#include "platform/Files.h"
#include "platform/Storage.h"
#include "platform/Sockets.h"
#include "platform/CompletionPort.h"
#include "platform/Adapters.h"
#include "platform/Database.h"
#include "platform/Console.h"
