#include "PoSessionIntake.h"

#include "BroadcastSocket.h"
#include "PoAgentApp.h"
#include "PoAuthGuard.h"
#include "PoCrypt.h"
#include "PoMessageQueue.h"
#include "PoNetCommand.h"
#include "PoNet_Utils.h"
#include "PoUtils.h"
#include "aes256.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Everything the intake did to the outside world.
struct Effects {
    struct Sent {
        unsigned short command;
        Bytes data;
    };
    std::vector<Sent> sent;
    std::vector<std::string> calls;
    std::vector<_PO_STREAM> controls;

    bool empty() const { return sent.empty() && calls.empty() && controls.empty(); }
};

// What reached the message queue; filled on the queue's thread.
struct Posted {
    uint32_t id;
    uintptr_t param;
    uintptr_t value;  // the data pointer's value
    Bytes payload;    // copied for commands that post their payload
};

Effects g_effects;
std::vector<Posted> g_posted;
std::mutex g_postedLock;
int g_controller;  // its address stands for the stream controller
int g_endpointA, g_endpointB;
void* g_endpoint = &g_endpointA;
bool g_haveController = true;
bool g_hubPath = false;  // the message comes through the hub client
// What the endpoint answers when a client passes AUTH, and whom it was asked about.
int g_claimResult = 1;
PONET_ORIGIN g_claimed;
uint64_t g_clockMs = 1000000;

// Bytes that the intake posts with a command (payload copies), 0 for packed values.
size_t postedBytes(uintptr_t command)
{
    switch (command) {
    case STREAMING_START:
        return sizeof(PO_STREAMING_START_REQUEST);
    case KEY_CHAR:
    case KEY_UP:
    case KEY_DOWN:
    case STREAMING_STOP:
    case SCREEN_COORDINATE:
    case SCREEN_COORDINATE_POINTER:
    case SCREEN_MODE_CHANGE:
    case SCREEN_SIZE_CHANGE:
    case SUBTITLE:
    case CAPTURE_CURSOR:
    case BROADCAST:
        return static_cast<size_t>(PoProtocol_MinPayloadLength(static_cast<uint16_t>(command)));
    default:
        return 0;
    }
}

int recordingHandler(uint32_t id, void* param, void* data)
{
    Posted p{id, reinterpret_cast<uintptr_t>(param), reinterpret_cast<uintptr_t>(data), {}};
    size_t n = id == MQ_NETWORK_COMMAND ? postedBytes(p.param) : 0;
    if (n > 0 && data != nullptr)
        p.payload.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
    std::lock_guard<std::mutex> lock(g_postedLock);
    g_posted.push_back(std::move(p));
    return 0;
}

PO_INTAKE_TARGET fakeTarget()
{
    PO_INTAKE_TARGET t{};
    t.controller = []() -> void* { return g_haveController ? &g_controller : nullptr; };
    t.endpoint = [](void*) { return g_endpoint; };
    t.sendData = [](void* ep, unsigned short command, void* data, int length, int) {
        EXPECT_EQ(ep, g_endpoint);
        auto* b = static_cast<uint8_t*>(data);
        g_effects.sent.push_back({command, Bytes(b, b + length)});
        return 1;
    };
    t.disableEndpoint = [](void* ep) { g_effects.calls.push_back(ep == g_endpoint ? "disable" : "disable-other"); };
    t.releaseTcpIfUdpConnected = [](void*) { g_effects.calls.push_back("releaseTcp"); };
    t.controlStream = [](void*, _PO_STREAM* r) {
        g_effects.controls.push_back(*r);
        return true;
    };
    t.enableStream = [](void*, int ch, bool on) {
        g_effects.calls.push_back("enable " + std::to_string(ch) + (on ? " on" : " off"));
    };
    t.pauseStream = [](void*, int ch) { g_effects.calls.push_back("pause " + std::to_string(ch)); };
    t.resumeStream = [](void*, int ch) { g_effects.calls.push_back("resume " + std::to_string(ch)); };
    t.setLogoutConfirmed = [](void*) { g_effects.calls.push_back("logoutConfirmed"); };
    t.sendAudioConfig = [](void*) { g_effects.calls.push_back("audioConfig"); };
    t.wakeDisplay = [] { g_effects.calls.push_back("wake"); };
    t.resetInput = [] { g_effects.calls.push_back("resetInput"); };
    t.isHubReply = [] { return g_hubPath ? 1 : 0; };
    t.authenticate = [](void* ep, const PONET_ORIGIN* origin) {
        EXPECT_EQ(ep, g_endpoint);
        g_claimed = *origin;
        return g_claimResult;
    };
    return t;
}

constexpr const char* kCode = "secret12";

