#pragma once
// Converts a 32-bit frame to YV12 in horizontal bands side by side: the
// calling thread takes the first band, helper threads the others. A large
// frame is bound by memory more than by arithmetic, and several cores move
// more of it than one.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "PoThread.h"

class CPoConvertBands {
public:
    // helpers: threads besides the caller (0: all on the caller).
    explicit CPoConvertBands(int helpers);
    ~CPoConvertBands();
    CPoConvertBands(const CPoConvertBands&) = delete;
    CPoConvertBands& operator=(const CPoConvertBands&) = delete;

    // The same bytes as PoConvert_RGBAtoYV12 (src, dst, width, height). Small
    // frames stay on the caller. One caller at a time.
    void RGBAtoYV12(uint8_t* src, uint8_t* dst, int width, int height);

    int Helpers() const { return static_cast<int>(m_threads.size()); }

private:
    struct Helper {
        CPoConvertBands* owner;
        int band;
    };
    static void helperMain(void* arg);
    void runBand(int band);

    std::mutex m_lock;
    std::condition_variable m_wake, m_done;
    uint64_t m_generation = 0;
    int m_pending = 0;
    bool m_stop = false;
    // The job of the current generation.
    uint8_t* m_src = nullptr;
    uint8_t* m_dst = nullptr;
    int m_width = 0, m_height = 0, m_bands = 1;
    std::vector<Helper> m_helpers;
    std::vector<_PO_THREAD*> m_threads;
};
