/*
 * Runs a small login manager on a private dbus-daemon and lets a test watch the inhibitors it
 * hands out. Start launches the daemon, waits until its socket accepts connections, then starts a
 * service thread and blocks until that thread reports success or failure. The test's thread and
 * the service share State, whose lock guards the loop and object pointers; the object has a lock
 * of its own for the pipes and the call record. Where both are needed, State's lock is taken
 * first.
 */
#include "FakeLogind.h"

#include "WaitFor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QEventLoop>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

} // namespace

class FakeLogindObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Lets go of every inhibitor.
    void closeAll()
    {
        std::vector<int> mine;
        {
            std::lock_guard<std::mutex> hold(lock);
            // The list is emptied under the lock and the descriptors are closed outside it, so
            // none can be closed twice or polled after closing.
            mine.swap(held);
        }
        for (int fd : mine)
            close(fd);
    }

    mutable std::mutex lock;
    std::vector<int> held;
    int calls = 0;
    std::string last;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        (void)who;
        (void)why;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return QDBusUnixFileDescriptor();
        QDBusUnixFileDescriptor answer(fds[1]);  // a copy of its own
        // Our own copy of the write end must go: while it stayed open, the pipe would never hang
        // up and HeldInhibitors would count this caller forever.
        close(fds[1]);
        std::lock_guard<std::mutex> hold(lock);
        held.push_back(fds[0]);
        calls++;
        last = (what + "/" + mode).toStdString();
        return answer;
    }
};

// The service lives on a thread of its own with its own event loop; the
// object and its bus connection are made and dropped there.
struct CFakeLogind::State {
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
    bool ok = false;
    QEventLoop* loop = nullptr;
    FakeLogindObject* object = nullptr;
    QString connectionName;
};

CFakeLogind::CFakeLogind() = default;

CFakeLogind::~CFakeLogind()
{
    if (m_state) {
        {
            std::lock_guard<std::mutex> hold(m_state->lock);
            // The lock keeps the loop alive during the call, since the thread clears the pointer
            // under it before the loop is destroyed. Start can return before exec runs; a queued
            // quit waits for exec, where a direct one would be lost.
            if (m_state->loop)
                QMetaObject::invokeMethod(m_state->loop, "quit", Qt::QueuedConnection);
        }
        m_state->thread.join();
    }
    // The daemon stops only after the join, so the service can leave a bus that is still running.
    if (m_daemon > 0)
        Support_Stop(m_daemon, 2000);
}

bool CFakeLogind::Start(int timeoutMs)
{
    std::string socketPath = m_dir / "system_bus_socket";
    m_address = "unix:path=" + socketPath;
    m_daemon = Support_Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + m_address});
    if (m_daemon <= 0)
        return false;
    auto reachable = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying at most one byte less than the field holds keeps the terminating zero from the
        // initialisation.
        socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    };
    if (!Support_WaitFor(reachable, timeoutMs))
        return false;

    m_state = std::make_unique<State>();
    State* state = m_state.get();
    // The object's address makes the name unique among live instances; connectToBus would hand
    // back an existing connection for a name already in use. It is set before the thread starts
    // and not changed afterwards, so it is read without the lock.
    state->connectionName = "fake-logind-" + QString::number(reinterpret_cast<quintptr>(this));
    const QString address = QString::fromStdString(m_address);
    state->thread = std::thread([state, address] {
        QEventLoop loop;
        // The bus connection's own thread may still look at the object
        // after the connection is dropped: it stays for the process.
        static std::mutex keptLock;
        // The vector itself is never deleted, so its objects also outlast the destruction of
        // statics at exit.
        static auto* kept = new std::vector<FakeLogindObject*>;
        FakeLogindObject* made = new FakeLogindObject;
        {
            std::lock_guard<std::mutex> hold(keptLock);
            kept->push_back(made);
        }
        FakeLogindObject& object = *made;
        bool ok;
        {
            QDBusConnection bus = QDBusConnection::connectToBus(address, state->connectionName);
            ok = bus.isConnected() && bus.registerObject(kPath, &object, QDBusConnection::ExportAllSlots) &&
                 bus.registerService("org.freedesktop.login1");
        }
        {
            std::lock_guard<std::mutex> hold(state->lock);
            state->ready = true;
            state->ok = ok;
            // A null loop tells the destructor that there is nothing to quit; after a failed
            // registration the thread runs straight on to its cleanup.
            state->loop = ok ? &loop : nullptr;
            state->object = &object;
        }
        state->changed.notify_all();
        if (ok)
            loop.exec();
        QDBusConnection::disconnectFromBus(state->connectionName);
        std::lock_guard<std::mutex> hold(state->lock);
        state->loop = nullptr;
        state->object = nullptr;
        object.closeAll();
    });
    std::unique_lock<std::mutex> hold(state->lock);
    // The predicate covers a notification sent before this wait began, as well as spurious
    // wakeups.
    state->changed.wait(hold, [state] { return state->ready; });
    return state->ok;
}

void CFakeLogind::PrepareForSleep(bool start)
{
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kManager, "PrepareForSleep");
    signal << start;
    // Looks up the service's connection by name, so the signal comes from the owner of the login1
    // name. Start must have created the state first.
    QDBusConnection(m_state->connectionName).send(signal);
}

int CFakeLogind::InhibitCalls() const
{
    std::lock_guard<std::mutex> live(m_state->lock);
    // The service thread clears the pointer when it ends; from then on the answer is 0.
    if (!m_state->object)
        return 0;
    std::lock_guard<std::mutex> hold(m_state->object->lock);
    return m_state->object->calls;
}

std::string CFakeLogind::LastInhibit() const
{
    std::lock_guard<std::mutex> live(m_state->lock);
    if (!m_state->object)
        return "";
    std::lock_guard<std::mutex> hold(m_state->object->lock);
    return m_state->object->last;
}

int CFakeLogind::HeldInhibitors() const
{
    std::lock_guard<std::mutex> live(m_state->lock);
    if (!m_state->object)
        return 0;
    std::lock_guard<std::mutex> hold(m_state->object->lock);
    int count = 0;
    for (int fd : m_state->object->held) {
        pollfd p{fd, POLLIN, 0};
        // With no timeout, poll gives 0 while a write end is open and nothing was written. Once
        // the last copy is closed it reports a hangup and returns 1, so that inhibitor is not
        // counted.
        if (poll(&p, 1, 0) == 0)
            count++;
    }
    return count;
}

#include "FakeLogind.moc"
