#include "SettingsHarness.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QWidget>
#include <vector>

#include "AppEntry.h"
#include "shell/NetworkTeardown.h"
#include "PoNotificationCenter.h"
#include "support/FreePort.h"

QApplication* Settings_App()
{
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "test_settings";
        static char* argv[] = {name, nullptr};
        PoShell_SetVersion("1.0");
        auto* made = new QApplication(argc, argv);
        ShellTest_EndNetworkBeforeExit();
        return made;
    }();
    return app;
}

void Settings_Spin(int ms)
{
    PoNotification_Flush();
    QElapsedTimer timer;
    timer.start();
    // The body runs at least once, so even 0 ms delivers pending events. The short sleep keeps the
    // wait from taking a full core.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (timer.elapsed() < ms)
            usleep(1000);
    } while (timer.elapsed() < ms);
}

void Settings_SavePicture(QWidget* widget, const char* name)
{
    widget->grab().save(QString::fromUtf8(name) + ".png");
}

QString Settings_SheetText(PrefSheetHost* host)
{
    PrefSheet* sheet = host->currentSheet();
    return sheet != nullptr && sheet->isVisible() ? sheet->message() : QString("<none>");
}

CHttpStub::CHttpStub(Mode mode, std::string body)
    : m_mode(mode), m_body(std::move(body))
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A claimed port: no other test has it as an address, so every request
    // counted is one of this test's.
    address.sin_port = htons(static_cast<uint16_t>(Support_FreeLoopbackPort()));
    socklen_t length = sizeof(address);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(m_fd, 8) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

CHttpStub::~CHttpStub()
{
    m_stop = true;
    // Joined before the close, so serve() never polls a closed descriptor. An idle loop sees
    // m_stop within about 20 ms.
    m_thread.join();
    close(m_fd);
}

void CHttpStub::serve()
{
    std::vector<int> held;
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        m_requests++;
        // A stalled client is counted but never answered; its socket stays open until the stub
        // stops, because closing it would end the client's wait.
        if (m_mode == STALL) {
            held.push_back(client);
            continue;
        }
        char buffer[2048];
        std::string request;
        // The blank line may be split between reads, so the search covers all bytes so far. Two
        // seconds of silence or a closed connection ends the reading, and the answer is still
        // sent.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd c{client, POLLIN, 0};
            if (poll(&c, 1, 2000) <= 0)
                break;
            ssize_t n = recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(m_body.size()) +
                             "\r\nConnection: close\r\n\r\n" + m_body;
        // Without MSG_NOSIGNAL, a client that has already gone would raise SIGPIPE and end the
        // test process.
        send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(client);
    }
    for (int fd : held)
        close(fd);
}

std::string Settings_ClosedHost()
{
    // Claimed and below the ephemeral range: no other test's server can
    // come to listen there.
    return "127.0.0.1:" + std::to_string(Support_FreeLoopbackPort());
}
