#pragma once
#include <cstdint>

// Where a message handed to the message sink came from: the transport that
// delivered it on this thread and its client's address. The sink uses it to
// tie a session and its authentication to one client on one transport.

constexpr int PONET_VIA_NONE = 0;  // not a client transport (hub client, LAN socket)
constexpr int PONET_VIA_UDP = 1;
constexpr int PONET_VIA_TCP = 2;

struct PONET_ORIGIN {
    const void* link = nullptr;  // the UDP endpoint, or the TCP fallback record
    int transport = PONET_VIA_NONE;
    uint32_t address = 0;        // IPv4, network order
    uint16_t port = 0;           // network order
    uint32_t serial = 0;         // TCP: which accepted connection of the link
};

// The origin of the delivery running on this thread (all zero outside one).
PONET_ORIGIN PoNet_CurrentOrigin();
bool PoNet_SameOrigin(const PONET_ORIGIN& a, const PONET_ORIGIN& b);

// Marks the sink calls made while it lives as coming from origin; scopes nest.
class PoNetOriginScope {
public:
    explicit PoNetOriginScope(const PONET_ORIGIN& origin);
    ~PoNetOriginScope();
    PoNetOriginScope(const PoNetOriginScope&) = delete;
    PoNetOriginScope& operator=(const PoNetOriginScope&) = delete;

private:
    PONET_ORIGIN m_saved;
};