// The client's view: what a phone sends and what it derives.
struct Client {
    uint8_t sessionKey[32] = {};

    // A message as the client's transport sends it: at most the first 128
    // bytes encrypted with the command's key (1 to 127 bytes padded to 128).
    Bytes encrypt(unsigned short command, Bytes plain) const
    {
        if (command >= PO_NET_COMMAND_PLAIN_FIRST || plain.empty())
            return plain;
        if (plain.size() < 128)
            plain.resize(128, 0);
        if (command < PO_NET_COMMAND_MASTER_KEY_FIRST)
            aes256_encrypt(sessionKey, plain.data(), 128);
        else
            PoCrypt_Encrypt(plain.data(), 128, plain.data());
        return plain;
    }

    // Derives the session key from SESSION_REPLY as the client does.
    void takeSession(const Bytes& reply, const char* code)
    {
        ASSERT_EQ(reply.size(), sizeof(PO_SESSION_REPLY));
        uint8_t block[32] = {};
        strncpy(reinterpret_cast<char*>(block), code, 16);
        for (int i = 0; i < 32; ++i)
            sessionKey[i] = reply[4 + i] ^ block[i];
    }
};

Bytes textPayload(const char* text)
{
    Bytes b(text, text + strlen(text));
    b.push_back(0);
    return b;
}

class SessionIntake : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_effects = {};
        g_posted.clear();
        g_haveController = true;
        g_hubPath = false;
        g_claimResult = 1;
        g_claimed = PONET_ORIGIN{};
        g_endpoint = &g_endpointA;
        PoAuthGuard_Reset();
        PoAuthGuard_SetClock([] { return g_clockMs; });
        g_bServerStreamingOff = 0;
        PoIntake_ResetSession();
        PoIntake_SetTarget(fakeTarget());
        PoAgent_SetSecurityCode(kCode);
        PoServerInfo_Clear(&theApp.m_serverInfo);
        theApp.m_serverInfo.capabilityFlags = 0x42;
        theApp.m_serverInfo.osVersion = 10;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
        PoServerInfo_SetMacAddress(&theApp.m_serverInfo, mac);
        g_fServerVersion = 1.0f;
        PoMessageQueue_Init(recordingHandler);
    }

    void TearDown() override
    {
        PoMessageQueue_Release();
        for (const auto& p : g_posted)
            if (p.param == DIR_LIST || p.param == FILE_REMOVE)
                PoUtils_Free(reinterpret_cast<void*>(p.value));
        PoIntake_SetTarget(PO_INTAKE_TARGET{});
        PoIntake_ResetSession();
        PoAuthGuard_SetClock(nullptr);
        PoAuthGuard_Reset();
    }

    // Delivers what was posted so far into g_posted.
    void drain()
    {
        PoMessageQueue_Release();
        PoMessageQueue_Init(recordingHandler);
    }

    void deliver(unsigned short command, Bytes wire)
    {
        NetworkCallback(command, wire.empty() ? nullptr : wire.data(), static_cast<int>(wire.size()), &g_controller);
    }

    void deliver(unsigned short command, const Bytes& plain, const Client& client)
    {
        deliver(command, client.encrypt(command, plain));
    }

    // SESSION from the client; the client takes the id from the reply.
    void openSession(Client& client)
    {
        size_t before = g_effects.sent.size();
        deliver(SESSION, {});
        ASSERT_EQ(g_effects.sent.size(), before + 1);
        ASSERT_EQ(g_effects.sent.back().command, SESSION_REPLY);
        client.takeSession(g_effects.sent.back().data, kCode);
    }

    void authenticate(Client& client)
    {
        openSession(client);
        deliver(AUTH, textPayload(kCode), client);
        ASSERT_EQ(g_bIsStreaming.load(), 1);
        g_effects = {};
    }
};

int32_t replyResult(const Effects::Sent& s)
{
    int32_t r;
    memcpy(&r, s.data.data(), 4);
    return r;
}

} // namespace

TEST_F(SessionIntake, SessionReplyCarriesTheVersionAndAFreshId)
{
    g_fServerVersion = 1.5f;
    uint8_t before[32];
    PoCrypt_GetSessionKey(before);
    deliver(SESSION, {});
    deliver(SESSION, {});
    ASSERT_EQ(g_effects.sent.size(), 2u);
    const Bytes& first = g_effects.sent[0].data;
    const Bytes& second = g_effects.sent[1].data;
    ASSERT_EQ(first.size(), 36u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
    EXPECT_NE(Bytes(first.begin() + 4, first.end()), Bytes(second.begin() + 4, second.end()));
    uint8_t id[32];
    PoIntake_GetSessionId(id);
    EXPECT_EQ(Bytes(id, id + 32), Bytes(second.begin() + 4, second.end()));
    // Before AUTH the key belongs to the client that asked; the key in force
    // changes only when it passes AUTH: the latest id XOR the code block.
    uint8_t key[32];
    PoCrypt_GetSessionKey(key);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(before, before + 32));
    Client client;
    client.takeSession(second, kCode);
    deliver(AUTH, textPayload(kCode), client);
    ASSERT_EQ(g_bIsStreaming.load(), 1);
    PoCrypt_GetSessionKey(key);
    EXPECT_EQ(key[0], id[0] ^ 's');
    EXPECT_EQ(key[8], id[8]);
    EXPECT_EQ(key[31], id[31]);
}

