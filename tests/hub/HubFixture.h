#pragma once
// A loopback test hub, the process's reachability checker pointed at it, and
// helpers to open endpoints and watch what reaches the message sink.

#include "PoHubRecords.h"
#include "PoHub_PortChecker.h"
#include "PoNet.h"
#include "PoNetCommand.h"
#include "PoNet_Rendezvous.h"
#include "PoNet_UdpSocket.h"
#include "PoNet_Utils.h"
#include "TestHub.h"
#include "support/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace hubtest {

using Bytes = std::vector<uint8_t>;

// What the sink saw.
struct Delivery {
    unsigned short command;
    // Copied out of the callback's buffer, so it stays valid after the call; empty when the
    // callback got a null pointer.
    Bytes data;
    bool hubReply;  // PoRendezvous_IsHubReply() during the call
};

// Endpoints hold this object's address as their user pointer, so it must outlive them; HubTest
// releases its endpoints in TearDown, before its members are destroyed.
class Sink {
public:
    static int Callback(unsigned short command, void* data, int length, void* user)
    {
        auto* self = static_cast<Sink*>(user);
        const auto* b = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> hold(self->lock_);
        self->seen_.push_back({command, b ? Bytes(b, b + length) : Bytes(), PoRendezvous_IsHubReply() == 1});
        return 0;
    }
    // Returns a copy, so the caller can walk it without the lock while deliveries go on.
    std::vector<Delivery> Seen()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }
    int Count(unsigned short command)
    {
        std::lock_guard<std::mutex> hold(lock_);
        int n = 0;
        for (const Delivery& d : seen_)
            n += d.command == command;
        return n;
    }
    // Waits for the n-th delivery of command and gives it.
    bool WaitFor(unsigned short command, int n, Delivery* out = nullptr, int ms = 5000)
    {
        // Count takes the lock itself and std::mutex is not recursive, so the lock for the search
        // below is taken only after the wait.
        bool ok = Support_WaitFor([&] { return Count(command) >= n; }, ms);
        if (ok && out) {
            std::lock_guard<std::mutex> hold(lock_);
            int k = 0;
            // k counts matching deliveries only: with n = 2 and commands A, B, A, the third entry
            // is copied for A.
            for (const Delivery& d : seen_) {
                if (d.command == command && ++k == n)
                    *out = d;
            }
        }
        return ok;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.clear();
    }

private:
    std::mutex lock_;
    std::vector<Delivery> seen_;
};

// Reads the first four bytes in host byte order. A message shorter than that gives -1, the same as
// a real result of -1.
inline int32_t ResultOf(const Delivery& d)
{
    int32_t r = -1;
    if (d.data.size() >= 4)
        memcpy(&r, d.data.data(), 4);
    return r;
}

