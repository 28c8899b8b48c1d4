#pragma once
// A client of our own that does on the wire what a phone client does: ping,
// session, authentication, stream start, video reception, control and input,
// end. It keeps its keys in this process's encryption globals, so one client
// runs per process, apart from the server it talks to.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PoProtocol.h"

// One message as the client received it, decrypted.
struct TestClientMessage {
    uint16_t command = 0;
    std::vector<uint8_t> data;
};

// The wire under the client: the reliable-UDP transport or a TCP connection
// framed as the server's TCP fallback expects.
class CTestClientLink {
public:
    virtual ~CTestClientLink() = default;
    // Queues one message, encrypting commands below 0xFF00 as a transport
    // does (1 to 127 bytes padded to 128, at most the first 128 encrypted).
    virtual bool Send(uint16_t command, const void* data, int length) = 0;
    // Sent once, unacknowledged (UDP); over TCP the same as Send.
    virtual bool SendUrgent(uint16_t command, const void* data, int length) = 0;
    // Stops sending and receiving; nothing is sent any more.
    virtual void Close() = 0;
    // The link has ended (closed by us or the server, or timed out).
    virtual bool Ended() const = 0;
    // Goes silent without closing: nothing more is sent, keep-alives
    // included (a client whose network went away).
    virtual void Freeze() = 0;
    // Waits until what was sent has been acknowledged (UDP) or written (TCP).
    virtual void Flush(int timeoutMs) = 0;
};

class CTestClient {
public:
    CTestClient();
    ~CTestClient();

    // Connects by TCP to the server port: true when the connection stands.
    bool ConnectTcp(uint32_t ip, uint16_t port, int timeoutMs);
    // Over UDP through the project's transport: the hole-punching ping to
    // the server port makes the server take this client as its peer.
    bool ConnectUdp(uint32_t ip, uint16_t port);
    // Ends the link without telling the server (a client that vanishes).
    void Vanish();
    // Stops sending anything while the link stays open.
    void Freeze();
    // Waits up to timeoutMs until the server has what was sent.
    void Flush(int timeoutMs);

    // SESSION, then the SESSION_REPLY: true with its fields.
    bool OpenSession(int timeoutMs, PO_SESSION_REPLY* reply = nullptr);
    // AUTH with sendCode, the session key derived from the id and keyCode
    // (the code the user typed; normally the same; NULL keeps the key in
    // force, as a replay of an earlier AUTH would). The first AUTH_REPLY's
    // result: 1 accepted, 0 refused, -1 no reply (or none that decrypts to a
    // result). A second reply is awaited too: *replies counts them.
    int Authenticate(const char* sendCode, const char* keyCode, int timeoutMs, int* replies = nullptr);
    int Authenticate(const char* code, int timeoutMs) { return Authenticate(code, code, timeoutMs); }
    // Sends the AUTH of Authenticate without waiting for its replies.
    bool SendAuth(const char* sendCode, const char* keyCode);