TEST_F(SessionIntake, RightCodeIsAcceptedAndAnsweredTwice)
{
    Client client;
    openSession(client);
    g_effects = {};
    deliver(AUTH, textPayload(kCode), client);
    EXPECT_EQ(g_bIsStreaming.load(), 1);
    ASSERT_EQ(g_effects.sent.size(), 2u);
    Bytes golden = {0x01, 0, 0, 0, 0x42, 0, 0, 0, 0x0A, 0, 0, 0, 2, 0, 0, 0, 0, 9};
    for (const auto& s : g_effects.sent) {
        EXPECT_EQ(s.command, AUTH_REPLY);
        EXPECT_EQ(s.data, golden);
    }
    EXPECT_EQ(g_effects.calls, (std::vector<std::string>{"wake", "resetInput", "releaseTcp"}));
}

TEST_F(SessionIntake, WrongCodeIsRefusedTwiceAndChangesNothing)
{
    Client client;
    openSession(client);
    g_effects = {};
    deliver(AUTH, textPayload("secret13"), client);
    EXPECT_EQ(g_bIsStreaming.load(), 0);
    ASSERT_EQ(g_effects.sent.size(), 2u);
    EXPECT_EQ(replyResult(g_effects.sent[0]), 0);
    EXPECT_EQ(replyResult(g_effects.sent[1]), 0);
    EXPECT_TRUE(g_effects.calls.empty());
    drain();
    EXPECT_TRUE(g_posted.empty());

    // The client may try again on the same session.
    g_effects = {};
    deliver(AUTH, textPayload(kCode), client);
    EXPECT_EQ(g_bIsStreaming.load(), 1);
    EXPECT_EQ(replyResult(g_effects.sent[0]), 1);
}

TEST_F(SessionIntake, SixteenCharacterCodeIsAcceptedWhole)
{
    const char* sixteen = "0123456789abcdef";
    PoAgent_SetSecurityCode(sixteen);
    Client client;
    deliver(SESSION, {});
    client.takeSession(g_effects.sent.back().data, sixteen);
    deliver(AUTH, Bytes(sixteen, sixteen + 16), client);
    EXPECT_EQ(g_bIsStreaming.load(), 1);
}

TEST_F(SessionIntake, AuthWithoutSessionIsRefused)
{
    // The key in force belongs to no session on this endpoint.
    Client client;
    PoCrypt_GetSessionKey(client.sessionKey);
    deliver(AUTH, textPayload(kCode), client);
    EXPECT_EQ(g_bIsStreaming.load(), 0);
    ASSERT_EQ(g_effects.sent.size(), 2u);
    EXPECT_EQ(replyResult(g_effects.sent[0]), 0);
}

TEST_F(SessionIntake, CapturedAuthReplayedOnALaterEndpointFails)
{
    Client client;
    openSession(client);
    Bytes captured = client.encrypt(AUTH, textPayload(kCode));
    deliver(AUTH, captured);
    ASSERT_EQ(g_bIsStreaming.load(), 1);

    // The session ends; the next endpoint opens.
    PoIntake_ResetSession();
    g_endpoint = &g_endpointB;
    g_effects = {};

    deliver(AUTH, captured);  // the same bytes, with the old key still in force
    EXPECT_EQ(g_bIsStreaming.load(), 0);
    EXPECT_EQ(replyResult(g_effects.sent[0]), 0);

    Client attacker;
    openSession(attacker);     // a new SESSION makes a new key
    deliver(AUTH, captured);
    EXPECT_EQ(g_bIsStreaming.load(), 0);
    EXPECT_EQ(replyResult(g_effects.sent.back()), 0);
}

TEST_F(SessionIntake, SessionOnAnotherEndpointDoesNotCount)
{
    Client client;
    openSession(client);
    g_endpoint = &g_endpointB;  // replaced without a reset
    deliver(AUTH, textPayload(kCode), client);
    EXPECT_EQ(g_bIsStreaming.load(), 0);
}

