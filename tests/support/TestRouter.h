#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// A home router in network namespaces of its own, for the port-mapping
// tests. Three namespaces named after this process (so parallel runs never
// meet): "lan" (10.77.0.2 on veth-l, default route via the router),
// "router" (10.77.0.1 on veth-r towards the LAN, 10.78.0.1 on wan0) and a
// dead-end "wan" (10.78.0.2). The router forwards, holds miniupnpd's nft
// chains and runs miniupnpd as UPnP IGD and NAT-PMP server with a
// configuration of its own, listening only on veth-r. The destructor stops
// miniupnpd and deletes the namespaces; namespaces left by a test process
// that died are deleted by the next one.
class CTestRouter {
public:
    struct Options {
        bool upnp = true;
        bool natpmp = true;
        bool daemon = true;              // false: a router that answers nothing
        bool secureMode = true;          // false: mappings for any LAN host
        std::string externalIp = "1.2.3.4";  // what the gateway reports
    };
    static constexpr const char* kLanAddress = "10.77.0.2";
    static constexpr const char* kRouterAddress = "10.77.0.1";

    CTestRouter();
    explicit CTestRouter(const Options& options);
    ~CTestRouter();
    CTestRouter(const CTestRouter&) = delete;
    CTestRouter& operator=(const CTestRouter&) = delete;

    // Empty when the router runs; otherwise why it could not be made.
    const std::string& failure() const { return m_failure; }
    // No namespaces can be made here at all (not root, no miniupnpd): skip.
    bool unavailable() const { return m_unavailable; }

    // Moves the calling thread into the LAN namespace (threads it starts
    // afterwards are there too) until LeaveLan or the destructor.
    bool EnterLan();
    void LeaveLan();
    // For a router that is not unavailable(): empty when it runs and the
    // calling thread has entered its LAN, else what went wrong.
    std::string EnterLanOrWhy();

    // upnpc in the LAN namespace against the router's description (no
    // discovery): its output; args are upnpc's own ("-l", "-d 2600 UDP").
    std::string Upnpc(const std::vector<std::string>& args) const;
    // "TCP 2600 10.77.0.2:2600 'desc'" lines, one per mapping the gateway lists.
    std::vector<std::string> Mappings() const;
    // The router's nft ruleset as text.
    std::string NftRules() const;
    // miniupnpd's lease file ("TCP:2600:10.77.0.2:2600:<expiry>:<desc>" lines).
    std::string Leases() const;

    // Stops miniupnpd (its mappings stay in nft) or starts it again.
    void StopDaemon();
    bool StartDaemon();

    const std::string& lanNamespace() const { return m_lan; }

private:
    bool build();
    bool ip(const std::vector<std::string>& args);
    std::string inNamespace(const std::string& ns, std::vector<std::string> argv, int timeoutMs = 20000) const;

    Options m_options;
    std::string m_router, m_lan, m_wan;
    std::string m_dir;
    std::string m_failure;
    bool m_unavailable = false;
    pid_t m_daemon = -1;
    int m_homeNs = -1;  // the thread's namespace before EnterLan
};
