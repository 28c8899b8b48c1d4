#include "LoopbackProbe.h"

#include "SoundLoopback.h"

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

// Check threads still running, for the tests' wait.
std::mutex g_threadsLock;
std::condition_variable g_threadsEnded;
int g_threadsRunning = 0;

} // namespace

CLoopbackProbe::CLoopbackProbe(QObject* owner) : m_target(std::make_shared<Target>())
{
    m_target->owner = owner;
}

CLoopbackProbe::~CLoopbackProbe()
{
    std::lock_guard<std::mutex> hold(m_target->lock);
    m_target->owner = nullptr;
}

void CLoopbackProbe::start(std::function<void(const QString&)> done)
{
    uint64_t check;
    {
        std::lock_guard<std::mutex> hold(m_target->lock);
        check = ++m_target->check;
    }
    m_checking = true;
    {
        std::lock_guard<std::mutex> hold(g_threadsLock);
        g_threadsRunning++;
    }
    std::thread([this, target = m_target, check, done = std::move(done)] {
        // Bounded inside: it gives up when the server does not answer in time.
        QString monitor = QString::fromStdString(SoundLoopback_OutputMonitor());
        {
            std::lock_guard<std::mutex> hold(target->lock);
            if (target->owner != nullptr && target->check == check)
                QMetaObject::invokeMethod(
                    target->owner,
                    [this, target, check, done, monitor] {
                        // Cancelled or restarted meanwhile (on this thread), or
                        // the probe is gone: the answer is stale.
                        {
                            std::lock_guard<std::mutex> hold(target->lock);
                            if (target->owner == nullptr || target->check != check)
                                return;
                        }
                        m_checking = false;
                        done(monitor);
                    },
                    Qt::QueuedConnection);
        }
        std::lock_guard<std::mutex> hold(g_threadsLock);
        g_threadsRunning--;
        g_threadsEnded.notify_all();
    }).detach();
}

void CLoopbackProbe::cancel()
{
    std::lock_guard<std::mutex> hold(m_target->lock);
    ++m_target->check;
    m_checking = false;
}

bool CLoopbackProbe::WaitForAll(int timeoutMs)
{
    std::unique_lock<std::mutex> hold(g_threadsLock);
    return g_threadsEnded.wait_for(hold, std::chrono::milliseconds(timeoutMs), [] { return g_threadsRunning == 0; });
}