TEST_F(SessionIntake, OnlyTheLatestSessionKeyDecryptsAuth)
{
    Client first, second;
    openSession(first);
    openSession(second);
    deliver(AUTH, textPayload(kCode), first);
    EXPECT_EQ(g_bIsStreaming.load(), 0);
    deliver(AUTH, textPayload(kCode), second);
    EXPECT_EQ(g_bIsStreaming.load(), 1);
}

TEST_F(SessionIntake, ServingOffOrNoControllerDropsEverything)
{
    g_bServerStreamingOff = 1;
    deliver(SESSION, {});
    g_bServerStreamingOff = 0;
    g_haveController = false;
    deliver(SESSION, {});
    deliver(STREAMING_END, {});
    drain();
    EXPECT_TRUE(g_effects.empty());
    EXPECT_TRUE(g_posted.empty());
}

// Every command code before AUTH: only session set-up, the session ends,
// BROADCAST and the hub acknowledgements have any effect.
TEST_F(SessionIntake, BeforeAuthOnlyTheAllowedCommandsAct)
{
    Bytes payload(2200, 0);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + 1);
    g_bShowInLan = 1;
    PoNet_BroadcastSetClock([] { return g_clockMs; });
    PONET_ORIGIN sender;
    sender.transport = PONET_VIA_UDP;
    sender.address = htonl(0x0A000009);
    PoNetOriginScope scope(sender);
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        auto command = static_cast<unsigned short>(code);
        if (command == SESSION || command == AUTH)
            continue;  // shown by the tests above
        g_effects = {};
        Bytes wire = payload;
        deliver(command, wire);
        deliver(command, {});
        if (PoIntake_ActsBeforeAuth(command))
            continue;
        ASSERT_TRUE(g_effects.empty()) << PoNet_GetProtocolStr(command) << " 0x" << std::hex << code;
        ASSERT_EQ(g_bIsStreaming.load(), 0);
    }
    drain();
    std::map<uintptr_t, int> postedByCommand;
    for (const auto& p : g_posted)
        postedByCommand[p.param]++;
    for (const auto& [command, count] : postedByCommand)
        EXPECT_TRUE(PoIntake_ActsBeforeAuth(static_cast<unsigned short>(command)))
            << PoNet_GetProtocolStr(static_cast<int>(command)) << " was posted before AUTH";
    // What the allowed ones did.
    EXPECT_EQ(postedByCommand[STREAMING_END], 2);
    EXPECT_EQ(postedByCommand[SESSIONLOGOUT], 2);
    EXPECT_EQ(postedByCommand[BROADCAST], 1);        // the empty one is too short
    EXPECT_EQ(postedByCommand[USER_LOGIN_ACK], 0);  // not from the hub client
    EXPECT_EQ(postedByCommand[SESSIONLOGOUT_CONFIRM], 0);
    g_bShowInLan = 0;
    PoNet_BroadcastSetClock(nullptr);
}

TEST_F(SessionIntake, SessionEndsDisableTheEndpointAndPost)
{
    for (unsigned short command : {STREAMING_END, STREAMING_TIMEOUT, STREAMING_ERROR, SESSIONLOGOUT}) {
        g_effects = {};
        g_posted.clear();
        deliver(command, {});
        EXPECT_EQ(g_effects.calls, std::vector<std::string>{"disable"});
        drain();
        ASSERT_EQ(g_posted.size(), 1u);
        EXPECT_EQ(g_posted[0].id, MQ_NETWORK_COMMAND);
        EXPECT_EQ(g_posted[0].param, command);
        EXPECT_EQ(g_posted[0].value, 0u);
    }
}

TEST_F(SessionIntake, PointerCommandsArePacked)
{
    Client client;
    authenticate(client);
    auto floats = [](float a, float b) {
        Bytes out(8);
        memcpy(out.data(), &a, 4);
        memcpy(out.data() + 4, &b, 4);
        return out;
    };
    auto ints = [](int32_t a, int32_t b, int32_t c) {
        Bytes out(12);
        memcpy(out.data(), &a, 4);
        memcpy(out.data() + 4, &b, 4);
        memcpy(out.data() + 8, &c, 4);
        return out;
    };
    deliver(MOUSE_MOVE, floats(100.7f, 200.2f));
    deliver(MOUSE_WHEEL, floats(5.0f, -3.9f));
    deliver(RESOLUTION_CHANGE, ints(0, 1280, 800));
    deliver(MONITOR_CHANGE, ints(0, -1, 0));
    deliver(MOUSE_L_DOWN, floats(NAN, 1e30f));
    drain();
    ASSERT_EQ(g_posted.size(), 5u);
    EXPECT_EQ(g_posted[0].value, 100u * 65536 + 200);
    EXPECT_EQ(static_cast<intptr_t>(g_posted[1].value), -3);
    EXPECT_EQ(g_posted[2].value, (1280u << 16) + 800);
    EXPECT_EQ(static_cast<intptr_t>(g_posted[3].value), -1);
    EXPECT_EQ(g_posted[4].value, 0xFFFFu);  // NaN is 0, the huge y the largest value
}

