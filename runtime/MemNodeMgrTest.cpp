/*
 * Checks the linked list through its public head, tail and count, and the pool through subclasses
 * that supply their own elements. A pool test takes elements with GetIdleNode, gives them back
 * with ReturnNode, and reads which lists hold them and which virtual calls were recorded. The
 * elements belong to the test pools and the lists hold bare pointers, so all comparisons are by
 * address. The recording pool serves single-threaded tests, and the concurrent test brings one
 * with a locked element store.
 */
#include "runtime/MemNodeMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Element {
    int id;
};

// Follows next from the head only, so it says nothing about tail; the tests check that separately.
std::vector<int*> Values(const NodeList<int*>& list) {
    std::vector<int*> out;
    for (auto* node = list.head; node; node = node->next) out.push_back(node->value);
    return out;
}

// A pool whose elements the test owns, recording the pool's calls.
class TestPool : public CMemNodeMgr<Element*> {
public:
    // Counts the call before the failure switch, so created includes failed attempts. The id is
    // the size of owned before the push: the first element gets 0, the second 1. Each element has
    // its own allocation, so the pointers in the pool's lists survive growth of the vector.
    Element* NewNode() override {
        ++created;
        if (failNew) return nullptr;
        owned.push_back(std::make_unique<Element>(Element{static_cast<int>(owned.size())}));
        return owned.back().get();
    }
    // Only records: owned still holds the element, and deleting it here would free it twice.
    void FreeNode(Element* e) override { freed.push_back(e); }
    void ResetNode(Element* e) override { resets.push_back(e); }

    bool failNew = false;
    std::atomic<int> created{0};
    std::vector<Element*> freed;
    std::vector<Element*> resets;
    std::vector<std::unique_ptr<Element>> owned;
};

}  // namespace

TEST(NodeList, KeepsOrderAndItsEndsThroughRemovals) {
    int a = 1, b = 2, c = 3, d = 4;
    NodeList<int*> list;
    EXPECT_EQ(list.RemoveHead(), nullptr);
    for (int* v : {&a, &b, &c}) ASSERT_TRUE(list.AddTail(v));
    EXPECT_EQ(list.count, 3u);

    // A value that is not there: null, nothing changes.
    EXPECT_EQ(list.Remove(&d), nullptr);
    EXPECT_EQ(Values(list), (std::vector<int*>{&a, &b, &c}));

    // Removing the tail moves the tail back, so the next append lands at the end.
    EXPECT_EQ(list.Remove(&c), &c);
    ASSERT_TRUE(list.AddTail(&d));
    EXPECT_EQ(Values(list), (std::vector<int*>{&a, &b, &d}));
    EXPECT_EQ(list.tail->value, &d);

    // Middle node: a is linked directly to d, and the tail stays because the removed node was not
    // the tail.
    EXPECT_EQ(list.Remove(&b), &b);
    EXPECT_EQ(Values(list), (std::vector<int*>{&a, &d}));
    EXPECT_EQ(list.RemoveHead(), &a);
    // Last node: its successor and its predecessor are both null, so head and tail must both
    // become null.
    EXPECT_EQ(list.Remove(&d), &d);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.Remove(&d), nullptr);
    // AddTail decides by tail whether to set head, so a stale tail would leave the new node
    // unreachable.
    ASSERT_TRUE(list.AddTail(&a));
    EXPECT_EQ(list.head, list.tail);
}

TEST(NodeList, RemoveTakesOnlyTheFirstOfEqualValues) {
    int a = 1;
    NodeList<int*> list;
    list.AddTail(&a);
    list.AddTail(&a);
    EXPECT_EQ(list.Remove(&a), &a);
    EXPECT_EQ(list.count, 1u);
    EXPECT_TRUE(list.Contains(&a));
}

TEST(MemNodeMgr, CreatesOnDemandAndReusesWhatWasGivenBack) {
    TestPool pool;
    Element* e = pool.GetIdleNode();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pool.created, 1);
    EXPECT_TRUE(pool.m_all.Contains(e));
    EXPECT_TRUE(pool.m_busy.Contains(e));
    EXPECT_EQ(pool.m_idle.count, 0u);
    // One reset per hand-out, made after the element has joined the busy list.
    EXPECT_EQ(pool.resets, std::vector<Element*>{e});

    pool.ReturnNode(e);
    EXPECT_FALSE(pool.m_busy.Contains(e));
    EXPECT_TRUE(pool.m_idle.Contains(e));

    EXPECT_EQ(pool.GetIdleNode(), e);
    EXPECT_EQ(pool.created, 1) << "no new element while one is idle";
    EXPECT_EQ(pool.m_all.count, 1u);
    // ReturnNode does not reset, so two hand-outs give two entries.
    EXPECT_EQ(pool.resets.size(), 2u);
}

