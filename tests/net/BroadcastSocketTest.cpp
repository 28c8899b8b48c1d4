// LAN discovery responder: requests on port 4951 reach the sink, replies go
// to the address the request names, enciphered as clients expect. Port 4951
// is fixed, so each case runs in a private network namespace (or, where none
// can be made, on a free port given to the responder).

#include "BroadcastSocket.h"
#include "PacketBuffer.h"
#include "PoClock.h"
#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "PoNetOrigin.h"
#include "PoNet_Utils.h"
#include "PoThread.h"
#include "PoTime.h"
#include "support/NetNamespace.h"
#include "support/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One delivery as the sink saw it. The payload is a copy of its own, so it can be examined after
// the callback has returned.
struct Seen {
    unsigned short command;
    Bytes payload;
    PONET_ORIGIN origin;
};

// Guards g_seen between the sink and the polling test body. Each case clears the list before it
// creates its responder.
std::mutex g_lock;
std::vector<Seen> g_seen;
std::atomic<int> g_waitLimitHits{0};

// The origin is read inside the callback, so the record holds what a real sink could learn at that
// moment. The bytes are stored as delivered, without deciphering.
int sink(unsigned short command, void* data, int length, void*)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const auto* b = static_cast<const uint8_t*>(data);
    g_seen.push_back({command, Bytes(b, b + length), PoNet_CurrentOrigin()});
    return 0;
}

size_t seenCount()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_seen.size();
}

// The address is taken in host order and stored in network order: the default 0x7F000001 becomes
// 127.0.0.1.
sockaddr_in loopback(uint16_t port, uint32_t address = INADDR_LOOPBACK)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

// A UDP socket on a free port of a loopback address.
int boundUdp(uint16_t* port, uint32_t address = INADDR_LOOPBACK)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
    sockaddr_in a = loopback(0, address);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A datagram of the given type and command: header, then the payload.
Bytes datagram(uint16_t type, uint16_t command, const Bytes& payload, int totalLength)
{
    // The total length comes from the caller and the fragment length from the payload, so a test
    // can make them disagree, as with a total of 129 over 128 bytes.
    PACKET_HEADER h{-1, totalLength, 0, static_cast<int32_t>(payload.size()), type, command};
    Bytes out(PACKET_HEADER_SIZE + payload.size());
    PacketHeader_Write(&h, out.data());
    memcpy(out.data() + PACKET_HEADER_SIZE, payload.data(), payload.size());
    return out;
}

// A discovery request as a client sends it: 128 bytes under the master key
// naming where the reply goes.
Bytes request(uint32_t replyIp, uint16_t replyPort)
{
    Bytes payload(128, 0);
    // The reply address is in network order but the port in host order; callers pass htonl(...)
    // and the plain port number.
    PO_NET_CMD_BROADCAST_HEADER head{replyIp, replyPort};
    memcpy(payload.data(), &head, sizeof head);
    PoNet_EncryptPacket(BROADCAST, payload.data(), 128, payload.data());
    return datagram(PACKET_TYPE_BROADCAST, BROADCAST, payload, 128);
}