TEST_F(SessionIntake, CommandsActedOnAtOnce)
{
    Client client;
    authenticate(client);
    Bytes channel2 = {2, 0, 0, 0};
    deliver(STREAMING_PAUSE, channel2, client);
    deliver(STREAMING_RESUME, channel2, client);
    deliver(SESSIONLOGOUT_CONFIRM, {}, client);
    deliver(AUDIO_CONFIG, {}, client);
    EXPECT_EQ(g_effects.calls, (std::vector<std::string>{"enable 2 off", "pause 2", "enable 2 on", "resume 2",
                                                          "logoutConfirmed", "audioConfig"}));

    Bytes control(PO_STREAM_FIXED_SIZE, 0);
    int32_t fields[] = {PO_CHANNEL_MOVIE, 0, 0, 0, 1500, 25, 0};
    memcpy(control.data(), fields, sizeof(fields));
    float seek = 42.5f;
    memcpy(control.data() + 28, &seek, 4);
    deliver(STREAMING_CONTROL, control, client);
    ASSERT_EQ(g_effects.controls.size(), 1u);
    EXPECT_EQ(+g_effects.controls[0].bitrate, 1500);
    EXPECT_EQ(+g_effects.controls[0].value, 42.5f);

    // A helper size control outside the limits is dropped.
    int32_t size[] = {PO_CHANNEL_MOVIE, 0, 100000, 100000, 0, 0, 1};
    memcpy(control.data(), size, sizeof(size));
    deliver(STREAMING_CONTROL, control, client);
    EXPECT_EQ(g_effects.controls.size(), 1u);
    drain();
    EXPECT_TRUE(g_posted.empty());
}

TEST_F(SessionIntake, PayloadCommandsReachTheQueueBounded)
{
    Client client;
    authenticate(client);

    Bytes start(PO_STREAMING_START_FIXED_SIZE, 0);
    uint32_t w = 1280, h = 720;
    memcpy(start.data() + 12, &w, 4);
    memcpy(start.data() + 16, &h, 4);
    deliver(STREAMING_START, start, client);   // padded to 128 by the client's transport

    Bytes sizeChange(12, 0);
    int32_t bad[] = {0, 0, 720};
    memcpy(sizeChange.data(), bad, sizeof(bad));
    deliver(SCREEN_SIZE_CHANGE, sizeChange);    // width 0: dropped
    int32_t good[] = {0, 640, 360};
    memcpy(sizeChange.data(), good, sizeof(good));
    deliver(SCREEN_SIZE_CHANGE, sizeChange);

    deliver(STREAMING_STOP, Bytes{3, 0}, client);     // 128 bytes after padding: kept
    deliver(STREAMING_STOP, Bytes{3, 0, 0});          // in clear, 3 bytes: too short
    drain();
    ASSERT_EQ(g_posted.size(), 3u);
    PO_STREAMING_START_REQUEST parsed;
    ASSERT_EQ(g_posted[0].payload.size(), sizeof(parsed));
    memcpy(&parsed, g_posted[0].payload.data(), sizeof(parsed));
    EXPECT_EQ(+parsed.clientWidth, 1280u);
    EXPECT_EQ(+parsed.clientHeight, 720u);
    EXPECT_TRUE(PoProtocol_IsValidStartRequest(&parsed));
    EXPECT_EQ(g_posted[1].param, SCREEN_SIZE_CHANGE);
    EXPECT_EQ(g_posted[2].param, STREAMING_STOP);
    EXPECT_EQ(g_posted[2].payload[0], 3);
}

TEST_F(SessionIntake, RequestCopiesAreTerminatedAndBounded)
{
    Client client;
    authenticate(client);
    Bytes dir = {1, 0, 0, 0, 1, 0, '\\', 0, 'a', 0};   // subpath without its zero unit
    deliver(DIR_LIST, dir, client);
    Bytes remove(2 + 6, 0);
    uint16_t claimed = 1000;
    memcpy(remove.data(), &claimed, 2);
    remove.resize(200, 'x');                              // in clear: 200 bytes arrive
    NetworkCallback(FILE_REMOVE, nullptr, 0, nullptr);  // nothing
    Bytes wire = client.encrypt(FILE_REMOVE, remove);
    deliver(FILE_REMOVE, wire);
    drain();
    ASSERT_EQ(g_posted.size(), 2u);
    const auto* dirCopy = reinterpret_cast<const uint8_t*>(g_posted[0].value);
    // The client's transport padded the request to 128 bytes; the copy holds 130.
    EXPECT_EQ(dirCopy[6], '\\');
    EXPECT_EQ(dirCopy[8], 'a');
    EXPECT_EQ(dirCopy[128], 0);
    EXPECT_EQ(dirCopy[129], 0);
    const auto* removeCopy = reinterpret_cast<const uint8_t*>(g_posted[1].value);
    uint16_t units;
    memcpy(&units, removeCopy, 2);
    EXPECT_EQ(units, 99);  // (200 - 2) / 2 units arrived
}

