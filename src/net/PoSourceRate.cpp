#include "PoSourceRate.h"

#include <algorithm>

CPoSourceRate::CPoSourceRate(int burst, int64_t intervalMs, size_t sources)
    : m_intervalMs(intervalMs), m_spanMs(static_cast<int64_t>(burst) * intervalMs), m_sources(sources)
{
}

bool CPoSourceRate::Take(uint32_t source, uint64_t nowMs)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto entry = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.source == source; });
    if (entry == m_entries.end()) {
        if (m_entries.size() >= m_sources) {
            entry = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.wholeAt <= nowMs; });
            if (entry == m_entries.end())
                return false;
            *entry = Entry{source, nowMs};
        } else {
            entry = m_entries.insert(m_entries.end(), Entry{source, nowMs});
        }
    }
    // Each one given pushes the time of a whole allowance one interval on;
    // more than burst intervals ahead of now is more than the share.
    uint64_t next = std::max(entry->wholeAt, nowMs) + static_cast<uint64_t>(m_intervalMs);
    if (next - nowMs > static_cast<uint64_t>(m_spanMs))
        return false;
    entry->wholeAt = next;
    return true;
}

void CPoSourceRate::Reset()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_entries.clear();
}
