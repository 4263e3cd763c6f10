#include "support/threads.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

size_t own_stack_size()
{
    pthread_attr_t attr;
    size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &size);
        ::pthread_attr_destroy(&attr);
    }
    return size;
}

// A thread asked for a stack size runs on at least that much (start-up builds the application
// context on 8 MiB whatever the system's default is); one that asks for none gets the default,
// as std::thread would. join() returns only once the body has ended.
TEST(Threads, StackSizeAskedForIsTheOneRunOn)
{
    size_t default_size = 0;
    {
        auto thread = support::start_thread([&] { default_size = own_stack_size(); });
        ASSERT_TRUE(thread) << thread.error();
        thread->join();
    }
    EXPECT_GT(default_size, 0u);

    for (size_t asked : { size_t(256) << 10, size_t(24) << 20 }) {
        size_t seen = 0;
        auto thread = support::start_thread([&] { seen = own_stack_size(); }, asked);
        ASSERT_TRUE(thread) << thread.error();
        thread->join();
        EXPECT_GE(seen, asked);
        EXPECT_LT(seen, asked + (1u << 20)) << "not the size asked for";
    }
}

// The body and what it holds are gone once a thread has ended: nothing kept alive by a joined
// or a detached thread.
TEST(Threads, BodyIsReleasedWhenTheThreadEnds)
{
    auto held = std::make_shared<int>(1);
    {
        auto thread = support::start_thread([held] { (void)*held; });
        ASSERT_TRUE(thread);
    }  // the handle waits for the thread
    EXPECT_EQ(held.use_count(), 1);

    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    std::weak_ptr<int> watch = held;
    ASSERT_TRUE(support::start_detached([held = std::move(held), &mutex, &ran, &done] {
        std::lock_guard lock(mutex);
        done = true;
        ran.notify_all();
    }));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(ran.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watch.expired()) << "a detached thread kept its body after it ended";
}

// A thread the system cannot make is an error the caller gets, the body never run.
TEST(Threads, ThreadThatCannotBeMadeIsAnError)
{
    std::atomic<bool> ran { false };
    auto thread = support::start_thread([&] { ran = true; }, size_t(1) << 50);
    ASSERT_FALSE(thread);
    EXPECT_FALSE(thread.error().empty());
    EXPECT_FALSE(ran.load());
}

}