void sendTo(int fd, uint16_t port, const Bytes& bytes)
{
    sockaddr_in to = loopback(port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Returns an empty vector on timeout or error, which is how a caller proves that nothing arrived.
// The buffer is far larger than the 149-byte reply, so an overlong reply would show its true size
// instead of being cut to fit.
Bytes receive(int fd, int ms)
{
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, ms) != 1)
        return {};
    Bytes b(2048);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// Runs body(port of the responder) in a private network namespace with the
// real port, or on a free port when no namespace can be made. The body
// returns "" when every check held, else what failed.
void runCase(const std::function<std::string(uint16_t)>& body)
{
    auto inNamespace = RunInNetNamespace([&] { return body(PO_BROADCAST_PORT); });
    if (inNamespace) {
        EXPECT_EQ(*inNamespace, "");
        return;
    }
    // Fallback: the kernel picks a free port, the probe is closed so that the responder can bind
    // it, and the port is set before the body starts a responder. The fixed port is put back
    // afterwards for the cases that follow.
    uint16_t port = 0;
    int probe = boundUdp(&port);
    close(probe);
    PoNet_BroadcastSetPort(port);
    EXPECT_EQ(body(port), "");
    PoNet_BroadcastSetPort(PO_BROADCAST_PORT);
}

// Leaves the enclosing lambda with the first failure, so it fits only where a std::string is
// returned. The do/while makes it one statement, and the message is built only when the condition
// fails.
#define CHECK_OR_RETURN(cond, what)       \
    do {                                  \
        if (!(cond))                      \
            return std::string(what);     \
    } while (0)

// Follows one request from the socket to the sink and its reply back out. The expected 149 bytes
// are a 20-byte header and a 129-byte record, of which the first 128 bytes are enciphered and the
// last is sent as it is.
TEST(BroadcastSocket, RequestIsAnsweredWithTheExact149ByteReplyAtTheNamedPort)
{
    runCase([](uint16_t port) -> std::string {
        g_seen.clear();
        BRDSOCKET* brd = initBRDSocket(sink, nullptr);
        CHECK_OR_RETURN(brd, "no responder");
        uint16_t fromPort = 0, replyPort = 0;
        // The source and the reply target are separate sockets, so a reply sent to the wrong one
        // of them can be told apart.
        int from = boundUdp(&fromPort);
        int replyTo = boundUdp(&replyPort);
        sendTo(from, port, request(htonl(INADDR_LOOPBACK), replyPort));
        CHECK_OR_RETURN(Support_WaitFor([] { return seenCount() == 1; }), "request not delivered");
        Seen s;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            s = g_seen[0];
        }
        CHECK_OR_RETURN(s.command == BROADCAST && s.payload.size() == 128, "wrong delivery");
        // Address and port of the origin are in network order, hence htonl and htons on the
        // expected values.
        CHECK_OR_RETURN(s.origin.transport == PONET_VIA_NONE && s.origin.address == htonl(INADDR_LOOPBACK) &&
                            s.origin.port == htons(fromPort),
                        "the sink is not told the request's source");
        // The intake deciphers the request and the controller answers with the record.
        PoNet_DecryptPacket(BROADCAST, s.payload.data(), 128, s.payload.data());
        PO_NET_CMD_BROADCAST_HEADER head;
        memcpy(&head, s.payload.data(), sizeof head);
        CHECK_OR_RETURN(head.replyPort == replyPort, "reply port not in the request");
        // The values run i * 7 + 1 modulo 256, so the byte left in clear, record[128], is 897 mod
        // 256 = 129.
        Bytes record(129);
        for (size_t i = 0; i < record.size(); ++i)
            record[i] = static_cast<uint8_t>(i * 7 + 1);
        CHECK_OR_RETURN(sendBroadcastReply(head.replyAddress, head.replyPort, record.data(), 129) == 0, "send failed");

        Bytes reply = receive(replyTo, 5000);
        // The stray check starts only after the wait for the real reply, so a misdirected copy has
        // had that time and 200 ms more to show up.
        Bytes stray = receive(from, 200);
        // Responder and sockets are released before the checks, because each failing check returns
        // at once.
        releaseBRDSocket(brd);
        close(from);
        close(replyTo);
        CHECK_OR_RETURN(stray.empty(), "reply went to the source port");
        CHECK_OR_RETURN(reply.size() == 149, "reply is " + std::to_string(reply.size()) + " bytes");
        PACKET_HEADER h;
        PacketHeader_Read(reply.data(), static_cast<int>(reply.size()), &h);
        CHECK_OR_RETURN(h.nSequence == -1 && h.nTotalLength == 129 && h.nOffset == 0 && h.nLength == 129, "header lengths");
        CHECK_OR_RETURN(h.wType == 7 && h.wCommand == BROADCAST_REPLY, "header type/command");
        CHECK_OR_RETURN(memcmp(reply.data() + 20, record.data(), 128) != 0, "record sent in clear");
        CHECK_OR_RETURN(reply[148] == record[128], "last byte not in clear");
        // Bytes 20 to 147 are the enciphered part. They are copied out and deciphered in place,
        // then compared with the start of the record.
        Bytes plain(reply.begin() + 20, reply.begin() + 148);
        PoCrypt_Decrypt(plain.data(), 128, plain.data());
        CHECK_OR_RETURN(memcmp(plain.data(), record.data(), 128) == 0, "first 128 bytes not under the master key");
        return "";
    });
}

