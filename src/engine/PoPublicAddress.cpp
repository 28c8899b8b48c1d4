// The public-address lookup: one HTTP GET of "/getmyip.php" on the host that
// the setting names; the page holds the caller's public IPv4 address.
#include "PoAgentApp.h"
#include "PoAgentSettings.h"
#include "PoNet_Tcp.h"
#include "PoUtils.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kConnectTimeoutMs = 5000;
// Applied to sends as well as receives.
constexpr int kReceiveTimeoutMs = 5000;
// Tested before each read of up to 1024 bytes, so a response can grow to 5119 bytes before the
// loop stops.
constexpr size_t kMaxResponse = 4096;

// "host" or "host:port"; port 80 by default.
bool splitHost(const std::string& setting, std::string* host, uint16_t* port)
{
    *port = 80;
    *host = setting;
    size_t colon = setting.rfind(':');
    if (colon != std::string::npos) {
        char* end = nullptr;
        long value = strtol(setting.c_str() + colon + 1, &end, 10);
        // Refuses "host:", trailing text as in "host:80x", and ports outside 1 to 65535. The
        // outputs are then only partly set and must not be used.
        if (end == setting.c_str() + colon + 1 || *end != 0 || value < 1 || value > 65535)
            return false;
        *port = static_cast<uint16_t>(value);
        host->resize(colon);
    }
    // A setting such as ":80" leaves no host and is refused.
    return !host->empty();
}

// The body of a "200" response, trimmed; empty otherwise.
std::string bodyOf(const std::string& response)
{
    if (response.compare(0, 5, "HTTP/") != 0)
        return {};
    // The status code follows the first space, as in "HTTP/1.1 200 OK".
    size_t space = response.find(' ');
    if (space == std::string::npos || response.compare(space + 1, 3, "200") != 0)
        return {};
    size_t start = response.find("\r\n\r\n");
    if (start == std::string::npos)
        return {};
    std::string body = response.substr(start + 4);
    size_t first = body.find_first_not_of(" \t\r\n");
    size_t last = body.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : body.substr(first, last - first + 1);
}

} // namespace

// Returns a terminated string that the caller owns, or null on any failure. It blocks while it
// resolves, connects and reads.
char* OSX_GetMyPublicIp()
{
    char* setting = PoSettings_ReadString(PO_SETTING_PUBLIC_ADDRESS_HOST);
    std::string host;
    uint16_t port = 0;
    bool usable = setting != nullptr && splitHost(setting, &host, &port);
    // splitHost has copied the host by now, so the setting can be released before the result is
    // tested.
    PoUtils_Free(setting);
    if (!usable)
        return nullptr;

    PONET_IP address{PoNet_GetIPfromDomain(host.c_str()), htons(port)};
    if (address.ip == 0 || address.ip == 0xFFFFFFFF)
        return nullptr;
    PONET_TCP_SOCKET* socket = PoNet_TcpOpen(&address, kConnectTimeoutMs);
    if (socket == nullptr)
        return nullptr;
    PoNet_TcpSetRecvTimeout(socket->fd, kReceiveTimeoutMs);
    PoNet_TcpSetSendTimeout(socket->fd, kReceiveTimeoutMs);

    // HTTP/1.0 with "Connection: close" lets the end of the connection mark the end of the body,
    // which is what the receive loop waits for.
    std::string request = "GET /getmyip.php HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    std::string response;
    if (PoNet_TcpSend(socket, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
        char buffer[1024];
        int n;
        while (response.size() < kMaxResponse && (n = PoNet_TcpRecv(socket, buffer, sizeof(buffer))) > 0)
            response.append(buffer, static_cast<size_t>(n));
    }
    PoNet_TcpClose(socket);

    std::string body = bodyOf(response);
    in_addr parsed;
    // Only dotted IPv4 text passes, so an error page sent with status 200 gives null.
    if (body.size() > 127 || inet_pton(AF_INET, body.c_str(), &parsed) != 1)
        return nullptr;
    char* text = static_cast<char*>(PoUtils_Malloc0(body.size() + 1));
    if (text != nullptr)
        memcpy(text, body.data(), body.size());
    return text;
}
