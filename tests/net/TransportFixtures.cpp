#include "TransportFixtures.h"

#include "PoClock.h"
#include "PoNetCommand.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>

namespace {

std::atomic<int64_t> g_offset{0};

uint32_t testTick()
{
    return static_cast<uint32_t>(static_cast<int64_t>(getTick()) + g_offset.load());
}

} // namespace

void TestClock_Install()
{
    g_offset.store(0);
    PacketBuffer_SetClock(testTick);
}

void TestClock_Uninstall()
{
    PacketBuffer_SetClock(nullptr);
    g_offset.store(0);
}

void TestClock_Advance(int ms)
{
    g_offset.fetch_add(ms);
}

void TestClock_Set(uint32_t tick)
{
    g_offset.store(static_cast<int64_t>(tick) - static_cast<int64_t>(getTick()));
}

int Recorder::Sink(unsigned short command, void* data, int length, void* user)
{
    auto* self = static_cast<Recorder*>(user);
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(self->m_lock);
        hook = self->m_hook;
    }
    if (hook && data) {
        hook(command, static_cast<const uint8_t*>(data), length);
        return 0;
    }
    Message m{command, data == nullptr, {}, {}};
    if (data && length > 0)
        m.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    m.thread = name;
    {
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_messages.push_back(std::move(m));
    }
    self->m_changed.notify_all();
    return 0;
}

void Recorder::setHook(Hook hook)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_hook = std::move(hook);
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Message>&)>& pred, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_messages); });
}

bool Recorder::waitForCount(unsigned short command, size_t count, int timeoutMs)
{
    return waitFor(
        [&](const std::vector<Message>& all) {
            size_t n = 0;
            for (const Message& m : all)
                n += m.command == command;
            return n >= count;
        },
        timeoutMs);
}

size_t Recorder::count(unsigned short command)
{
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const Message& m : m_messages)
        n += m.command == command;
    return n;
}

size_t Recorder::countNull(unsigned short command)
{
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const Message& m : m_messages)
        n += m.command == command && m.nullData;
    return n;
}

std::vector<Recorder::Message> Recorder::messages()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages;
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

void SendHubPacket(int fd, const sockaddr_in& to, uint32_t command)
{
    uint8_t packet[48] = {};
    for (int i = 0; i < 4; ++i)
        packet[i] = static_cast<uint8_t>(command >> (8 * i));
    sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int TestHolePunch_Handle(void* endpoint, char* packet, int length, int /*viaTcp*/)
{
    auto* ep = static_cast<UDPSOCKET*>(endpoint);
    if (length < 4)
        return 0;
    uint32_t command = static_cast<uint8_t>(packet[0]) | static_cast<uint8_t>(packet[1]) << 8 |
                       static_cast<uint8_t>(packet[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(packet[3])) << 24;
    sockaddr_in peer;
    UDPSocket_GetPeerAddr(ep, &peer);
    if (command == HOLEPUNCHING_PING) {
        SendHubPacket(ep->nSocket, peer, HOLEPUNCHING_PONG);
        if (!UDPSocket_IsPeerHeard(ep))
            SendHubPacket(ep->nSocket, peer, HOLEPUNCHING_PING);
    } else if (command == HOLEPUNCHING_PONG) {
        if (!UDPSocket_IsPeerHeard(ep))
            SendHubPacket(ep->nSocket, peer, HOLEPUNCHING_PING);
        UDPSocket_MarkPeerHeard(ep);
    }
    return 0;
}

bool TransportPair::open(uint32_t seed, bool withTcp)
{
    server = initUDPSocket(Recorder::Sink, &serverLog, nullptr, 0, UDP_FRAGMENT_SIZE);
    client = initUDPSocket(Recorder::Sink, &clientLog, nullptr, 0, UDP_FRAGMENT_SIZE);
    if (!server || !client)
        return false;
    UDPSocket_SetProtocolHandler(server, TestHolePunch_Handle);
    UDPSocket_SetProtocolHandler(client, TestHolePunch_Handle);
    port = setListenEphemeral(server, withTcp ? 1 : 0);
    if (port <= 0)
        return false;
    relay = std::make_unique<LossyRelay>(static_cast<uint16_t>(port), seed);
    if (!relay->ok())
        return false;
    sockaddr_in to = Loopback(relay->clientPort());
    UDPSocket_SetPeerAddr(client, &to);
    return WaitUntil(
        [&] {
            if (isConnected(server) && isConnected(client))
                return true;
            SendHubPacket(client->nSocket, to, HOLEPUNCHING_PING);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return isConnected(server) && isConnected(client);
        },
        5000);
}

void TransportPair::close()
{
    releaseUDPSocket(client);
    releaseUDPSocket(server);
    client = nullptr;
    server = nullptr;
    relay.reset();
}