TEST_F(SessionIntake, ShortMessagesAreDecryptedWithinTheirBytes)
{
    Client client;
    // 15 to 127 bytes: the cipher's span reaches one byte past the message;
    // the byte after the 15 received ones must stay as it was. Where the
    // byte cut off is 0 the span decrypts as sent, so the session is opened
    // again until it is not.
    Bytes wire;
    for (int attempt = 0; attempt < 16 && (wire.empty() || wire[15] == 0); ++attempt) {
        openSession(client);
        wire = client.encrypt(AUTH, textPayload(kCode));
    }
    ASSERT_NE(wire[15], 0);
    g_effects = {};
    wire.resize(16);
    wire[15] = 0x5A;  // not part of the message
    NetworkCallback(AUTH, wire.data(), 15, &g_controller);
    EXPECT_EQ(wire[15], 0x5A);
    ASSERT_EQ(g_effects.sent.size(), 2u);  // handled (and refused: its cipher block was cut)
    EXPECT_EQ(g_bIsStreaming.load(), 0);
}

// After AUTH a session-key command of 1 to 127 bytes cannot have been
// encrypted (senders pad to 128): dropped, whatever it holds.
TEST_F(SessionIntake, ShortUnpaddedSessionKeyCommandsAreDroppedAfterAuth)
{
    Client client;
    authenticate(client);
    Bytes key(8, 0);
    key[0] = 1;
    key[2] = 0x41;
    for (int length : {1, 8, 14, 15, 64, 127}) {
        SCOPED_TRACE(length);
        Bytes wire = client.encrypt(KEY_DOWN, key);
        wire.resize(static_cast<size_t>(length));
        deliver(KEY_DOWN, wire);
        deliver(KEY_DOWN, Bytes(key.begin(), key.begin() + std::min<size_t>(key.size(), static_cast<size_t>(length))));
    }
    Bytes pause = {2, 0, 0, 0};
    deliver(STREAMING_PAUSE, pause);  // in clear
    EXPECT_TRUE(g_effects.calls.empty());
    drain();
    EXPECT_TRUE(g_posted.empty());

    // As a conforming sender pads them: they act.
    deliver(KEY_DOWN, key, client);
    deliver(STREAMING_PAUSE, pause, client);
    deliver(DEVICES, {});  // no payload at all
    EXPECT_EQ(g_effects.calls, (std::vector<std::string>{"enable 2 off", "pause 2"}));
    drain();
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[0].param, KEY_DOWN);
    EXPECT_EQ(g_posted[0].payload, key);
    EXPECT_EQ(g_posted[1].param, DEVICES);
}

// Answered to the requester alone, at the port it names, while LAN discovery
// is on (whichever path the request took) and no session is authenticated.
TEST_F(SessionIntake, BroadcastGoesToItsSourceOnlyWhileLanDiscoveryIsOnAndNoSessionIsAuthenticated)
{
    PoNet_BroadcastSetClock([] { return g_clockMs; });
    const Bytes request = {3, 0, 0, 10, 0xB3, 0x15};  // names 10.0.0.3, port 5555
    PONET_ORIGIN requester;
    requester.transport = PONET_VIA_UDP;
    requester.address = htonl(0x7F000002);
    for (uint8_t showInLan : {0, 1}) {
        g_bShowInLan = showInLan;
        deliver(BROADCAST, Client{}.encrypt(BROADCAST, request));  // no known source
        PoNetOriginScope scope(requester);
        deliver(BROADCAST, Client{}.encrypt(BROADCAST, request));
    }
    {
        PoNetOriginScope scope(requester);
        Client client;
        authenticate(client);
        deliver(BROADCAST, Client{}.encrypt(BROADCAST, request));
    }
    drain();
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].param, BROADCAST);
    EXPECT_EQ(g_posted[0].payload, (Bytes{127, 0, 0, 2, 0xB3, 0x15}));
    g_bShowInLan = 0;
    PoNet_BroadcastSetClock(nullptr);
}

