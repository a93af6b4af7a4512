// The DHCP server's leases, in memory for one run of the service: one address per MAC,
// handed out from a pool of the configured size; released leases queue for reuse.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "netruntime/AddressRange.h"
#include "platform/Win32.h"

struct Lease {
    ULONG address = 0;  // host order
    BYTE mac[6] = {};
    bool released = false;  // waiting in the free queue
    std::list<Lease*>::iterator freeAt;
};

class LeaseTable {
public:
    LeaseTable();
    ~LeaseTable();
    LeaseTable(const LeaseTable&) = delete;
    LeaseTable& operator=(const LeaseTable&) = delete;

    // The pool: size addresses from start (host order) inside the masked network, by the
    // address range's octet rule; skip (the server's own address) is never handed out.
    void Init(ULONG start, ULONG mask, ULONG size, ULONG skip);

    // The MAC's lease (taken back out of the free queue if it waits there), else the
    // oldest released lease, else the next address of the pool. False when none is left.
    bool Allocate(const BYTE* mac, ULONG* address);
    // True when address is the MAC's lease, which then leaves the free queue.
    bool Confirm(const BYTE* mac, ULONG address);
    // Queues the MAC's lease for reuse; the MAC keeps it until another takes it.
    void Release(const BYTE* mac);
    // The MAC's lease of address is found in use on the network: it is dropped for the
    // run, so neither this MAC nor another is offered it again. False when address is not
    // the MAC's lease.
    bool Decline(const BYTE* mac, ULONG address);

private:
    static uint64_t Key(const BYTE* mac);
    void LeaveFreeQueue(Lease* lease);
    ULONG NextPoolAddress();

    CRITICAL_SECTION m_lock;
    AddressRange m_range;
    ULONG m_skip = 0;
    std::unordered_map<uint64_t, Lease*> m_byMac;
    std::list<Lease*> m_free;
    std::vector<std::unique_ptr<Lease>> m_leases;
};