TEST(BroadcastSocket, OnlyWellFormedBroadcastRequestsReachTheSink)
{
    runCase([](uint16_t port) -> std::string {
        g_seen.clear();
        BRDSOCKET* brd = initBRDSocket(sink, nullptr);
        CHECK_OR_RETURN(brd, "no responder");
        uint16_t fromPort = 0;
        int from = boundUdp(&fromPort);
        // This payload is not enciphered. The sink must receive it unchanged, which shows that the
        // responder passes payloads on without deciphering them.
        Bytes body(128, 0x11);
        Bytes result(4, 0);  // a forged "login failed" would carry result 1
        result[0] = 1;
        struct Case {
            const char* what;
            Bytes bytes;
        } dropped[] = {
            {"data fragment", datagram(PACKET_TYPE_DATA, BROADCAST, body, 128)},
            {"hub acknowledgement", datagram(PACKET_TYPE_BROADCAST, USER_LOGIN_ACK, result, 4)},
            {"other command", datagram(PACKET_TYPE_BROADCAST, SESSION, body, 128)},
            {"19 bytes", Bytes(19, 7)},
            {"length past the datagram", datagram(PACKET_TYPE_BROADCAST, BROADCAST, body, 129)},
            {"negative length", datagram(PACKET_TYPE_BROADCAST, BROADCAST, body, -1)},
        };
        for (const Case& c : dropped)
            sendTo(from, port, c.bytes);
        // A valid request after them: once it arrives every earlier one has been read.
        sendTo(from, port, datagram(PACKET_TYPE_BROADCAST, BROADCAST, body, 128));
        // Waits for at least one delivery, not exactly one, so that wrongly delivered datagrams
        // end the wait too and are reported below. The 50 ms after it let any surplus delivery
        // arrive before the count is taken.
        bool arrived = Support_WaitFor([] { return seenCount() >= 1; });
        PoTime_Delay(50);
        releaseBRDSocket(brd);
        close(from);
        CHECK_OR_RETURN(arrived, "valid request not delivered");
        std::lock_guard<std::mutex> hold(g_lock);
        std::ostringstream out;
        // Collects every wrong delivery instead of stopping at the first. The text stays empty
        // only if exactly one delivery arrived and it was the valid request.
        for (const Seen& s : g_seen) {
            if (s.command != BROADCAST || s.payload != body)
                out << "delivered command " << s.command << " length " << s.payload.size() << "; ";
        }
        if (g_seen.size() != 1)
            out << g_seen.size() << " deliveries";
        return out.str();
    });
}

TEST(BroadcastSocket, PausedWhileStreamingAnswersAfterwardsAndReleasesPromptly)
{
    runCase([](uint16_t port) -> std::string {
        g_seen.clear();
        // A wait that reaches 3000 ms runs the action, which here only counts. The count must
        // still be zero after the release.
        PoThread_SetWaitLimitMs(3000);
        PoThread_SetWaitLimitAction([](const char*) { ++g_waitLimitHits; });
        // Set before the responder exists, so it is paused from its very first pass.
        g_bIsStreaming = 1;
        BRDSOCKET* brd = initBRDSocket(sink, nullptr);
        CHECK_OR_RETURN(brd, "no responder");
        uint16_t fromPort = 0;
        int from = boundUdp(&fromPort);
        sendTo(from, port, request(htonl(INADDR_LOOPBACK), fromPort));
        // This wait is meant to time out: 400 ms without a delivery shows the pause holds. Nothing
        // is sent again afterwards, so the later delivery can only be the same request, kept until
        // the pause ended.
        bool early = Support_WaitFor([] { return seenCount() > 0; }, 400);
        g_bIsStreaming = 0;
        bool later = Support_WaitFor([] { return seenCount() == 1; });

        // Paused again (serving off): release must not wait for the pause.
        g_bServerStreamingOff = 1;
        // Gives the responder time to settle into the second pause before the release is timed.
        PoTime_Delay(150);
        uint64_t start = PoClock_NowMs();
        releaseBRDSocket(brd);
        uint64_t took = PoClock_NowMs() - start;
        // The flag is cleared before the checks, so a failure does not leave later cases paused.
        g_bServerStreamingOff = 0;
        close(from);
        CHECK_OR_RETURN(!early, "answered while a session was authenticated");
        CHECK_OR_RETURN(later, "not answered after the session ended");
        // The bound of 2000 ms lies below the 3000 ms wait limit, so a release that merely ran
        // into the limit fails as well.
        CHECK_OR_RETURN(g_waitLimitHits == 0 && took < 2000, "release took " + std::to_string(took) + " ms");
        return "";
    });
}

