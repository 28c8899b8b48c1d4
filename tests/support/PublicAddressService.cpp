#include "PublicAddressService.h"
#include "FreePort.h"

#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

CPublicAddressService::CPublicAddressService(std::string body) : m_body(std::move(body))
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A claimed port: no other test has it as an address, so every request
    // counted is one of this test's.
    a.sin_port = htons(static_cast<uint16_t>(Support_FreeLoopbackPort()));
    socklen_t n = sizeof(a);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(m_fd, 8) == 0
        && getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { serve(); });
}

CPublicAddressService::~CPublicAddressService()
{
    // Shutting the socket down makes the blocked accept4 fail, which ends serve(). The descriptor
    // is closed after the join, so the thread never uses a reused number.
    shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    close(m_fd);
}

std::string CPublicAddressService::lastRequestLine() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lastLine;
}

void CPublicAddressService::serve()
{
    for (;;) {
        int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        // The whole head of the request before the answer: a close with
        // unread bytes would reset the connection, and the client would
        // send the request again.
        std::string text;
        char piece[1024];
        while (text.size() < 8192 && text.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            ssize_t n = recv(c, piece, sizeof(piece), 0);
            if (n <= 0)
                break;
            text.append(piece, static_cast<size_t>(n));
        }
        if (!text.empty()) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_lastLine = text.substr(0, text.find("\r\n"));
            }
            m_requests++;
            std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body;
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        // The client closes first: what it still sends is read, so that the
        // close never resets the connection under the answer.
        shutdown(c, SHUT_WR);
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0 || recv(c, piece, sizeof(piece), 0) <= 0)
                break;
        }
        close(c);
    }
}
