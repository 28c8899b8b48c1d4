// The UPnP gateway through miniupnpc.
#include "PortMapping.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* protocolName(PORTMAP_PROTOCOL protocol)
{
    return protocol == PORTMAP_UDP ? "UDP" : "TCP";
}

struct DevlistFree {
    void operator()(UPNPDev* list) const { freeUPNPDevlist(list); }
};

// Keeps the result of the last discovery in m_urls and m_data for the request methods. Each of
// those checks HasControlUrl first and returns -1 without network traffic when no gateway is held.
class CUpnpGatewayMiniupnpc final : public CUpnpGateway {
public:
    ~CUpnpGatewayMiniupnpc() override { Release(); }

    bool Discover(int waitMs, std::string* lanAddress) override
    {
        // The old URLs must be freed before UPNP_GetValidIGD fills m_urls again, or their strings
        // would leak. It also means a failed search leaves no gateway from an earlier one.
        Release();
        int error = 0;
        // No interface or daemon socket is named, 0 selects IPv4 and 2 is the multicast time to
        // live. The device list is needed only until UPNP_GetValidIGD returns and is freed on
        // every way out.
        std::unique_ptr<UPNPDev, DevlistFree> devices(
            upnpDiscover(waitMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error));
        if (!devices)
            return false;
        char lan[16] = {};
#if MINIUPNPC_API_VERSION >= 18
        // 2: connected, but its external address is a reserved one (a NAT in
        // front of it); the caller compares the address itself.
        char wan[16] = {};
        int found = UPNP_GetValidIGD(devices.get(), &m_urls, &m_data, lan, sizeof(lan), wan, sizeof(wan));
        // Before API 18 the result 2 meant a gateway that is not connected, so the other branch
        // accepts only 1.
        bool connected = found == 1 || found == 2;
#else
        int found = UPNP_GetValidIGD(devices.get(), &m_urls, &m_data, lan, sizeof(lan));
        bool connected = found == 1;
#endif
        if (found != 0)
            m_haveUrls = true;  // set in every non-zero case, freed by Release
        // A device may have answered without being a connected gateway. Its URLs were filled in
        // all the same, so they are freed here and HasControlUrl is false after a failed Discover.
        if (!connected) {
            Release();
            return false;
        }
        lan[sizeof(lan) - 1] = 0;
        if (lanAddress != nullptr)
            *lanAddress = lan;
        return true;
    }

    void Release() override
    {
        if (m_haveUrls)
            FreeUPNPUrls(&m_urls);
        // Clearing the flag and both structures makes a second Release harmless, as happens when
        // Discover fails and the destructor runs later.
        m_haveUrls = false;
        memset(&m_urls, 0, sizeof(m_urls));
        memset(&m_data, 0, sizeof(m_data));
    }

    // An empty control URL counts as none, because a device description may lack the service.
    bool HasControlUrl() const override { return m_haveUrls && m_urls.controlURL != nullptr && m_urls.controlURL[0] != 0; }

    int ExternalAddress(std::string* address) override
    {
        if (!HasControlUrl())
            return -1;
        char text[40] = {};
        if (UPNP_GetExternalIPAddress(m_urls.controlURL, m_data.first.servicetype, text) != UPNPCOMMAND_SUCCESS)
            return -1;
        text[sizeof(text) - 1] = 0;
        *address = text;
        return 0;
    }

    int AddMapping(int port, PORTMAP_PROTOCOL protocol, const char* client, const char* description) override
    {
        if (!HasControlUrl())
            return -1;
        // The same text serves as external and internal port: port 4000 maps external "4000" to
        // "4000" on the client.
        std::string text = std::to_string(port);
        // The null remote host accepts any sender, and the lease "0" asks for a mapping without
        // expiry. The library's result is passed on unchanged, so the caller can tell UPnP errors
        // from library errors by sign.
        return UPNP_AddPortMapping(m_urls.controlURL, m_data.first.servicetype, text.c_str(), text.c_str(), client,
                                   description, protocolName(protocol), nullptr, "0");
    }

    int DeleteMapping(int port, PORTMAP_PROTOCOL protocol) override
    {
        if (!HasControlUrl())
            return -1;
        std::string text = std::to_string(port);
        return UPNP_DeletePortMapping(m_urls.controlURL, m_data.first.servicetype, text.c_str(),
                                      protocolName(protocol), nullptr);
    }

    int GetMapping(int port, PORTMAP_PROTOCOL protocol, std::string* client, int* internalPort) override
    {
        if (!HasControlUrl())
            return -1;
        std::string text = std::to_string(port);
        // Buffer sizes as the library writes them (the description's is given
        // from API 18 on).
        char intClient[16] = {}, intPort[6] = {}, desc[80] = {}, enabled[4] = {}, lease[16] = {};
#if MINIUPNPC_API_VERSION >= 18
        int result = UPNP_GetSpecificPortMappingEntryExt(m_urls.controlURL, m_data.first.servicetype, text.c_str(),
                                                         protocolName(protocol), nullptr, intClient, intPort, desc,
                                                         sizeof(desc), enabled, lease);
#else
        int result = UPNP_GetSpecificPortMappingEntry(m_urls.controlURL, m_data.first.servicetype, text.c_str(),
                                                      protocolName(protocol), nullptr, intClient, intPort, desc,
                                                      enabled, lease);
#endif
        // Only this code proves that the port is free. Every other error, such as a time-out,
        // becomes -1 so that the caller does not take it for a missing mapping.
        if (result == 714)  // NoSuchEntryInArray
            return 0;
        if (result != UPNPCOMMAND_SUCCESS)
            return -1;
        intClient[sizeof(intClient) - 1] = 0;
        intPort[sizeof(intPort) - 1] = 0;
        if (client != nullptr)
            *client = intClient;
        // The port arrives as text: "4000" gives 4000, and text that does not start with a number
        // gives 0.
        if (internalPort != nullptr)
            *internalPort = atoi(intPort);
        return 1;
    }

private:
    UPNPUrls m_urls{};
    IGDdatas m_data{};
    bool m_haveUrls = false;
};

} // namespace

std::unique_ptr<CUpnpGateway> PortMapping_NewUpnp()
{
    return std::make_unique<CUpnpGatewayMiniupnpc>();
}
