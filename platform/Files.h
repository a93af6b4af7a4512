// Files, folders and paths.
#pragma once

#include "platform/WinTypes.h"
#include "platform/WinError.h"
