/*
 * Opens a local stream socket and answers a one-line command on each connection. FromEnvironment
 * builds the listening socket and hands it to the object, whose notifier calls accept from the Qt
 * event loop. accept reads the line, has answer turn it into a reply and closes the connection.
 * Menu items and dialog buttons are not pressed inside answer but queued, so the reply leaves
 * before their effects begin.
 */
#include "TestControl.h"

#include "AppController.h"
#include "PoNotificationCenter.h"
#include "TrayBubble.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdlib>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string rectText(const QRect& r)
{
    std::ostringstream s;
    s << r.x() << "," << r.y() << "," << r.width() << "," << r.height();
    return s.str();
}

QMessageBox* openQuestion()
{
    // Null both when no modal widget is open and when the open one is not a message box; callers
    // treat the two alike.
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

} // namespace

std::unique_ptr<CTestControl> CTestControl::FromEnvironment(AppController* controller)
{
    const char* path = getenv("RAVLON_TEST_CONTROL");
    if (path == nullptr || path[0] != '/')
        return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps room for the terminating zero that strcpy writes: with a 108-byte sun_path, as
    // on Linux, a path of 107 characters fits and one of 108 is refused.
    if (strlen(path) >= sizeof addr.sun_path)
        return nullptr;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nullptr;
    // bind fails on a name that already exists, such as a socket file left by a run that did not
    // reach the destructor.
    unlink(path);
    // The mask makes bind create the socket file without access for group and others. It applies
    // to the whole process, so it is restored right after bind.
    mode_t old = umask(077);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (bound != 0 || listen(fd, 4) != 0) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<CTestControl>(new CTestControl(controller, fd, path));
}

// Takes over fd and path: the destructor closes the one and unlinks the other. The notifier has no
// Qt parent and is deleted there too.
CTestControl::CTestControl(AppController* controller, int fd, std::string path)
    : m_controller(controller), m_fd(fd), m_path(std::move(path)), m_notifier(new QSocketNotifier(fd, QSocketNotifier::Read))
{
    QObject::connect(m_notifier, &QSocketNotifier::activated, [this] { accept(); });
}

CTestControl::~CTestControl()
{
    // The notifier goes first, so that it does not watch a closed descriptor.
    delete m_notifier;
    close(m_fd);
    unlink(m_path.c_str());
}

void CTestControl::accept()
{
    // The listening socket is non-blocking, so a connection that has gone by now gives -1 instead
    // of stalling the event loop. The accepted socket does not inherit that flag, hence the poll
    // before each read.
    int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    std::string line;
    char c;
    pollfd p{client, POLLIN, 0};
    // Reading ends at a newline, at 4096 bytes, at the end of the stream or after 2 seconds
    // without a byte; whatever has arrived by then is answered.
    while (line.size() < 4096 && poll(&p, 1, 2000) > 0 && read(client, &c, 1) == 1 && c != '\n')
        line += c;
    std::string reply = answer(line) + "\n";
    (void)!write(client, reply.data(), reply.size());
    close(client);
}

std::string CTestControl::answer(const std::string& command)
{
    std::istringstream in(command);
    std::string verb;
    in >> verb;
    QMenu* menu = m_controller->menu();
    if (verb == "state") {
        std::ostringstream s;
        QSystemTrayIcon* item = m_controller->statusItem();
        s << "serving=" << int(g_bStreamerStarted.load())
          << " title=" << (menu ? menu->actions().value(0)->text().toStdString() : std::string())
          << "|icon=" << m_controller->statusImageName().toStdString()
          << "|visible=" << (item && item->isVisible() ? 1 : 0)
          << "|tray=" << (QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0)
          << "|geometry=" << (item ? rectText(item->geometry()) : std::string("0,0,0,0"));
        return s.str();
    }
    if (verb == "menu") {
        std::string out;
        // Without a menu the loop runs over an empty list and the reply is an empty line.
        for (QAction* action : menu ? menu->actions() : QList<QAction*>()) {
            if (!out.empty())
                out += "|";
            out += action->isSeparator() ? std::string("-") : action->text().toStdString();
        }
        return out;
    }
    if (verb == "trigger") {
        // A missing or non-numeric N leaves 0 here, which the range check refuses. Separators
        // count as items, so N matches the positions in the "menu" reply.
        int index = 0;
        in >> index;
        if (!menu || index < 1 || index > menu->actions().size())
            return "error";
        QAction* action = menu->actions().at(index - 1);
        // Runs on a later pass of the event loop: an action that opens a modal dialog would
        // otherwise hold back the reply until the dialog closes. With the action as context, the
        // call is dropped if the action is deleted first.
        QTimer::singleShot(0, action, [action] { action->trigger(); });
        return "ok";
    }
    if (verb == "modal") {
        QMessageBox* box = openQuestion();
        return box ? box->text().toStdString() : "none";
    }
    if (verb == "answer") {
        std::string which;
        in >> which;
        QMessageBox* box = openQuestion();
        if (!box)
            return "none";
        for (QAbstractButton* button : box->buttons())
            if (button->text().compare(QString::fromStdString(which), Qt::CaseInsensitive) == 0) {
                // Deferred like "trigger", so that the reply does not wait for what the click sets
                // off.
                QTimer::singleShot(0, button, [button] { button->click(); });
                return "ok";
            }
        return "error";
    }
    if (verb == "bubble") {
        CTrayBubble* bubble = m_controller->bubble();
        if (!bubble || !bubble->IsOpen())
            return "closed";
        QString text = bubble->Text();
        // The reply is one line, so a line break in the text is sent as a backslash and an "n".
        text.replace("\n", "\\n");
        return "open " + rectText(bubble->geometry()) + " " + text.toStdString();
    }
    if (verb == "menuopen")
        return menu && menu->isVisible() ? "1" : "0";
    if (verb == "shot") {
        std::string path;
        in >> path;
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen || path.empty())
            return "error";
        // Window id 0 stands for the whole screen. The path was read with >>, so it ends at the
        // first blank.
        return screen->grabWindow(0).save(QString::fromStdString(path), "PNG") ? "ok" : "error";
    }
    if (verb == "post") {
        std::string name, text;
        in >> name;
        // Skips the blanks after the name and keeps those inside the text. With no text left, null
        // is posted instead of an empty string.
        std::getline(in >> std::ws, text);
        PoNotification_Post(name.c_str(), text.empty() ? nullptr : text.c_str());
        return "ok";
    }
    return "unknown";
}