TEST(MemNodeMgr, ReusesIdleElementsOldestFirst) {
    TestPool pool;
    Element* a = pool.GetIdleNode();
    Element* b = pool.GetIdleNode();
    Element* c = pool.GetIdleNode();
    // The return order b, a, c differs from the creation order a, b, c, so the takes below can
    // only match if the idle list follows the returns.
    pool.ReturnNode(b);
    pool.ReturnNode(a);
    pool.ReturnNode(c);
    EXPECT_EQ(pool.GetIdleNode(), b);
    EXPECT_EQ(pool.GetIdleNode(), a);
    EXPECT_EQ(pool.GetIdleNode(), c);
    EXPECT_EQ(pool.created, 3);
}

TEST(MemNodeMgr, FailedCreationResetsWithNullAndHandsOutNothing) {
    TestPool pool;
    pool.failNew = true;
    EXPECT_EQ(pool.GetIdleNode(), nullptr);
    // One entry that is null, not an empty vector: the pool resets with null even when it has
    // nothing to hand out.
    EXPECT_EQ(pool.resets, std::vector<Element*>{nullptr});
    EXPECT_EQ(pool.m_all.count, 0u);
    EXPECT_EQ(pool.m_busy.count, 0u);
    EXPECT_TRUE(pool.freed.empty());
}

TEST(MemNodeMgr, ElementGivenBackTwiceStandsOnceOnTheIdleList) {
    TestPool pool;
    Element* e = pool.GetIdleNode();
    pool.ReturnNode(e);
    // The first return took e off the busy list, so this one finds nothing there and stops before
    // it reaches the idle list.
    pool.ReturnNode(e);
    EXPECT_EQ(pool.m_idle.count, 1u);
    // Two takers get two different elements.
    Element* first = pool.GetIdleNode();
    // The idle list is empty again, so this take has to create an element.
    Element* second = pool.GetIdleNode();
    EXPECT_EQ(first, e);
    EXPECT_NE(second, e);
    EXPECT_EQ(pool.m_busy.count, 2u);

    // Neither a foreign element nor null joins the lists.
    Element stranger{99};
    pool.ReturnNode(&stranger);
    pool.ReturnNode(nullptr);
    EXPECT_FALSE(pool.m_idle.Contains(&stranger));
    EXPECT_EQ(pool.m_idle.count, 0u);
}

TEST(MemNodeMgr, DestroyingAPoolLeavesItsElementsAlone) {
    std::vector<std::unique_ptr<Element>> kept;
    std::vector<Element*> freed;
    {
        TestPool pool;
        Element* busy = pool.GetIdleNode();
        Element* idle = pool.GetIdleNode();
        pool.ReturnNode(idle);
        (void)busy;
        freed = pool.freed;
        // Takes the elements out of the pool before it is destroyed, so that their ids can still
        // be read afterwards.
        kept = std::move(pool.owned);
    }
    EXPECT_TRUE(freed.empty());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]->id, 0);
    EXPECT_EQ(kept[1]->id, 1);
}

TEST(MemNodeMgr, ConcurrentTakersNeverShareAnElement) {
    class SharedPool : public CMemNodeMgr<Element*> {
    public:
        // The pool calls this with none of its locks held, so several threads can be in here at
        // once; the mutex guards made.
        Element* NewNode() override {
            Element* e = new Element{0};
            std::lock_guard<std::mutex> g(lock);
            made.emplace_back(e);
            return e;
        }
        std::mutex lock;
        std::vector<std::unique_ptr<Element>> made;
    } pool;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                Element* e = pool.GetIdleNode();
                // Held by this thread alone: a second holder would see the mark.
                if (__atomic_exchange_n(&e->id, 1, __ATOMIC_SEQ_CST) != 0) ++clashes;
                // The mark must be cleared before the return: from then on another thread may take
                // the element, and would count a clash on a mark left at 1.
                __atomic_store_n(&e->id, 0, __ATOMIC_SEQ_CST);
                pool.ReturnNode(e);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(pool.m_busy.count, 0u);
    // How many elements get created depends on timing, so the idle list is compared with the all
    // list instead of a fixed number.
    EXPECT_EQ(pool.m_idle.count.load(), pool.m_all.count.load());
    std::set<Element*> distinct;
    for (auto* node = pool.m_idle.head; node; node = node->next) distinct.insert(node->value);
    // An element standing twice on the idle list would make the set smaller than the count.
    EXPECT_EQ(distinct.size(), pool.m_idle.count.load());
}