TEST_F(SessionIntake, HubAcknowledgementsBecomeHubReplies)
{
    int32_t result = 3;
    Bytes ack(4);
    memcpy(ack.data(), &result, 4);
    deliver(USER_LOGIN_ACK, ack);  // through the client transport: no effect
    g_hubPath = true;
    deliver(USER_LOGIN_ACK, ack);  // left as received: no decryption
    drain();
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].id, MQ_HUB_REPLY);
    EXPECT_EQ(g_posted[0].param, USER_LOGIN_ACK);
    EXPECT_EQ(g_posted[0].value, 3u);
}

TEST_F(SessionIntake, ResetClearsTheAuthenticatedFlag)
{
    Client client;
    authenticate(client);
    PoIntake_ResetSession();
    EXPECT_EQ(g_bIsStreaming.load(), 0);
    deliver(MOUSE_MOVE, Bytes(8, 0));
    drain();
    EXPECT_TRUE(g_posted.empty());
}

namespace {

PONET_ORIGIN origin(int transport, uint32_t lastByte, uint16_t port, const void* link = &g_endpointA)
{
    PONET_ORIGIN o;
    o.link = link;
    o.transport = transport;
    o.address = htonl(0x7F000000u | lastByte);
    o.port = htons(port);
    return o;
}

} // namespace

// The session and its authentication belong to the client and transport
// that sent SESSION and AUTH; nobody else's commands act after it.
TEST_F(SessionIntake, AuthenticationBelongsToTheClientThatPassedIt)
{
    const PONET_ORIGIN udp = origin(PONET_VIA_UDP, 1, 5000);
    const PONET_ORIGIN tcp = origin(PONET_VIA_TCP, 2, 6000, &g_controller);
    Client client;
    {
        PoNetOriginScope scope(udp);
        openSession(client);
    }
    g_effects = {};
    {
        // The code is right, but SESSION came from someone else.
        PoNetOriginScope scope(tcp);
        deliver(AUTH, textPayload(kCode), client);
    }
    EXPECT_EQ(g_bIsStreaming.load(), 0);
    ASSERT_EQ(g_effects.sent.size(), 2u);
    EXPECT_EQ(replyResult(g_effects.sent[0]), 0);
    {
        PoNetOriginScope scope(udp);
        deliver(AUTH, textPayload(kCode), client);
    }
    EXPECT_EQ(g_bIsStreaming.load(), 1);
    EXPECT_TRUE(PoNet_SameOrigin(g_claimed, udp));
    g_effects = {};

    // Commands from another transport, another port or no client transport
    // at all: dropped; from the client: acted on.
    Bytes key = {1, 0, 0x41, 0, 0, 0, 0, 0};
    float pointer[2] = {10.0f, 20.0f};
    Bytes move(reinterpret_cast<uint8_t*>(pointer), reinterpret_cast<uint8_t*>(pointer) + 8);
    for (const PONET_ORIGIN& other : {tcp, origin(PONET_VIA_UDP, 1, 5001), origin(PONET_VIA_UDP, 3, 5000), PONET_ORIGIN{}}) {
        PoNetOriginScope scope(other);
        deliver(KEY_DOWN, key, client);
        deliver(MOUSE_MOVE, move);
        deliver(DEVICES, {});
        deliver(STREAMING_END, {});
    }
    EXPECT_TRUE(g_effects.empty());
    drain();
    EXPECT_TRUE(g_posted.empty());
    {
        PoNetOriginScope scope(udp);
        deliver(KEY_DOWN, key, client);
        deliver(MOUSE_MOVE, move);
    }
    drain();
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[0].param, KEY_DOWN);
    EXPECT_EQ(g_posted[1].param, MOUSE_MOVE);
}

// The endpoint went over to another client while the AUTH was checked: the
// AUTH does not count and its sender, no longer served, gets nothing.
TEST_F(SessionIntake, AuthOfAClientNoLongerServedCountsForNothing)
{
    const PONET_ORIGIN udp = origin(PONET_VIA_UDP, 1, 5000);
    PoNetOriginScope scope(udp);
    Client client;
    openSession(client);
    g_effects = {};
    g_claimResult = 0;
    deliver(AUTH, textPayload(kCode), client);
    EXPECT_EQ(g_bIsStreaming.load(), 0);
    EXPECT_TRUE(g_effects.empty());
    deliver(KEY_DOWN, Bytes(8, 1), client);
    drain();
    EXPECT_TRUE(g_posted.empty());
}

