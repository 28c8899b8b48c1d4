#include "PoNet_Utils.h"

#include "PoUtils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
struct AddrinfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

} // namespace

int PoNet_ListInterfaces(std::vector<PoNetInterface>* out)
{
    ifaddrs* raw = nullptr;
    if (!out || getifaddrs(&raw) != 0)
        return -1;
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    out->clear();
    for (ifaddrs* a = list.get(); a; a = a->ifa_next) {
        if (!a->ifa_name || !(a->ifa_flags & IFF_UP))
            continue;
        uint32_t ip = 0;
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
            ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        // getifaddrs gives one entry per address, so a name can come several times. Entries are
        // merged by name: eth0 seen first without IPv4 is stored with ip 0 and filled in by its
        // later AF_INET entry. Further IPv4 addresses of the same interface are ignored.
        PoNetInterface* known = nullptr;
        for (PoNetInterface& i : *out) {
            if (i.name == a->ifa_name)
                known = &i;
        }
        if (!known) {
            out->push_back({a->ifa_name, 0, (a->ifa_flags & IFF_LOOPBACK) != 0});
            known = &out->back();
        }
        if (known->ip == 0)
            known->ip = ip;
    }
    return 0;
}

std::string PoNet_GetDefaultRouteInterface()
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen("/proc/net/route", "re"), fclose);
    if (!f)
        return {};
    char line[512];
    std::string best;
    unsigned long bestMetric = ~0ul;
    if (!fgets(line, sizeof line, f.get()))  // column titles
        return {};
    while (fgets(line, sizeof line, f.get())) {
        // One byte more than the 16 characters that %16s may store, for the terminator.
        char name[IFNAMSIZ + 1] = {};
        unsigned long destination, gateway, flags, refs, use, metric, mask;
        if (sscanf(line, "%16s %lx %lx %lx %lu %lu %lu %lx", name, &destination, &gateway, &flags, &refs, &use,
                   &metric, &mask) != 8)
            continue;
        if (destination == 0 && mask == 0 && (flags & 0x1 /* RTF_UP */) && metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    return best;
}

int PoNet_SelectLocalInterface(const std::vector<PoNetInterface>& interfaces, const std::string& defaultRoute)
{
    // Loopback is never the local address: without a network there is none.
    int index = 0;
    for (const PoNetInterface& i : interfaces) {
        if (!defaultRoute.empty() && i.name == defaultRoute && !i.loopback && i.ip != 0)
            return index;
        ++index;
    }
    index = 0;
    for (const PoNetInterface& i : interfaces) {
        if (!i.loopback && i.ip != 0)
            return index;
        ++index;
    }
    return -1;
}

namespace {

// The interface that gives the local address: 0 with its entry, or -1.
int localInterface(PoNetInterface* chosen)
{
    std::vector<PoNetInterface> interfaces;
    if (PoNet_ListInterfaces(&interfaces) < 0)
        return -1;
    int index = PoNet_SelectLocalInterface(interfaces, PoNet_GetDefaultRouteInterface());
    // Finding no usable address is not a failure: the empty entry makes the address 0 and the
    // hardware address all zeros.
    if (index < 0)
        *chosen = PoNetInterface{};
    else
        *chosen = interfaces[static_cast<size_t>(index)];
    return 0;
}

} // namespace

uint32_t PoNet_GetLocalIpAddress()
{
    PoNetInterface chosen;
    if (localInterface(&chosen) < 0)
        return 0;
    return chosen.ip;
}

uint8_t* PoNet_GetMACaddress()
{
    PoNetInterface chosen;
    if (localInterface(&chosen) < 0)
        return nullptr;
    auto* mac = static_cast<uint8_t*>(PoUtils_Malloc0(6));
    // From here on every exit returns the buffer, still zero-filled unless the ioctl succeeds, and
    // the caller owns it.
    if (!mac || chosen.name.empty() || chosen.loopback)
        return mac;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return mac;
    ifreq request{};
    // The zeroed request keeps its last byte, so the copied name stays terminated.
    strncpy(request.ifr_name, chosen.name.c_str(), IFNAMSIZ - 1);
    // Other link types may have addresses of another length or meaning, so only Ethernet is
    // copied.
    if (ioctl(fd, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_ETHER)
        memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    close(fd);
    return mac;
}

char* PoNet_GetIpAddressString(uint32_t ip)
{
    auto* text = static_cast<char*>(PoUtils_Malloc0(17));
    if (!text)
        return nullptr;
    in_addr address{};
    address.s_addr = ip;
    if (!inet_ntop(AF_INET, &address, text, 17))
        text[0] = '\0';
    return text;
}

uint32_t PoNet_GetIPfromDomain(const char* name)
{
    if (!name)
        return 0;
    in_addr address{};
    if (inet_pton(AF_INET, name, &address) == 1 && address.s_addr != INADDR_NONE)
        return address.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from repeating each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &raw) != 0 || !raw)
        return 0;
    std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
    for (addrinfo* a = list.get(); a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr)
            return reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    }
    return 0;
}

void PoNet_SetLingerOff(int socket)
{
    if (socket <= 0)
        return;
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &option, sizeof option) < 0)
        PoUtils_StrErrorPrint("[PoNet_SetLingerOff] can't set SO_LINGER socket option.");
}

void PoNet_Tuning() {}

void PoNet_TuningReverse() {}

std::atomic<int32_t> g_bIsInternetAvailable{1};
std::atomic<int32_t> g_bIsStreaming{0};
std::atomic<int32_t> g_bServerStreamingOff{0};
std::atomic<int32_t> g_bHubLogin{0};
