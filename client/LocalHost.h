// The local adapter's hardware address, sent in every request, and the local address as
// text for the progress window.
#pragma once

#include <cstdint>
#include <string>

// The hardware address of the first adapter with a non-zero address and mask, into mac
// (6 bytes; left alone when no adapter qualifies). 0, or the adapter list's error.
int GetLocalMac(uint8_t* mac);
// The local IPv4 address in dotted form, or the empty text.
std::string GetLocalIpText();
