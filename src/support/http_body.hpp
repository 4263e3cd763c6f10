// A response body held in memory-mapped pages that grow without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace support::http {

// A whole response body in memory. It grows without copying what it holds and never holds
// two copies: large bodies live in their own pages, which are moved, not copied, to grow.
// Growth beyond what is asked for is at most GROWTH_STEP, so the memory a body takes stays
// within its size plus that step, whether or not its length was known in advance. The pages of
// a large reserved body are taken from the system on threads of their own, at most
// PREFAULT_WINDOW ahead of the data, so that the writer finds them ready.
class Body {
public:
    static constexpr size_t GROWTH_STEP = 16u << 20;
    static constexpr size_t PREFAULT_WINDOW = 32u << 20;

    Body();
    ~Body();
    Body(Body&& other) noexcept;
    Body& operator=(Body&& other) noexcept;
    Body(Body const&) = delete;
    Body& operator=(Body const&) = delete;

    // Room for n bytes in all. Throws std::bad_alloc when the memory cannot be had.
    void reserve(size_t n);
    // Throws std::bad_alloc when the memory cannot be had; the body is then unchanged.
    void append(char const* data, size_t n);
    void append(std::span<char const> data) { append(data.data(), data.size()); }

    uint8_t* data() { return m_data; }
    uint8_t const* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    operator std::span<uint8_t const>() const { return { m_data, m_size }; }

private:
    struct Prefault;

    void grow_to(size_t capacity);
    void start_prefault();
    void stop_prefault();

    uint8_t* m_data { nullptr };
    size_t m_size { 0 };
    size_t m_capacity { 0 };
    std::unique_ptr<Prefault> m_prefault;
    // m_size at which the prefault threads next hear of the data's progress.
    size_t m_prefault_next { SIZE_MAX };
};

}