// Time for the admission limit. It stands still unless the test adds to it, so the burst is
// counted at a single instant.
uint64_t g_clockMs = 50000;

// What the intake does with a deciphered request: the reply address becomes
// the source, at the port the request names, a few times a second at most.
TEST(BroadcastSocket, AdmittedRequestsNameTheirSourceAndEachSourceIsBounded)
{
    PoNet_BroadcastSetClock([] { return g_clockMs; });
    const uint32_t source = htonl(0x7F000002), third = htonl(0x0A000003), other = htonl(0x7F000004);
    // Builds a deciphered request that names one address while coming from another. The header is
    // copied out after the call because admission rewrites it inside the payload.
    auto admit = [](uint32_t from, uint32_t named, uint16_t port, PO_NET_CMD_BROADCAST_HEADER* out = nullptr) {
        Bytes payload(128, 0x5A);
        PO_NET_CMD_BROADCAST_HEADER head{named, port};
        memcpy(payload.data(), &head, sizeof head);
        int admitted = PoNet_BroadcastAdmit(payload.data(), 128, from);
        if (out)
            memcpy(out, payload.data(), sizeof *out);
        return admitted;
    };
    PO_NET_CMD_BROADCAST_HEADER head;
    ASSERT_EQ(admit(source, third, 5555, &head), 1);
    EXPECT_EQ(head.replyAddress, source) << "the reply would go to the address named";
    EXPECT_EQ(head.replyPort, 5555);
    // Starts at 1 because the request admitted above already used part of this source's burst.
    // With the clock still, 51 attempts in all yield exactly the burst.
    int given = 1;
    for (int i = 0; i < 50; ++i)
        given += admit(source, source, 5555);
    EXPECT_EQ(given, PO_BROADCAST_REPLY_BURST);
    EXPECT_EQ(admit(other, other, 5555), 1) << "each source has its own share";
    g_clockMs += PO_BROADCAST_REPLY_INTERVAL_MS;
    // One interval gives back one reply, so of two attempts together only one succeeds.
    EXPECT_EQ(admit(source, source, 5555) + admit(source, source, 5555), 1);
    EXPECT_EQ(admit(0, third, 5555), 0) << "no known source";
    uint8_t shortRequest[5] = {};
    EXPECT_EQ(PoNet_BroadcastAdmit(shortRequest, 5, other), 0);
    EXPECT_EQ(PoNet_BroadcastAdmit(nullptr, 128, other), 0);
    PoNet_BroadcastSetClock(nullptr);
}

TEST(BroadcastSocket, ReplyRefusesLengthsOutsideTheDatagram)
{
    uint8_t data[8] = {};
    EXPECT_EQ(sendBroadcastReply(htonl(INADDR_LOOPBACK), 9, data, -1), -1);
    // The array holds 8 bytes, so the length has to be refused before any data is read.
    EXPECT_EQ(sendBroadcastReply(htonl(INADDR_LOOPBACK), 9, data, PO_BROADCAST_PAYLOAD_MAX + 1), -1);
    EXPECT_EQ(sendBroadcastReply(htonl(INADDR_LOOPBACK), 9, nullptr, 8), -1);
    EXPECT_EQ(initBRDSocket(nullptr, nullptr), nullptr);
}

}  // namespace
