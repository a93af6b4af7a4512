// The pool of I/O contexts of the TFTP listener and the DHCP server: 4096-byte buffers.
// Their contexts borrow the one socket the service's CNetServer owns.
#pragma once

#include "netruntime/NetServer.h"

#define PXE_BUFFER_SIZE 4096

class CVeltaMem : public CServerMemRes {
public:
    CVeltaMem() : CServerMemRes(PXE_BUFFER_SIZE) {}
    // A socket still held by contexts is closed once, however many share it.
    ~CVeltaMem() override;

    // Clears the socket field of every context that holds s, which its owner closes: the
    // pool must never close it a second time.
    void ForgetSocket(SOCKET s);
    // A borrowing context goes back without closing what it borrowed.
    void ReturnBorrowed(PRE_IO_CONTEXT* context);
};
