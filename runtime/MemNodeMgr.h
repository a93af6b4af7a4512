// A singly linked list of values and a pool of reusable elements kept on idle, busy and
// all lists. Both are instantiated on pointer types and own their nodes, never the
// elements.
#pragma once

#include <atomic>
#include <new>

#include "platform/Win32.h"
#include "runtime/Lock.h"

// Not locked; its owner locks it.
template <class T>
class NodeList {
public:
    struct Node {
        T value;
        Node* next;
    };

    NodeList() = default;
    ~NodeList() { Clear(); }
    NodeList(const NodeList&) = delete;
    NodeList& operator=(const NodeList&) = delete;

    // Appends value; false when no node can be had (the list is then unchanged).
    bool AddTail(T value) {
        Node* node = new (std::nothrow) Node{value, nullptr};
        if (!node) return false;
        if (tail)
            tail->next = node;
        else
            head = node;
        tail = node;
        count.store(count.load() + 1);
        return true;
    }

    // Unlinks the first node holding value; returns value, or a null value when there is none.
    T Remove(T value) {
        Node* previous = nullptr;
        for (Node* node = head; node; previous = node, node = node->next) {
            if (node->value == value) {
                Unlink(node, previous);
                return value;
            }
        }
        return T();
    }

    // Unlinks and frees node, whose predecessor is previous (null for the head).
    void Unlink(Node* node, Node* previous) {
        if (previous)
            previous->next = node->next;
        else
            head = node->next;
        if (tail == node) tail = previous;
        delete node;
        count.store(count.load() - 1);
    }

    // Takes the first value; a null value when the list is empty.
    T RemoveHead() {
        if (!head) return T();
        T value = head->value;
        Unlink(head, nullptr);
        return value;
    }

    bool Contains(T value) const {
        for (Node* node = head; node; node = node->next)
            if (node->value == value) return true;
        return false;
    }

    void Clear() {
        while (head) Unlink(head, nullptr);
    }

    Node* head = nullptr;
    Node* tail = nullptr;
    // Read without the lock by observers that only display or poll it.
    std::atomic<DWORD> count{0};
};

template <class T>
class CMemNodeMgr {
public:
    CMemNodeMgr() {
        InitializeCriticalSection(&m_idleLock);
        InitializeCriticalSection(&m_busyLock);
        InitializeCriticalSection(&m_allLock);
    }
    // Frees the nodes of the three lists; the elements are left to their owner.
    virtual ~CMemNodeMgr() {
        m_idle.Clear();
        m_busy.Clear();
        m_all.Clear();
        DeleteCriticalSection(&m_idleLock);
        DeleteCriticalSection(&m_busyLock);
        DeleteCriticalSection(&m_allLock);
    }
    CMemNodeMgr(const CMemNodeMgr&) = delete;
    CMemNodeMgr& operator=(const CMemNodeMgr&) = delete;

    // Creates one element; null when that fails.
    virtual T NewNode() = 0;
    // Destroys one element; nothing here.
    virtual void FreeNode(T element) { (void)element; }
    // Prepares an element being handed out (also called with null); nothing here.
    virtual void ResetNode(T element) { (void)element; }

    // Hands out an idle element (oldest first) or a new one; it is then on the busy list.
    // Null when none can be had. Never waits; the pool has no upper bound.
    T GetIdleNode() {
        EnterLock(&m_idleLock);
        T element = m_idle.RemoveHead();
        LeaveCriticalSection(&m_idleLock);
        if (!element) {
            element = NewNode();
            if (!element) {
                ResetNode(T());
                return T();
            }
            EnterLock(&m_allLock);
            bool added = m_all.AddTail(element);
            LeaveCriticalSection(&m_allLock);
            if (!added) {
                FreeNode(element);
                ResetNode(T());
                return T();
            }
        }
        EnterLock(&m_busyLock);
        if (!m_busy.AddTail(element)) {
            // The all lock inside the busy lock: the one place two are held; nothing takes
            // them in the other order.
            EnterLock(&m_allLock);
            m_all.Remove(element);
            LeaveCriticalSection(&m_allLock);
            FreeNode(element);
            element = T();
        }
        LeaveCriticalSection(&m_busyLock);
        ResetNode(element);
        return element;
    }

    // Gives an element back: off the busy list, onto the idle list, never holding both
    // locks. An element that is not busy (given back twice, or never handed out) is left
    // where it is, so it can never stand twice on the idle list.
    void ReturnNode(T element) {
        if (!element) return;
        EnterLock(&m_busyLock);
        bool wasBusy = m_busy.Remove(element) != T();
        LeaveCriticalSection(&m_busyLock);
        if (!wasBusy) return;
        EnterLock(&m_idleLock);
        m_idle.AddTail(element);
        LeaveCriticalSection(&m_idleLock);
    }

    NodeList<T> m_idle;
    NodeList<T> m_busy;
    NodeList<T> m_all;
    CRITICAL_SECTION m_idleLock;
    CRITICAL_SECTION m_busyLock;
    CRITICAL_SECTION m_allLock;
};
