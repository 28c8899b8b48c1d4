#include "TransportFixtures.h"

#include "PoClock.h"
#include "PoNetCommand.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Milliseconds added to the real tick, or the tick itself while the clock is frozen.
std::atomic<int64_t> g_offset{0};
std::atomic<bool> g_frozen{false};

uint32_t testTick()
{
    int64_t base = g_frozen.load() ? 0 : static_cast<int64_t>(getTick());
    // Summed in 64 bits and then cut to 32, so the test clock wraps as a tick does: 4294967000
    // plus 1000 gives 704.
    return static_cast<uint32_t>(base + g_offset.load());
}

} // namespace

void TestClock_Install()
{
    g_frozen.store(false);
    g_offset.store(0);
    // Hooked in last, so the first tick read is free of an earlier test's offset.
    PacketBuffer_SetClock(testTick);
}

void TestClock_Uninstall()
{
    // The real clock returns first, so the resets below are not seen as jumps.
    PacketBuffer_SetClock(nullptr);
    g_offset.store(0);
    g_frozen.store(false);
}

// Time then stands at tick and moves by Advance or Set alone, until Install or Uninstall lets it
// run again.
void TestClock_Freeze(uint32_t tick)
{
    g_frozen.store(true);
    g_offset.store(tick);
}

void TestClock_Advance(int ms)
{
    g_offset.fetch_add(ms);
}

// A running clock goes on from the new value. With the real tick at 5000, Set(12000) stores 7000,
// and 250 ms later the clock reads 12250.
void TestClock_Set(uint32_t tick)
{
    if (g_frozen.load()) {
        g_offset.store(tick);
        return;
    }
    // Signed, because the target may lie behind the real tick: 400 at a real 9000 gives -8600.
    g_offset.store(static_cast<int64_t>(tick) - static_cast<int64_t>(getTick()));
}

int Recorder::Sink(unsigned short command, void* data, int length, void* user)
{
    auto* self = static_cast<Recorder*>(user);
    // Copied under the lock but called outside it, so a hook may use the recorder, even setHook,
    // without blocking on m_lock.
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(self->m_lock);
        hook = self->m_hook;
    }
    // A hooked message is not recorded. Reports with null data skip the hook and reach the log
    // even while one is set.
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

// A delivery under way works on its own copy, so the old hook may still be finishing when this
// returns.
void Recorder::setHook(Hook hook)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_hook = std::move(hook);
}

// The predicate runs with m_lock held, so it must look at the list it is given; calling count or
// messages from it would deadlock.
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

// Measures real time, whatever the test clock says. The condition gets one last try after the
// deadline, so a late success still counts.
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

