/*
 * Keeps one lease per MAC and moves leases between owners under a single lock. m_leases owns the
 * objects, while the map and the free queue only point into them. A released lease stands in both,
 * so its old MAC can reclaim it until another MAC takes it over. Init comes before the first
 * Allocate, since it sets the range that new addresses are drawn from.
 */
#include "pxe/LeaseTable.h"

#include <cstring>

#include "runtime/Lock.h"

LeaseTable::LeaseTable() { InitializeCriticalSection(&m_lock); }

LeaseTable::~LeaseTable() { DeleteCriticalSection(&m_lock); }

void LeaseTable::Init(ULONG start, ULONG mask, ULONG size, ULONG skip) {
    ScopedLock hold(&m_lock);
    m_range = AddressRange{};
    m_range.start = m_range.current = start;
    m_range.mask = mask;
    m_range.limit = size;
    m_skip = skip;
    m_byMac.clear();
    m_free.clear();
    m_leases.clear();
}

uint64_t LeaseTable::Key(const BYTE* mac) {
    uint64_t key = 0;
    // The first byte ends up highest: 52:54:00:12:34:01 becomes 0x525400123401.
    for (int i = 0; i < 6; ++i) key = key << 8 | mac[i];
    return key;
}

void LeaseTable::LeaveFreeQueue(Lease* lease) {
    if (!lease->released) return;
    // freeAt is meaningful only while released is set, so the flag guards this erase.
    m_free.erase(lease->freeAt);
    lease->released = false;
}

ULONG LeaseTable::NextPoolAddress() {
    for (;;) {
        ULONG address = m_range.Next();
        // Zero means the range has run out; it must leave the loop even when m_skip is zero as
        // well.
        if (address != m_skip || address == 0) return address;
    }
}

bool LeaseTable::Allocate(const BYTE* mac, ULONG* address) {
    ScopedLock hold(&m_lock);
    uint64_t key = Key(mac);
    auto found = m_byMac.find(key);
    if (found != m_byMac.end()) {
        LeaveFreeQueue(found->second);
        *address = found->second->address;
        return true;
    }
    Lease* lease = nullptr;
    if (!m_free.empty()) {
        lease = m_free.front();
        LeaveFreeQueue(lease);
        // The former owner's entry is erased while lease->mac still names it. After the copy below
        // that key would be lost, and two MACs would map to one address.
        m_byMac.erase(Key(lease->mac));
    } else {
        ULONG next = NextPoolAddress();
        if (next == 0) return false;
        m_leases.push_back(std::make_unique<Lease>());
        lease = m_leases.back().get();
        lease->address = next;
    }
    std::memcpy(lease->mac, mac, 6);
    m_byMac[key] = lease;
    *address = lease->address;
    return true;
}

bool LeaseTable::Confirm(const BYTE* mac, ULONG address) {
    ScopedLock hold(&m_lock);
    auto found = m_byMac.find(Key(mac));
    if (found == m_byMac.end() || found->second->address != address) return false;
    LeaveFreeQueue(found->second);
    return true;
}

void LeaseTable::Release(const BYTE* mac) {
    ScopedLock hold(&m_lock);
    auto found = m_byMac.find(Key(mac));
    if (found == m_byMac.end() || found->second->released) return;
    Lease* lease = found->second;
    lease->released = true;
    lease->freeAt = m_free.insert(m_free.end(), lease);
}

bool LeaseTable::Decline(const BYTE* mac, ULONG address) {
    ScopedLock hold(&m_lock);
    auto found = m_byMac.find(Key(mac));
    if (found == m_byMac.end() || found->second->address != address) return false;
    LeaveFreeQueue(found->second);
    // The lease stays in m_leases but is now in neither the map nor the queue, so its address does
    // not come back.
    m_byMac.erase(found);
    return true;
}
