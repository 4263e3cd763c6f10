// A flag that says some work runs, held by an object for exactly as long as the work runs, so
// that every way out of the work (a return, an error, an exception) clears it.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace support {

class HeldFlag {
public:
    // Sets the flag by an exchange that reads the old value; none, changing nothing, when it was
    // set already.
    static std::optional<HeldFlag> take(std::atomic<bool>& flag)
    {
        if (flag.exchange(true, std::memory_order_acq_rel))
            return std::nullopt;
        return HeldFlag(flag);
    }

    HeldFlag(HeldFlag&& other) noexcept : m_flag(std::exchange(other.m_flag, nullptr)) { }
    HeldFlag& operator=(HeldFlag&&) = delete;
    HeldFlag(HeldFlag const&) = delete;
    HeldFlag& operator=(HeldFlag const&) = delete;
    ~HeldFlag() { release(); }

    // Clears the flag now, before the holder ends.
    void release()
    {
        if (m_flag)
            std::exchange(m_flag, nullptr)->store(false, std::memory_order_release);
    }

private:
    explicit HeldFlag(std::atomic<bool>& flag) : m_flag(&flag) { }

    std::atomic<bool>* m_flag { nullptr };
};

}
