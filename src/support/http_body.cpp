#include "support/http_body.hpp"
#include "support/threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace support::http {

namespace {

size_t page_round(size_t n)
{
    static size_t const page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (n > SIZE_MAX - page)
        throw std::bad_alloc();
    return (n + page - 1) / page * page;
}


}

// The prefault threads: they ask the system for the pages of a reserved body ahead of the
// data, one large page per call, never more than PREFAULT_WINDOW ahead, so that a server
// announcing more than it sends costs no more memory than what it sent and the window. A fresh
// page costs the system about as much time as receiving its data, more on a virtual machine
// whose host reclaims free memory; taken ahead, it is off the writer's path. They only populate
// pages, never write to them, so they may run alongside the writer on the same bytes. They end
// when the room is taken, or after IDLE without data (the body may stay short of its room).
struct Body::Prefault {
    static constexpr size_t STEP = 2u << 20;
    // The writer wakes waiting threads once per NOTE of data.
    static constexpr size_t NOTE = 4u << 20;
    static constexpr int THREADS = 2;
    static constexpr std::chrono::milliseconds IDLE { 1000 };

    std::mutex mutex;
    std::condition_variable wake;
    uint8_t* base { nullptr };
    size_t end { 0 };
    std::atomic<size_t> written { 0 };  // the body's size
    size_t next { 0 };                  // the first page no thread has taken yet
    bool stop { false };
    support::Thread threads[THREADS];
    int started { 0 };

    void run()
    {
        // Steps start at absolute multiples of STEP, so each covers whole large pages.
        auto const origin = reinterpret_cast<uintptr_t>(base);
        auto step_start = [&](size_t offset) {
            return static_cast<size_t>((origin + offset + STEP - 1) / STEP * STEP - origin);
        };
        std::unique_lock lock(mutex);
        while (!stop) {
            size_t at = written.load(std::memory_order_relaxed);
            // The page the writer is in, and the next, it takes itself: two threads faulting
            // the same page would both clear it.
            next = std::max(next, step_start(at + STEP));
            if (next >= end)
                break;
            if (next >= at + PREFAULT_WINDOW) {
                if (wake.wait_for(lock, IDLE) == std::cv_status::timeout
                    && written.load(std::memory_order_relaxed) == at)
                    break;
                continue;
            }
            size_t from = next;
            size_t to = std::min(end, step_start(from + 1));
            next = to;
            lock.unlock();
#if defined(MADV_POPULATE_WRITE)
            int rc = ::madvise(base + from, to - from, MADV_POPULATE_WRITE);
#else
            int rc = -1;
#endif
            lock.lock();
            // Out of memory or a system without the call: the writer takes its pages itself.
            if (rc != 0)
                stop = true;
        }
        wake.notify_all();
    }
};

Body::Body() = default;

Body::~Body()
{
    stop_prefault();
    if (m_data)
        ::munmap(m_data, m_capacity);
}

Body::Body(Body&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
    , m_prefault(std::move(other.m_prefault))
    , m_prefault_next(std::exchange(other.m_prefault_next, SIZE_MAX))
{
}

Body& Body::operator=(Body&& other) noexcept
{
    if (this != &other) {
        stop_prefault();
        if (m_data)
            ::munmap(m_data, m_capacity);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_prefault = std::move(other.m_prefault);
        m_prefault_next = std::exchange(other.m_prefault_next, SIZE_MAX);
    }
    return *this;
}

void Body::reserve(size_t n)
{
    if (n > m_capacity) {
        grow_to(n);
        start_prefault();
    }
}

void Body::append(char const* data, size_t n)
{
    if (n > m_capacity - m_size) {
        if (n > SIZE_MAX - m_size)
            throw std::bad_alloc();
        size_t needed = m_size + n;
        // Doubling while small, then fixed steps: growing costs no copy, so small steps waste
        // nothing but keep the unused room small.
        size_t step = std::clamp<size_t>(m_capacity, 64 * 1024, GROWTH_STEP);
        size_t wanted = m_capacity <= SIZE_MAX - step ? std::max(needed, m_capacity + step) : needed;
        try {
            grow_to(wanted);
        } catch (std::bad_alloc const&) {
            if (wanted == needed)
                throw;
            grow_to(needed);
        }
    }
    if (n > 0)
        std::memcpy(m_data + m_size, data, n);
    m_size += n;
    if (m_prefault) {
        m_prefault->written.store(m_size, std::memory_order_relaxed);
        if (m_size >= m_prefault_next) {
            m_prefault_next = m_size + Prefault::NOTE;
            // Under the lock, so the thread cannot miss it between its look and its wait.
            { std::lock_guard lock(m_prefault->mutex); }
            m_prefault->wake.notify_all();
        }
    }
}

// Only bodies large enough for page faults to matter get the threads. Without them (they
// could not be started) the writer takes its pages itself, as it always could.
void Body::start_prefault()
{
    constexpr size_t WORTH_THE_THREADS = 32u << 20;
    stop_prefault();
    if (m_capacity - m_size < WORTH_THE_THREADS)
        return;
    // Two threads beside the writer where there are cores for them.
    int threads = std::min<int>(Prefault::THREADS, static_cast<int>(std::thread::hardware_concurrency()) - 1);
    std::unique_ptr<Prefault> p(new (std::nothrow) Prefault);
    if (threads <= 0 || !p)
        return;
    p->base = m_data;
    p->end = m_capacity;
    p->written.store(m_size, std::memory_order_relaxed);
    // Small stacks: the threads make system calls only, and a download's address space is
    // held close to the body's size.
    for (Prefault* raw = p.get(); p->started < threads; ++p->started) {
        auto thread = support::start_thread([raw] { raw->run(); }, 256 * 1024);
        if (!thread)
            break;
        p->threads[p->started] = std::move(*thread);
    }
    if (p->started == 0)
        return;
    m_prefault = std::move(p);
    m_prefault_next = m_size + Prefault::NOTE;
}

void Body::stop_prefault()
{
    if (!m_prefault)
        return;
    {
        std::lock_guard lock(m_prefault->mutex);
        m_prefault->stop = true;
    }
    m_prefault->wake.notify_all();
    for (int i = 0; i < m_prefault->started; ++i)
        m_prefault->threads[i].join();
    m_prefault.reset();
    m_prefault_next = SIZE_MAX;
}

// Anonymous pages, moved rather than copied when they grow (mremap), so a body never exists
// twice, and never touched before data is written into them (but by the prefault threads).
void Body::grow_to(size_t capacity)
{
    // The mapping may move: the prefault threads must not work on the old place.
    stop_prefault();
    // Whole large pages: the system places such mappings where large pages fit.
    constexpr size_t LARGE_PAGE = 2u << 20;
    size_t rounded = page_round(capacity);
    if (rounded >= LARGE_PAGE && rounded <= SIZE_MAX - LARGE_PAGE)
        rounded = (rounded + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
    void* p = MAP_FAILED;
    if (!m_data) {
        p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
#if defined(__linux__)
        p = ::mremap(m_data, m_capacity, rounded, MREMAP_MAYMOVE);
#else
        p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            std::memcpy(p, m_data, m_size);
            ::munmap(m_data, m_capacity);
        }
#endif
    }
    if (p == MAP_FAILED)
        throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    // Large pages: a page fault per 4 KiB of a large archive costs more than receiving it.
    ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    m_data = static_cast<uint8_t*>(p);
    m_capacity = rounded;
}

}
