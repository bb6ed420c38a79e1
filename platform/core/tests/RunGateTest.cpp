/*
 * Exercises a gate that lets a fixed number of threads run at once. Constructing a CTurn waits for
 * a turn up to the gate's bound in milliseconds, then goes on without one, so the code inside has
 * to ask IsHeld. A held turn goes back when the CTurn leaves scope, or earlier through
 * ReleaseCurrent on the same thread. GetFreeTurns afterwards shows that no turn was lost or given
 * back twice.
 */
#include "platform/core/RunGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using plib::CRunGate;

TEST(RunGate, NoMoreThanItsTurnsRunAtOnceAndEveryoneGetsOne) {
    CRunGate gate(3, 2000);
    std::atomic<int> running{0}, most{0}, held{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                CRunGate::CTurn turn(gate);
                if (!turn.IsHeld()) continue;
                ++held;
                int now = ++running;
                int seen = most.load();
                // A failed exchange loads the current peak into seen, so the loop ends once
                // another thread has stored a value at least as high as now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                --running;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(held.load(), 12 * 200);  // the bound is far: nobody went on without a turn
    EXPECT_EQ(gate.GetFreeTurns(), 3u);
}

TEST(RunGate, AWaitPastTheBoundGoesOnWithoutATurn) {
    CRunGate gate(1, 50);
    CRunGate::CTurn mine(gate);
    ASSERT_TRUE(mine.IsHeld());
    bool otherHeld = true;
    auto start = std::chrono::steady_clock::now();
    std::thread other([&] {
        CRunGate::CTurn turn(gate);
        otherHeld = turn.IsHeld();
    });
    other.join();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(otherHeld);
    // The lower limit leaves 5 ms of slack under the 50 ms bound for clock rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(gate.GetFreeTurns(), 0u);  // the holder still has it; the other took none
}

TEST(RunGate, ATurnGivenBackFromDeeperCodeGoesToTheWaiter) {
    CRunGate gate(1, 10000);
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false, otherHeld = false;
    CRunGate::CTurn mine(gate);
    ASSERT_TRUE(mine.IsHeld());
    {
        // A nested turn on the same thread runs on the outer one.
        CRunGate::CTurn nested(gate);
        // The only turn is already out, so waiting here would last the full 10 s. Not being held,
        // nested gives nothing back when it ends.
        EXPECT_FALSE(nested.IsHeld());
    }
    EXPECT_EQ(gate.GetFreeTurns(), 0u);
    std::thread other([&] {
        {
            std::lock_guard<std::mutex> g(m);
            waiting = true;
        }
        cv.notify_one();
        CRunGate::CTurn turn(gate);
        otherHeld = turn.IsHeld();
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return waiting; });
    }
    // The flag is set before the turn is asked for, so this pause gives the other thread time to
    // start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = std::chrono::steady_clock::now();
    CRunGate::CTurn::ReleaseCurrent();  // as before a wait on the peer
    EXPECT_FALSE(mine.IsHeld());
    other.join();
    EXPECT_TRUE(otherHeld);
    // Half the 10 s bound: a pass means the turn was handed over.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(gate.GetFreeTurns(), 1u);
}
