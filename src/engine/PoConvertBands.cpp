/*
 * Splits a frame's row pairs between the caller and waiting helper threads, and returns once all
 * bands are done. A job is written under m_lock and published by raising m_generation; the last
 * helper to finish signals m_done. There is a single job slot, so calls must not overlap.
 */
#include "PoConvertBands.h"

#include <algorithm>

#include "PoConvert.h"

namespace {

// Below this many row pairs a band is not worth a thread's wake-up.
const int kMinPairsPerBand = 64;

} // namespace

CPoConvertBands::CPoConvertBands(int helpers)
{
    if (helpers < 0)
        helpers = 0;
    // Each thread keeps a pointer to its element, so the vector is filled before the first thread
    // starts and must not reallocate afterwards.
    m_helpers.reserve(static_cast<size_t>(helpers));
    for (int i = 0; i < helpers; i++)
        m_helpers.push_back({this, i + 1});
    for (Helper& h : m_helpers) {
        _PO_THREAD* t = PoThread_Create(helperMain, &h, "PoConvert");
        if (!t)
            break;
        m_threads.push_back(t);
    }
}

CPoConvertBands::~CPoConvertBands()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    for (_PO_THREAD* t : m_threads)
        PoThread_Wait(t, 0);
}

void CPoConvertBands::runBand(int band)
{
    const int pairs = m_height / 2;
    // One band's end is the next one's first by the same formula, so no pair is lost or done
    // twice: 151 pairs in 2 bands give 0 to 75 and 75 to 151.
    const int first = static_cast<int>(static_cast<long>(pairs) * band / m_bands);
    const int end = static_cast<int>(static_cast<long>(pairs) * (band + 1) / m_bands);
    PoConvert_RGBAtoYV12_Rows(m_src, m_dst, m_width, m_height, first, end);
}

void CPoConvertBands::helperMain(void* arg)
{
    auto* h = static_cast<Helper*>(arg);
    CPoConvertBands& self = *h->owner;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(self.m_lock);
    for (;;) {
        self.m_wake.wait(lock, [&] { return self.m_stop || self.m_generation != seen; });
        if (self.m_stop)
            return;
        seen = self.m_generation;
        if (h->band >= self.m_bands)
            continue;
        lock.unlock();
        self.runBand(h->band);
        lock.lock();
        if (--self.m_pending == 0)
            self.m_done.notify_one();
    }
}

void CPoConvertBands::RGBAtoYV12(uint8_t* src, uint8_t* dst, int width, int height)
{
    // With 1080 rows and 3 helpers, 540 pairs would fill 8 bands, which the clamp cuts to 4.
    const int bands = std::clamp(height / 2 / kMinPairsPerBand, 1, 1 + Helpers());
    if (bands == 1) {
        PoConvert_RGBAtoYV12(src, dst, width, height);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_src = src;
        m_dst = dst;
        m_width = width;
        m_height = height;
        m_bands = bands;
        m_pending = bands - 1;
        m_generation++;
    }
    m_wake.notify_all();
    runBand(0);
    std::unique_lock<std::mutex> lock(m_lock);
    m_done.wait(lock, [&] { return m_pending == 0; });
}