// The host number is merged into the loopback network, so 2 gives 0x7F000002 and a test can have
// several distinct senders.
sockaddr_in LoopbackAt(int host, uint16_t port)
{
    sockaddr_in sa = Loopback(port);
    sa.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(host));
    return sa;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void SendHubPacket(int fd, const sockaddr_in& to, uint32_t command)
{
    uint8_t packet[48] = {};
    // Lowest byte first: 0x01020304 is sent as 04 03 02 01. The remaining 44 bytes stay zero.
    for (int i = 0; i < 4; ++i)
        packet[i] = static_cast<uint8_t>(command >> (8 * i));
    sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int TestHolePunch_Handle(void* endpoint, char* packet, int length, int /*viaTcp*/)
{
    auto* ep = static_cast<UDPSOCKET*>(endpoint);
    if (length < 4)
        return 0;
    // The bytes go through uint8_t because a signed char of 0x80 or more would set the upper bits.
    // The last one is widened before its shift, which would overflow an int.
    uint32_t command = static_cast<uint8_t>(packet[0]) | static_cast<uint8_t>(packet[1]) << 8 |
                       static_cast<uint8_t>(packet[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(packet[3])) << 24;
    sockaddr_in peer;
    UDPSocket_GetPeerAddr(ep, &peer);
    if (command == HOLEPUNCHING_PING) {
        SendHubPacket(ep->nSocket, peer, HOLEPUNCHING_PONG);
        if (!UDPSocket_IsPeerHeard(ep))
            SendHubPacket(ep->nSocket, peer, HOLEPUNCHING_PING);
    } else if (command == HOLEPUNCHING_PONG) {
        // Asked before the peer is marked, or this PING would never go out. It gives the other
        // side another chance to get its own PONG, since only a PONG marks a peer as heard.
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
    // Set before either side has a port or a peer, so no punching packet arrives without a
    // handler.
    UDPSocket_SetProtocolHandler(server, TestHolePunch_Handle);
    UDPSocket_SetProtocolHandler(client, TestHolePunch_Handle);
    port = setListenEphemeral(server, withTcp ? 1 : 0);
    if (port <= 0)
        return false;
    // Needs the server's port, hence after listening. The client is pointed at the relay, not at
    // the server.
    relay = std::make_unique<LossyRelay>(static_cast<uint16_t>(port), seed);
    if (!relay->ok())
        return false;
    sockaddr_in to = Loopback(relay->clientPort());
    UDPSocket_SetPeerAddr(client, &to);
    return WaitUntil(
        [&] {
            if (isConnected(server) && isConnected(client))
                return true;
            // Repeated about every 20 ms, because a packet may get lost on the way.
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
    // The relay goes last, as the endpoints may send until they are released.
    relay.reset();
}

// Writes the header fields as given, even where they disagree with the payload, so tests can build
// malformed datagrams. An empty payload with a length of 100 is filled with 100 zero bytes.
std::vector<uint8_t> Datagram(int32_t sequence, int32_t total, int32_t offset, int32_t length, uint16_t type,
                              uint16_t command, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out(PACKET_HEADER_SIZE);
    PACKET_HEADER header{sequence, total, offset, length, type, command};
    PacketHeader_Write(&header, out.data());
    if (!payload.empty())
        out.insert(out.end(), payload.begin(), payload.end());
    else if (length > 0)
        out.resize(out.size() + static_cast<size_t>(length), 0);
    return out;
}

// The payload is the next expected number, the highest one, the count of missing ones and then
// those, 4 bytes each with the lowest first. Two missing numbers make 20 bytes.
std::vector<uint8_t> ReportDatagram(int32_t nextExpected, int32_t highest, const std::vector<int32_t>& missing,
                                    uint16_t command)
{
    std::vector<uint8_t> payload;
    auto put = [&](int32_t v) {
        for (int i = 0; i < 4; ++i)
            payload.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    };
    put(nextExpected);
    put(highest);
    put(static_cast<int32_t>(missing.size()));
    for (int32_t m : missing)
        put(m);
    return Datagram(-1, 4, 0, static_cast<int32_t>(payload.size()), PACKET_TYPE_ACK, command, payload);
}

OfflineEndpoint::OfflineEndpoint()
{
    ep = initUDPSocketEx(Recorder::Sink, &log, nullptr, 0, UDP_FRAGMENT_SIZE, UDP_SOCKET_NO_THREADS);
    if (ep)
        UDPSocket_SetPeerAddr(ep, &peer);
    // Comes from malloc to match the free in the destructor; process passes the address of buffer
    // and size, so the step is able to replace both.
    buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
}

OfflineEndpoint::~OfflineEndpoint()
{
    releaseUDPSocket(ep);
    free(buffer);
}

void OfflineEndpoint::feed(const std::vector<uint8_t>& datagram, const sockaddr_in& from)
{
    // A private copy of exactly the bytes, so a sanitizer sees any overread.
    std::vector<uint8_t> copy(datagram);
    UDPSocket_HandleDatagram(ep, ep->nSocket, copy.data(), static_cast<int>(copy.size()), &from);
}

int OfflineEndpoint::process()
{
    return UDPSocket_ProcessStep(ep, &buffer, &size);
}

namespace {
// Guards the list, which the endpoints' threads fill while a test reads it.
std::mutex g_hubLock;
std::vector<std::vector<uint8_t>> g_hubPackets;
} // namespace

int CountingHub_Handle(void* /*endpoint*/, char* packet, int length, int /*viaTcp*/)
{
    std::lock_guard<std::mutex> lock(g_hubLock);
    g_hubPackets.emplace_back(packet, packet + length);
    return 0;
}

std::vector<std::vector<uint8_t>> CountingHub_Packets()
{
    std::lock_guard<std::mutex> lock(g_hubLock);
    return g_hubPackets;
}

// The list is global and outlives a test, so a test that counts packets has to start from here.
void CountingHub_Reset()
{
    std::lock_guard<std::mutex> lock(g_hubLock);
    g_hubPackets.clear();
}

bool TcpClient::connect(int port, int receiveBuffer, int fromHost)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in from = LoopbackAt(fromHost, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return false;
    sockaddr_in to = Loopback(static_cast<uint16_t>(port));
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

TcpClient::~TcpClient()
{
    if (fd >= 0)
        close(fd);
}

void TcpClient::sendBytes(const std::vector<uint8_t>& bytes)
{
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::vector<uint8_t> TcpClient::frame(uint16_t command, const std::vector<uint8_t>& payload, uint16_t type)
{
    std::vector<uint8_t> out(PACKET_HEADER_SIZE);
    PACKET_HEADER header{0, static_cast<int32_t>(payload.size()), 0, 0, type, command};
    PacketHeader_Write(&header, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bool TcpClient::readExactly(uint8_t* out, size_t n, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool TcpClient::read(Message* m, int timeoutMs)
{
    uint8_t head[PACKET_HEADER_SIZE];
    if (!readExactly(head, sizeof head, timeoutMs))
        return false;
    PacketHeader_Read(head, sizeof head, &m->header);
    m->payload.assign(static_cast<size_t>(std::max(m->header.nTotalLength, 0)), 0);
    return m->payload.empty() || readExactly(m->payload.data(), m->payload.size(), timeoutMs);
}

bool TcpClient::readData(Message* m, int timeoutMs)
{
    while (read(m, timeoutMs))
        if (m->header.wType != PACKET_TYPE_KEEPALIVE)
            return true;
    return false;
}

bool TcpClient::closedByServer(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t bytes[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        ssize_t r = recv(fd, bytes, sizeof bytes, 0);
        if (r <= 0)
            return true;
    }
    return false;
}
