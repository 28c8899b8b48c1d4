// Sleep and wake through logind: PrepareForSleep(true/false) on
// org.freedesktop.login1.Manager, and Inhibit("sleep", ..., "delay").
#include "Power.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr int kCallTimeoutMs = 5000;

// The inhibitor for the next sleep, and the one of the sleep under way.
std::atomic<int> g_inhibitor{-1};
// A descriptor moves from g_inhibitor to g_sleepLock when a sleep begins; -1 means none. Both
// change by atomic exchange, so each descriptor has one owner and is closed once, even when
// PoPower_SleepWorkDone runs on another thread.
std::atomic<int> g_sleepLock{-1};

void closeLock(int fd)
{
    if (fd >= 0)
        close(fd);
}

// Receives the sleep signal on the thread that created it and passes it to its own copy of the
// handler. The handler's context must stay valid until PoPower_Uninit.
class PowerWatcher : public QObject {
    Q_OBJECT
public:
    explicit PowerWatcher(const PO_POWER_HANDLER& handler) : m_handler(handler) {}

    void takeInhibitor()
    {
        // An inhibitor still held already covers the next sleep, so a repeated wake notice takes
        // no second one.
        if (g_inhibitor.load() >= 0)
            return;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, "Inhibit");
        call << QString("sleep") << QString("RavlonMac") << QString("Serving stops before the computer sleeps")
             << QString("delay");
        // Blocks the calling thread until the reply comes, for at most kCallTimeoutMs. On failure
        // g_inhibitor stays -1 and the next wake tries again.
        QDBusReply<QDBusUnixFileDescriptor> reply = QDBusConnection::systemBus().call(call, QDBus::Block, kCallTimeoutMs);
        if (!reply.isValid() || !reply.value().isValid())
            return;
        // The descriptor object closes its copy; ours stays until released.
        int fd = fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0)
            closeLock(g_inhibitor.exchange(fd));
    }

public slots:
    void prepareForSleep(bool start)
    {
        if (start) {
            // The move comes before willSleep, so the handler may call PoPower_SleepWorkDone from
            // within the callback. With g_inhibitor at 7 and g_sleepLock at -1, they become -1 and
            // 7, and nothing is closed; a lock left over from an earlier sleep is closed here.
            closeLock(g_sleepLock.exchange(g_inhibitor.exchange(-1)));
            if (m_handler.willSleep)
                m_handler.willSleep(m_handler.context);
            return;
        }
        takeInhibitor();
        if (m_handler.hasPoweredOn)
            m_handler.hasPoweredOn(m_handler.context);
    }

private:
    PO_POWER_HANDLER m_handler;
};

std::unique_ptr<PowerWatcher> g_watcher;

} // namespace

int PoPower_Init(const PO_POWER_HANDLER& handler)
{
    // A second Init replaces the first subscription instead of adding to it.
    PoPower_Uninit();
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return -1;
    g_watcher = std::make_unique<PowerWatcher>(handler);
    if (!bus.connect(kService, kPath, kManager, "PrepareForSleep", g_watcher.get(), SLOT(prepareForSleep(bool)))) {
        g_watcher.reset();
        return -1;
    }
    g_watcher->takeInhibitor();
    return 0;
}

void PoPower_SleepWorkDone()
{
    closeLock(g_sleepLock.exchange(-1));
}

int PoPower_HoldsInhibitor()
{
    return g_inhibitor.load() >= 0 ? 1 : 0;
}

void PoPower_Uninit()
{
    if (g_watcher) {
        QDBusConnection::systemBus().disconnect(kService, kPath, kManager, "PrepareForSleep", g_watcher.get(),
                                                SLOT(prepareForSleep(bool)));
        g_watcher.reset();
    }
    // Runs even without a watcher; closing the descriptors is what lets a delayed sleep proceed.
    closeLock(g_inhibitor.exchange(-1));
    closeLock(g_sleepLock.exchange(-1));
}

#include "PowerLogind.moc"
