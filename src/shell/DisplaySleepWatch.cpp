/*
 * Polls the display's power state on a timer and keeps g_bDisplaySleep in step. Poll passes the
 * last and current states to PoDisplaySleep_Notice, which turns changes into notices for
 * displayCallback; the second power-off in a row sets the flag.
 */
#include "DisplaySleepWatch.h"

#include "PoAgentApp.h"

#include <QTimer>

#include <atomic>

namespace {

// Power-off notices in a row; only displayCallback (main thread) uses it.
int g_powerOffCount = 0;

} // namespace

void displayCallback(uint32_t messageType)
{
    if (messageType == PO_DISPLAY_WILL_POWER_OFF) {
        if (++g_powerOffCount == 2)
            g_bDisplaySleep = 1;
    } else if (messageType == PO_DISPLAY_HAS_POWERED_ON) {
        // After a single power-off notice the flag is left as it was.
        if (g_powerOffCount != 1)
            g_bDisplaySleep = 0;
        g_powerOffCount = 0;
    }
}

void PoDisplaySleep_ResetCounter()
{
    g_powerOffCount = 0;
    g_bDisplaySleep = 0;
}

void PoDisplaySleep_Notice(PoDisplayPower before, PoDisplayPower now)
{
    if (now == before)
        return;
    if (now == PO_DISPLAY_POWER_ON) {
        displayCallback(PO_DISPLAY_HAS_POWERED_ON);
        return;
    }
    // Going straight from on to off sends both notices, so the count reaches 2 just as it does
    // through an in-between state.
    if (before == PO_DISPLAY_POWER_ON)
        displayCallback(PO_DISPLAY_WILL_POWER_OFF);
    if (now == PO_DISPLAY_POWER_OFF)
        displayCallback(PO_DISPLAY_WILL_POWER_OFF);
}

CDisplaySleepWatch::CDisplaySleepWatch(PoDisplayPower (*read)(), int intervalMs)
    : m_read(read != nullptr ? read : PoDisplaySleep_Read), m_timer(new QTimer)
{
    QObject::connect(m_timer, &QTimer::timeout, [this] { Poll(); });
    m_timer->start(intervalMs);
}

CDisplaySleepWatch::~CDisplaySleepWatch()
{
    delete m_timer;
}

void CDisplaySleepWatch::Poll()
{
    PoDisplayPower now = m_read();
    PoDisplaySleep_Notice(m_last, now);
    m_last = now;
}
