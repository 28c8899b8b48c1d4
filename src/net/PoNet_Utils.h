#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Address and socket helpers. Addresses are IPv4 in network byte order;
// 0 means "no address".

// The local IPv4 address: that of the interface carrying the default IPv4
// route, else of the first other non-loopback IPv4 interface; 0 when there is
// none (only loopback: no network) or the interface list cannot be read.
uint32_t PoNet_GetLocalIpAddress();
// A new zero-filled 6-byte buffer with the hardware address of the interface
// that gives the local address (all zeros when it has no Ethernet address);
// NULL when the interface list cannot be read. Free with PoUtils_Free.
uint8_t* PoNet_GetMACaddress();
// A new zero-filled 17-byte buffer holding the dotted text. Free with PoUtils_Free.
char* PoNet_GetIpAddressString(uint32_t ip);
// 0 for NULL; a dotted-decimal text gives its value without a look-up; any
// other text (255.255.255.255 included) is looked up as a host name and
// gives its first IPv4 address, or 0. Blocks while the resolver works.
uint32_t PoNet_GetIPfromDomain(const char* name);
// For a socket above 0: linger on with 0 s, so a close resets the connection.
void PoNet_SetLingerOff(int socket);
// Hooks called when a desktop stream starts and when the streamer restarts.
void PoNet_Tuning();
void PoNet_TuningReverse();

// The choice of the local interface, apart from the system calls that feed it.
struct PoNetInterface {
    std::string name;
    uint32_t ip;  // network order; 0 when the interface has no IPv4 address
    bool loopback;
};
// The interfaces of the machine that are up, in the system's order.
int PoNet_ListInterfaces(std::vector<PoNetInterface>* out);
// The name of the interface carrying the default IPv4 route (lowest metric), or "".
std::string PoNet_GetDefaultRouteInterface();
// Index into interfaces of the one that gives the local address, or -1.
int PoNet_SelectLocalInterface(const std::vector<PoNetInterface>& interfaces, const std::string& defaultRoute);

// IP-change checker: a thread "IP Change Checker" that, about once a second
// while no session is authenticated, notes whether the reachability host
// resolves and reports every change of the local address to the callback.
typedef int (*PONET_IPCHANGE_CALLBACK)(uint32_t oldIp, uint32_t newIp, void* data);
// Stops a running checker; -1 with a NULL callback (the checker stays
// stopped); else starts it with ip as the last address seen and returns 0.
int PoNet_IPCheckerInit(uint32_t ip, PONET_IPCHANGE_CALLBACK callback, void* data);
void PoNet_IPCheckerClose();

// Setting that names the host whose resolution says the internet is reachable.
constexpr const char* PO_NET_REACHABILITY_HOST_KEY = "ReachabilityHost";
constexpr const char* PO_NET_REACHABILITY_HOST_DEFAULT = "www.example.com";

// Process-wide flags shared with start-up, the transport and the hub client.
// The address the reachability host resolved to (non-zero: reachable); 1 at start.
extern std::atomic<int32_t> g_bIsInternetAvailable;
// 1 while a client session is authenticated.
extern std::atomic<int32_t> g_bIsStreaming;
// 1 while serving is switched off ("InitialStatus", the menu switch, sleep).
extern std::atomic<int32_t> g_bServerStreamingOff;
// 1 when the user wants the hub login ("UseHub").
extern std::atomic<int32_t> g_bHubLogin;

// Tests: the address source (NULL restores PoNet_GetLocalIpAddress) and the
// checker's interval and poll step in ms (defaults 1000 and 100).
typedef uint32_t (*PONET_ADDRESS_SOURCE)();
void PoNet_IPCheckerSetAddressSource(PONET_ADDRESS_SOURCE source);
void PoNet_IPCheckerSetTiming(int intervalMs, int pollMs);
