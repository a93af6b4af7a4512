// Little-endian fields of the image format, packets and record streams: the layer's one
// set of helpers, named here for the system code.
#pragma once

#include "platform/kernel/LittleEndian.h"

using platform::GetU16Le;
using platform::GetU32Le;
using platform::GetU64Le;
using platform::PutU16Le;
using platform::PutU32Le;
using platform::PutU64Le;
