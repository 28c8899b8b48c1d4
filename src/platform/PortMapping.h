#pragma once
// The home router's port-mapping services: a UPnP Internet gateway device
// (miniupnpc) and a NAT-PMP gateway (libnatpmp). Every call returns within a
// bounded time: UPnP discovery waits at most its wait per search type, every
// UPnP request ends with the library's socket time-outs (3 s to connect, 5 s
// per read), and NAT-PMP calls never block.
#include <cstdint>
#include <memory>
#include <string>

enum PORTMAP_PROTOCOL { PORTMAP_TCP, PORTMAP_UDP };

class CUpnpGateway {
public:
    virtual ~CUpnpGateway() = default;
    // Searches for a connected Internet gateway device (IPv4, any interface,
    // waitMs per search type). True when one was found: its control URL is
    // kept and *lanAddress is this computer's address towards it. A previous
    // discovery's URLs are released first.
    virtual bool Discover(int waitMs, std::string* lanAddress) = 0;
    // Frees the gateway's URLs; requests afterwards fail without a request.
    virtual void Release() = 0;
    virtual bool HasControlUrl() const = 0;
    // 0 and the external IPv4 address as text, or -1.
    virtual int ExternalAddress(std::string* address) = 0;
    // Permanent mapping of port to client:port, no remote host: 0, or the
    // UPnP error (> 0) or a library error (< 0).
    virtual int AddMapping(int port, PORTMAP_PROTOCOL protocol, const char* client, const char* description) = 0;
    virtual int DeleteMapping(int port, PORTMAP_PROTOCOL protocol) = 0;
    // 1 when the gateway holds a mapping of the external port (its internal
    // client and port filled in), 0 when it answers that none exists, -1 when
    // it could not be asked.
    virtual int GetMapping(int port, PORTMAP_PROTOCOL protocol, std::string* client, int* internalPort) = 0;
};

// miniupnpc.
std::unique_ptr<CUpnpGateway> PortMapping_NewUpnp();

struct NATPMP_ANSWER {
    enum { PUBLIC_ADDRESS, MAPPING } kind;
    uint32_t publicAddress;  // network order (PUBLIC_ADDRESS)
    uint16_t privatePort;    // MAPPING
    uint16_t publicPort;     // MAPPING
    uint32_t lifetime;       // MAPPING, seconds
};

class CNatpmpGateway {
public:
    virtual ~CNatpmpGateway() = default;
    // Opens the socket towards the default gateway: 0, or -1.
    virtual int Open() = 0;
    // 0 when sent, -1 otherwise.
    virtual int SendPublicAddressRequest() = 0;
    virtual int SendMappingRequest(PORTMAP_PROTOCOL protocol, uint16_t privatePort, uint16_t publicPort,
                                   uint32_t lifetime) = 0;
    // 1 and *answer for an answer, 0 while none has come (try again; the
    // request is resent as the protocol says), -1 for a failure.
    virtual int ReadResponse(NATPMP_ANSWER* answer) = 0;
};

// libnatpmp.
std::unique_ptr<CNatpmpGateway> PortMapping_NewNatpmp();
