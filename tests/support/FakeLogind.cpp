#include "FakeLogind.h"

#include "WaitFor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QThread>

#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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
    ~FakeLogindObject() override
    {
        for (int fd : held)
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
        close(fds[1]);
        std::lock_guard<std::mutex> hold(lock);
        held.push_back(fds[0]);
        calls++;
        last = (what + "/" + mode).toStdString();
        return answer;
    }
};

struct CFakeLogind::State {
    QThread thread;
    FakeLogindObject* object = nullptr;
    QString connectionName;
};

CFakeLogind::CFakeLogind() = default;

CFakeLogind::~CFakeLogind()
{
    if (m_state) {
        QDBusConnection::disconnectFromBus(m_state->connectionName);
        m_state->thread.quit();
        m_state->thread.wait();
        delete m_state->object;
    }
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
        socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    };
    if (!Support_WaitFor(reachable, timeoutMs))
        return false;

    m_state = std::make_unique<State>();
    m_state->connectionName = "fake-logind-" + QString::number(reinterpret_cast<quintptr>(this));
    m_state->object = new FakeLogindObject;
    m_state->object->moveToThread(&m_state->thread);
    m_state->thread.start();
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(m_address), m_state->connectionName);
    if (!bus.isConnected())
        return false;
    if (!bus.registerObject(kPath, m_state->object, QDBusConnection::ExportAllSlots))
        return false;
    return bus.registerService("org.freedesktop.login1");
}

void CFakeLogind::PrepareForSleep(bool start)
{
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kManager, "PrepareForSleep");
    signal << start;
    QDBusConnection(m_state->connectionName).send(signal);
}

int CFakeLogind::InhibitCalls() const
{
    std::lock_guard<std::mutex> hold(m_state->object->lock);
    return m_state->object->calls;
}

std::string CFakeLogind::LastInhibit() const
{
    std::lock_guard<std::mutex> hold(m_state->object->lock);
    return m_state->object->last;
}

int CFakeLogind::HeldInhibitors() const
{
    std::lock_guard<std::mutex> hold(m_state->object->lock);
    int count = 0;
    for (int fd : m_state->object->held) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0)
            count++;
    }
    return count;
}

#include "FakeLogind.moc"
