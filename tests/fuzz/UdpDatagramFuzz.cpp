// The endpoint's receive path: datagrams from the peer, the hub and strangers
// (cut from the input), each followed by the process step, with reliable
// messages queued now and then so the peer's reports have something to act on.
// Half the inputs run it with an AUTH limit, where every sender before AUTH
// has a state of its own: the sink answers SESSION and lets AUTH pass.
#include "PoNet_UdpSocket.h"
#include "PoNetCommand.h"
#include "PoNet_Utils.h"
#include "fuzz/FuzzInput.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t g_tick = 0;
volatile uint8_t g_sink;
UDPSOCKET* g_endpoint = nullptr;

uint32_t fuzzClock()
{
    return g_tick;
}

// Reads every byte it is given, and the 128 a decrypting sink may touch.
void touch(const void* data, int length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    for (int i = 0; i < length; ++i)
        g_sink = g_sink ^ p[i];
}

int sink(unsigned short command, void* data, int length, void*)
{
    FUZZ_CHECK(length >= 0 && length <= PACKET_SLOT_COUNT * PACKET_FRAGMENT_SIZE);
    FUZZ_CHECK(data != nullptr || length == 0);
    if (data)
        touch(data, length < 128 ? 128 : length);
    PONET_ORIGIN origin = PoNet_CurrentOrigin();
    if (data && g_endpoint && g_endpoint->bGated.load() && command == SESSION) {
        uint8_t reply[36] = {};
        sendToQueue(g_endpoint, SESSION_REPLY, reply, sizeof reply, 0);
    } else if (data && g_endpoint && g_endpoint->bGated.load() && command == AUTH) {
        UDPSocket_Authenticate(g_endpoint, &origin);
    }
    return 0;
}

int hub(void*, char* packet, int length, int viaTcp)
{
    FUZZ_CHECK(length > 0 && length <= UDP_RECEIVE_BUFFER && viaTcp == 0);
    touch(packet, length);
    return 0;
}

sockaddr_in address(uint32_t ip, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip);
    sa.sin_port = htons(port);
    return sa;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PacketBuffer_SetClock(fuzzClock);
    g_tick = 1000;
    FuzzInput in(data, size);
    UDPSOCKET* ep = initUDPSocketEx(sink, nullptr, nullptr, 0, UDP_FRAGMENT_SIZE, UDP_SOCKET_NO_THREADS);
    if (!ep)
        abort();
    UDPSocket_SetProtocolHandler(ep, hub);
    const sockaddr_in senders[3] = {address(0x7F000001, 40001), address(0x7F000002, 5000),
                                    address(0x7F000009, 40009)};
    UDPSocket_SetPeerAddr(ep, &senders[0]);
    UDPSocket_SetHubAddr(ep, &senders[1]);
    uint8_t mode = in.byte();
    g_bIsStreaming.store(mode & 1);
    bool gated = (mode & 2) != 0;
    if (gated)
        UDPSocket_SetAuthTimeout(ep, UDP_AUTH_TIMEOUT_MS);
    g_endpoint = ep;
    int bufferSize = 512;
    auto* buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(bufferSize)));
    std::vector<uint8_t> outgoing(8 * UDP_FRAGMENT_SIZE, 0x5A);
    while (!in.empty()) {
        uint8_t op = in.byte();
        if ((op & 7) == 7) {
            // Queue a message when the ring has room: nothing here would ever free it.
            int length = in.u16() % static_cast<int>(outgoing.size());
            PACKETBUFFER* ring = ep->pSendBuffer;
            // Before AUTH a message for nobody in particular is dropped.
            if (ring->nSlotCount - (ring->nNext - ring->nBase) > length / UDP_FRAGMENT_SIZE + 2) {
                int queued = sendToQueue(ep, static_cast<unsigned short>(0xFF00 | op), outgoing.data(), length, 0);
                FUZZ_CHECK(queued == 1 || (gated && ep->nAuthenticated.load() == 0 && queued == 0));
            }
            continue;
        }
        size_t length;
        const uint8_t* bytes = in.take(in.u16() % 1100, &length);
        // A private copy of exactly the received bytes, so ASan sees any overread.
        std::vector<uint8_t> datagram(bytes, bytes + length);
        UDPSocket_HandleDatagram(ep, ep->nSocket, datagram.data(), static_cast<int>(datagram.size()),
                                 &senders[op % 3]);
        g_tick += op >> 2;
        if (UDPSocket_ProcessStep(ep, &buffer, &bufferSize))
            break;
        PACKETBUFFER* r = ep->pReceiveBuffer;
        FUZZ_CHECK(r->nBase <= r->nMark && r->nMark <= r->nNext);
        FUZZ_CHECK(static_cast<int64_t>(r->nNext) <= static_cast<int64_t>(r->nBase) + r->nSlotCount);
        PACKETBUFFER* s = ep->pSendBuffer;
        FUZZ_CHECK(s->nBase <= s->nNext && s->nNext - s->nBase <= s->nSlotCount);
        FUZZ_CHECK(UDPSocket_CountPreAuth(ep) <= UDP_PREAUTH_CLIENTS);
        FUZZ_CHECK(gated || UDPSocket_CountPreAuth(ep) == 0);
        // Drain the command ring as the send thread would.
        uint8_t wire[2048];
        while (PACKETINFO* slot = getCommandPacket(ep->pCommandBuffer))
            FUZZ_CHECK(PacketInfo_Serialize(slot, wire, sizeof wire) >= PACKET_HEADER_SIZE);
    }
    free(buffer);
    g_endpoint = nullptr;
    releaseUDPSocket(ep);
    g_bIsStreaming.store(0);
    return 0;
}