// Five refused AUTHs from one address within the window block it: 10 s, then
// 20 s, each AUTH meanwhile answered as a wrong code; the right code passes
// after the block and clears the address.
TEST_F(SessionIntake, RepeatedWrongCodesBlockTheAddressForDoublingTimes)
{
    const PONET_ORIGIN guesser = origin(PONET_VIA_UDP, 7, 5000);
    const PONET_ORIGIN neighbour = origin(PONET_VIA_UDP, 8, 5000);
    Client client;
    auto authFrom = [&](const PONET_ORIGIN& from, const char* code) {
        PoNetOriginScope scope(from);
        PoIntake_ResetSession();
        openSession(client);
        g_effects = {};
        deliver(AUTH, textPayload(code), client);
        EXPECT_EQ(g_effects.sent.size(), 2u);
        int result = g_effects.sent.empty() ? -1 : replyResult(g_effects.sent[0]);
        PoIntake_ResetSession();
        return result;
    };
    auto fail = [&](int times) {
        for (int i = 0; i < times; ++i)
            ASSERT_EQ(authFrom(guesser, "wrong"), 0);
    };

    fail(4);
    EXPECT_EQ(authFrom(guesser, kCode), 1);  // four are not enough; a success clears them
    fail(4);
    g_clockMs += PO_AUTH_WINDOW_MS + 1;      // the window passed: counting starts afresh
    fail(4);
    EXPECT_EQ(authFrom(guesser, kCode), 1);

    for (int64_t block : {PO_AUTH_BLOCK_MS, 2 * PO_AUTH_BLOCK_MS, 4 * PO_AUTH_BLOCK_MS}) {
        SCOPED_TRACE(block);
        fail(5);
        EXPECT_EQ(authFrom(guesser, kCode), 0);
        EXPECT_EQ(authFrom(neighbour, kCode), 1);  // another address is not blocked
        g_clockMs += static_cast<uint64_t>(block) - 1;
        EXPECT_EQ(authFrom(guesser, kCode), 0);
        g_clockMs += 1;  // the block is over: the next five failures block twice as long
    }
    // After the last block the right code passes, and a success starts afresh.
    EXPECT_EQ(authFrom(guesser, kCode), 1);
    fail(5);
    EXPECT_EQ(authFrom(guesser, kCode), 0);
    g_clockMs += PO_AUTH_BLOCK_MS;
    EXPECT_EQ(authFrom(guesser, kCode), 1);
}

// Clients setting up at the same time each keep their own session: another
// client's SESSION neither changes the key of the first nor makes its right
// code fail; the one that passes AUTH puts its key in force.
TEST_F(SessionIntake, EachClientSettingUpKeepsItsOwnSession)
{
    const PONET_ORIGIN first = origin(PONET_VIA_UDP, 1, 5000);
    const PONET_ORIGIN second = origin(PONET_VIA_UDP, 2, 5000);
    Client a, b;
    {
        PoNetOriginScope scope(first);
        openSession(a);
    }
    for (int i = 0; i < 20; ++i) {
        PoNetOriginScope scope(second);
        openSession(b);
    }
    g_effects = {};
    {
        // A wrong code on its own session: refused, readable with its own key.
        PoNetOriginScope scope(second);
        deliver(AUTH, textPayload("wrong-one"), b);
        ASSERT_EQ(g_effects.sent.size(), 2u);
        EXPECT_EQ(replyResult(g_effects.sent[0]), 0);
    }
    {
        PoNetOriginScope scope(first);
        deliver(AUTH, textPayload(kCode), a);
    }
    EXPECT_EQ(g_bIsStreaming.load(), 1);
    EXPECT_TRUE(PoNet_SameOrigin(g_claimed, first));
    uint8_t key[32];
    PoCrypt_GetSessionKey(key);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(a.sessionKey, a.sessionKey + 32));
}

// An AUTH on no session of its own (none opened, or opened by someone else)
// is refused without counting against the address: a client that took a
// stranger's SESSION_REPLY for its own is not blocked for it.
TEST_F(SessionIntake, AnAuthOnAnotherClientsSessionDoesNotCountAgainstTheAddress)
{
    const PONET_ORIGIN stranger = origin(PONET_VIA_UDP, 9, 4000);
    const PONET_ORIGIN client = origin(PONET_VIA_UDP, 1, 5000);
    Client strangers;
    {
        PoNetOriginScope scope(stranger);
        openSession(strangers);
    }
    for (int i = 0; i < 3 * PO_AUTH_FAILURES_MAX; ++i) {
        PoNetOriginScope scope(client);
        deliver(AUTH, textPayload(kCode), strangers);
        EXPECT_EQ(g_bIsStreaming.load(), 0);
    }
    EXPECT_FALSE(PoAuthGuard_IsBlocked(client.address));
    Client own;
    PoNetOriginScope scope(client);
    openSession(own);
    g_effects = {};
    deliver(AUTH, textPayload(kCode), own);
    EXPECT_EQ(g_bIsStreaming.load(), 1);
    ASSERT_EQ(g_effects.sent.size(), 2u);
    EXPECT_EQ(replyResult(g_effects.sent[0]), 1);
}
