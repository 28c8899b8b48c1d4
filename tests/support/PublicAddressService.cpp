#include "PublicAddressService.h"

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
    socklen_t n = sizeof(a);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(m_fd, 8) == 0
        && getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { serve(); });
}

CPublicAddressService::~CPublicAddressService()
{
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
        char request[1024];
        ssize_t n = recv(c, request, sizeof(request), 0);
        if (n > 0) {
            std::string text(request, static_cast<size_t>(n));
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_lastLine = text.substr(0, text.find("\r\n"));
            }
            m_requests++;
            std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + m_body;
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        close(c);
    }
}