    // Sends a command as the client would (the payload in clear; the link
    // encrypts it).
    bool Send(uint16_t command, const void* data = nullptr, int length = 0);
    bool SendUrgent(uint16_t command, const void* data = nullptr, int length = 0);
    // STREAMING_START for a channel at a client size, then its reply.
    bool StartStream(int channel, uint32_t width, uint32_t height, PO_STREAMING_START_REPLY* reply,
                     int timeoutMs);
    // STREAMING_START of the movie channel: the subpath (UTF-8, turned into
    // UTF-16 as sent) inside media folder `folder`, from `start` seconds.
    // pathLength, when not -1, is sent in place of the path's byte length.
    bool StartMovie(int folder, const std::string& subpath, float start, uint32_t width, uint32_t height,
                    PO_STREAMING_START_REPLY* reply, int timeoutMs, int clientType = 1, int64_t pathLength = -1);
    // STREAMING_START of a capture channel (3 or 4) with device `device`.
    bool StartDevice(int channel, int device, uint32_t width, uint32_t height, PO_STREAMING_START_REPLY* reply,
                     int timeoutMs);
    // STREAMING_CONTROL of a helper channel: control type and value (seek
    // seconds, rate, bitrate; a TV channel as integer), width and height for
    // a size control.
    bool Control(int channel, int controlType, float value, int width = 0, int height = 0);
    bool ControlChannelNumber(int channel, int32_t number);
    // STREAMING_STOP, STREAMING_PAUSE and STREAMING_RESUME of a channel.
    bool Stop(int channel);
    bool Pause(int channel);
    bool Resume(int channel);
    // DEVICES, then the DEVICES_REPLY payload.
    bool Devices(std::vector<uint8_t>* reply, int timeoutMs);
    // ROOTLIST, then the ROOTLIST_REPLY payload as received.
    bool RootList(std::vector<uint8_t>* reply, int timeoutMs);
    // DIR_LIST of media folder `folder` (with a subpath in UTF-8 when not
    // NULL), asked again each second until the DIR_LIST_REPLY with that tag
    // comes: its head and its whole list, also past 64 KB (what the
    // transport padded it with left out).
    bool DirList(uint16_t tag, int folder, const std::string* subpath, std::vector<uint8_t>* reply, int timeoutMs);
    // FILE_REMOVE of a full path (UTF-8, sent as UTF-16 as given); no reply.
    bool FileRemove(const std::string& path);
    // SUBTITLE: external subtitles on or off.
    bool Subtitle(bool on);
    // STREAMING_END.
    bool End();

    // The next message with that command (others stay queued), or false at
    // the deadline.
    bool WaitFor(uint16_t command, int timeoutMs, TestClientMessage* out);
    // Everything received so far, taken out of the queue.
    std::vector<TestClientMessage> Take();
    // Messages of that command received so far (all, also taken ones).
    size_t Count(uint16_t command);
    bool LinkEnded() const;

    // The link's delivery: decrypts and queues (called on the link's threads).
    void Deliver(uint16_t command, const uint8_t* data, int length);

private:
    std::unique_ptr<CTestClientLink> m_link;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<TestClientMessage> m_inbox;
    std::vector<uint16_t> m_seen;
    uint8_t m_sessionId[32] = {};
    bool m_haveSession = false;
};

// The TCP link: a connected socket, a receive thread and keep-alives every
// 2 s of silence. NULL when the connection fails.
std::unique_ptr<CTestClientLink> TestClient_OpenTcp(CTestClient* client, uint32_t ip, uint16_t port, int timeoutMs);
// LAN discovery: a BROADCAST request to target:targetPort (4951 on a LAN)
// naming a fresh loopback socket as the reply address. 0 with the server
// record of the reply (its first 128 bytes deciphered) and, when wire is
// given, the reply datagram as received; -1 when none came in time.
int TestClient_Discover(uint32_t target, uint16_t targetPort, int timeoutMs, POSERVERINFO_TAG* out,
                        std::vector<uint8_t>* wire = nullptr);
// A BROADCAST request sent from socket fd to target:targetPort that names
// replyAddress (network order) and replyPort (host order) as where the reply
// goes: true when sent.
bool TestClient_SendDiscoveryRequest(int fd, uint32_t target, uint16_t targetPort, uint32_t replyAddress,
                                     uint16_t replyPort);
// The next datagram on fd within timeoutMs, as a BROADCAST_REPLY: 0 with its
// record deciphered (and the datagram, when wire is given); -1 when none came
// or it is not one.
int TestClient_ReadDiscoveryReply(int fd, int timeoutMs, POSERVERINFO_TAG* out, std::vector<uint8_t>* wire = nullptr);

// The UDP link: an endpoint of the project's reliable-UDP transport whose
// peer is the server port. NULL when no endpoint can be made.
std::unique_ptr<CTestClientLink> TestClient_OpenUdp(CTestClient* client, uint32_t ip, uint16_t port);