// Takes the port in host order; port 0 makes a later bind pick a free one.
inline sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A UDP socket on a free loopback port.
class UdpPeer {
public:
    UdpPeer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        // The socket was bound to port 0, so the port the kernel chose has to be read back before
        // others can send here.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        addr_ = a;
    }
    ~UdpPeer() { close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    const sockaddr_in& Addr() const { return addr_; }
    int Fd() const { return fd_; }
    void SendTo(const sockaddr_in& to, const Bytes& bytes)
    {
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // One datagram within ms (empty when none), with its sender.
    Bytes Receive(int ms, sockaddr_in* from = nullptr)
    {
        pollfd pfd{fd_, POLLIN, 0};
        // A timeout (0) and a poll error (-1) both give an empty result and leave from untouched.
        if (poll(&pfd, 1, ms) != 1)
            return {};
        // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
        Bytes b(65536);
        sockaddr_in src{};
        socklen_t len = sizeof src;
        ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
        // A failed read and a datagram without payload both become empty, so a caller cannot tell
        // them from a timeout.
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (from)
            *from = src;
        return b;
    }
    // Waits for a hub packet with this command, skipping others.
    Bytes ReceiveCommand(int32_t command, int ms, sockaddr_in* from = nullptr)
    {
        uint64_t end = PoClock_NowMs() + static_cast<uint64_t>(ms);
        while (PoClock_NowMs() < end) {
            // Waits only for the time left, so unrelated packets do not restart the full wait.
            // Skipped datagrams overwrite from as well; it names the right sender only when a
            // packet is returned.
            Bytes b = Receive(static_cast<int>(end - PoClock_NowMs()) + 1, from);
            int32_t c = 0;
            if (b.size() >= 4)
                memcpy(&c, b.data(), 4);
            // c stays 0 when fewer than four bytes came, so the empty check keeps a timeout from
            // passing as command 0.
            if (!b.empty() && c == command)
                return b;
        }
        return {};
    }

private:
    int fd_ = -1;
    sockaddr_in addr_{};
};

// The client at addr passes AUTH on the endpoint, once the endpoint holds
// its state (it has pinged the endpoint): true, or false at the deadline. A
// server endpoint counts a client as connected only from then on.
inline bool PassAuth(void* endpoint, const sockaddr_in& addr, int ms = 5000)
{
    PONET_ORIGIN origin;
    origin.link = endpoint;
    origin.transport = PONET_VIA_UDP;
    origin.address = addr.sin_addr.s_addr;
    origin.port = addr.sin_port;
    return Support_WaitFor([&] { return PoNetwork_Authenticate(endpoint, &origin) == 1; }, ms);
}

inline bool SameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Gives 0 for a packet too short to hold a command.
inline int32_t CommandOf(const Bytes& packet)
{
    int32_t c = 0;
    if (packet.size() >= 4)
        memcpy(&c, packet.data(), 4);
    return c;
}

// A UTF-16LE computer name in the settings' 34-byte form.
inline Bytes ComputerName(const char* ascii)
{
    // Each character becomes its byte and a zero. The loop stops after 16 characters, so bytes 32
    // and 33 stay zero and end even the longest name.
    Bytes out(34, 0);
    for (size_t i = 0; ascii[i] && i < 16; ++i)
        out[2 * i] = static_cast<uint8_t>(ascii[i]);
    return out;
}

inline POSERVERINFO_TAG Record(const char* id, const char* pw, const char* name)
{
    POSERVERINFO_TAG r;
    PoServerInfo_Clear(&r);
    PoServerInfo_SetAccount(&r, id, pw);
    Bytes n = ComputerName(name);
    PoServerInfo_SetComputerName(&r, n.data());
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    PoServerInfo_SetMacAddress(&r, mac);
    r.capabilityFlags = PO_SERVER_CAPABILITY_BASE;
    r.osVersion = 10;
    // The address goes in as network order, the port below as a plain host-order number.
    PoServerInfo_SetAddress(&r, htonl(INADDR_LOOPBACK));
    PoServerInfo_SetPort(&r, 2500);
    r.serverVersion = 1.0;
    return r;
}

// Three alive intervals of 150 ms fit into the 500 ms window, and the 20 ms steps let a test see a
// change soon after it is due.
inline PO_HUB_TIMING FastTiming()
{
    PO_HUB_TIMING t;
    t.aliveIntervalMs = 150;
    t.reachableWindowMs = 500;
    t.checkerPassMs = 20;
    t.registerIntervalMs = 150;
    t.registerStepMs = 20;
    return t;
}

// Gives -1 when there is no process checker. The null test and the call share one lock, so a
// release under the same mutex cannot come between them.
inline int CheckerVerdict()
{
    PoThread_MutexLock(g_hPortCheckerReleaseMutex);
    int v = g_hPortChecker ? PoHub_PortCheckerVerdict(g_hPortChecker) : -1;
    PoThread_MutexUnlock(g_hPortCheckerReleaseMutex);
    return v;
}

// Fast timings, hub use on, no session, serving on; and back.
inline void EnterHubScene()
{
    PO_HUB_TIMING t = FastTiming();
    PoHub_SetTiming(&t);
    g_bHubLogin = 1;
    g_bIsStreaming = 0;
    g_bServerStreamingOff = 0;
}

inline void LeaveHubScene()
{
    // A failed ASSERT can leave a test early with a flag changed, so every flag is written back
    // here, not just the one EnterHubScene turns on.
    PoHub_SetTiming(nullptr);
    g_bHubLogin = 0;
    g_bIsStreaming = 0;
    g_bServerStreamingOff = 0;
}

// Test hub, fast timings, hub use on, the checker on the hub.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // When an ASSERT here fails, gtest skips the test body but still runs TearDown, which then
        // meets a partly built scene.
        ASSERT_EQ(hub.Start(), 0);
        EnterHubScene();
        PoHub_PortCheckerReplace("127.0.0.1", hub.Port());
        ASSERT_NE(g_hPortChecker, nullptr);
    }
    void TearDown() override
    {
        for (void* e : endpoints_)
            PoNetwork_Release(e, 0);
        endpoints_.clear();
        // The result is ignored: if registration is still working when the wait runs out, teardown
        // goes on.
        Support_WaitFor([] { return g_bIsTcpRegisterWorking.load() == 0; });
        PoHub_PortCheckerRelease();
        hub.Stop();
        LeaveHubScene();
    }
    // A server-mode endpoint registered at the test hub (no listening port).
    UDPSOCKET* Open(POSERVERINFO_TAG* record, const char* host = "127.0.0.1")
    {
        void* e = PoNetwork_Init(record, host, hub.Port(), 1, 0, Sink::Callback, &sink);
        // A failed open is returned as null and not recorded, so TearDown sees only real handles.
        if (e)
            endpoints_.push_back(e);
        return static_cast<UDPSOCKET*>(e);
    }
    void Release(UDPSOCKET* e)
    {
        for (auto it = endpoints_.begin(); it != endpoints_.end(); ++it) {
            if (*it == e) {
                // Taken off the list before the release, so TearDown does not release it a second
                // time. The loop must end here because erase invalidates the iterator.
                endpoints_.erase(it);
                break;
            }
        }
        PoNetwork_Release(e, 0);
    }
    // The address the endpoint's own socket has on loopback.
    static sockaddr_in EndpointAddr(UDPSOCKET* e)
    {
        return Loopback(static_cast<uint16_t>(UDPSocket_GetLocalPort(e)));
    }
    static sockaddr_in Peer(UDPSOCKET* e)
    {
        // Zeroed first, so the result is defined even if no peer address gets written.
        sockaddr_in p{};
        UDPSocket_GetPeerAddr(e, &p);
        return p;
    }

    testhub::CTestHub hub;
    Sink sink;

private:
    std::vector<void*> endpoints_;
};

}  // namespace hubtest
