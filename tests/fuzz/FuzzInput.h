#pragma once
// Reading a fuzzer's input piece by piece; every read past the end gives zeros.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(data ? size : 0) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    // The next n bytes (fewer at the end), as a pointer into the input.
    const uint8_t* take(size_t n, size_t* got)
    {
        size_t left = m_size - m_pos;
        *got = n < left ? n : left;
        const uint8_t* p = m_data + m_pos;
        m_pos += *got;
        return p;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A broken invariant: stop at once, so the fuzzer reports the input.
#define FUZZ_CHECK(cond)     \
    do {                     \
        if (!(cond))         \
            abort();         \
    } while (0)
