// The send control service's reading of a request on arbitrary bytes: the framing, the
// decoding in place in a context-sized buffer, and the split of the names block, as a
// start request would have them read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "server/MulticastHandler.h"
#include "server/SendGroup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > SEND_CONTROL_BUFFER_SIZE) return 0;
    std::vector<uint8_t> buffer(data, data + size);
    uint32_t n = static_cast<uint32_t>(size);
    CheckSendControlFrame(buffer.data(), n, SEND_CONTROL_BUFFER_SIZE);
    SendControlView view;
    if (!DecodeSendControlMsg(n, buffer.data(), &view)) return 0;
    std::vector<std::string> names;
    volatile size_t touched = 0;
    if (SplitNamesBlock(view.names, view.namesLength, view.nameCount, &names))
        for (const std::string& name : names) touched = touched + name.size();
    return 0;
}
