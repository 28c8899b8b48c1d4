// The command dispatcher through the real message queue: what each queued
// command reaches, the start replies, the restart guard and the endpoint.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "PoConf.h"
#include "StreamerHarness.h"
#include "support/ConfigHome.h"

using namespace streamer_test;

namespace {

// Collects one line of text per input handler call, in call order. Handlers add lines as the queue
// delivers commands while the test polls, so both sides take the mutex and Calls() hands out a
// copy rather than a reference to the live vector.
struct InputLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void Add(std::string s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// The handlers below are captureless lambdas and can't carry a pointer to a log, so they reach it
// through this function. One instance serves the whole process, which is why SetUp empties it.
InputLog& inputLog()
{
    static InputLog log;
    return log;
}

// Each handler writes its name and its arguments in decimal. Expected strings in the tests depend
// on this exact format, so a changed separator or argument order here has to be followed there.
PO_INPUT_HANDLERS recordingInput()
{
    PO_INPUT_HANDLERS h{};
    h.keyDown = [](CDlgStreamer*, const PO_NET_CMD_INPUTKEY* k) {
        inputLog().Add("down " + std::to_string(k->type) + " " + std::to_string(k->key));
        return 0;
    };
    h.keyChar = [](CDlgStreamer*, const PO_NET_CMD_INPUTKEY* k) {
        inputLog().Add("char " + std::to_string(k->key));
        return 1;
    };
    h.sendKey = [](uint16_t key, int8_t vk, int8_t down) {
        // std::to_string has no int8_t overload: vk and down are promoted to int, so a value of 1
        // is logged as the digit 1 and not as a control character.
        inputLog().Add("key " + std::to_string(key) + " " + std::to_string(vk) + " " + std::to_string(down));
    };
    h.sendModifier = [](int mods, int8_t value) {
        inputLog().Add("mod " + std::to_string(mods) + " " + std::to_string(value));
    };
    h.mouseEvent = [](CDlgStreamer*, unsigned command, int x, int y) {
        inputLog().Add("mouse " + std::to_string(command) + " " + std::to_string(x) + " " + std::to_string(y));
        return 0;
    };
    h.reset = [] { inputLog().Add("reset"); };
    return h;
}

// Counted inside a captureless lambda, hence at file level.
std::atomic<int> g_dirListRuns{0};

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        PoConf_Reset();
        g_bServerStreamingOff = 0;
        PoCapture_SetScreenSourceFactory(FixedSizeSource::Make);
        inputLog().calls.clear();
        PoInput_SetHandlers(recordingInput());
    }
    void TearDown() override
    {
        // The controller goes first, while the source factory and the configuration it was working
        // with are still in place.
        m_fixture.Destroy();
        PoCapture_SetScreenSourceFactory(nullptr);
        PoConf_Reset();
    }

    // n is the total number of start replies since the test began, not the number of new ones. A
    // test therefore asks for 1, 2, 3 in turn and finds its latest reply at index n - 1.
    std::vector<Sent> WaitReplies(size_t n)
    {
        EXPECT_TRUE(m_net.WaitCount(STREAMING_START_REPLY, n));
        return m_net.Of(STREAMING_START_REPLY);
    }

    // Declaration order matters: m_fixture holds a reference to m_net, so the network has to be
    // built before it and destroyed after it.
    ScopedConfigHome m_home;
    FakeNetwork m_net;
    StreamerFixture m_fixture{m_net};
};

TEST_F(Dispatcher, InputCommandsReachTheInputHandlersUnpacked)
{
    CDlgStreamer* c = m_fixture.Create();
    // The x position travels in the high 16 bits and y in the low 16, so this arrives as 100, 200.
    // The wheel value below uses all 32 bits: -3 is sent as 0xFFFFFFFD and must come out as -3
    // again, in the y argument with x 0.
    PostValue(MOUSE_MOVE, (100u << 16) | 200u);
    PostValue(MOUSE_WHEEL, static_cast<uint32_t>(-3));
    PO_NET_CMD_INPUTKEY key{1, 13, 0, 0x01};
    // A release gives two log entries, first the key with down 0 and then its modifiers with value
    // 0, whereas the press below gives one.
    Post(KEY_UP, &key, sizeof key);
    Post(KEY_DOWN, &key, sizeof key);
    PO_NET_CMD_INPUTKEY ch{2, 0x41, 0, 0};
    Post(KEY_CHAR, &ch, sizeof ch);
    // Pointer only: the capture rectangle stays.
    PO_STREAMING_START_REQUEST r = StartRequest(0, 64, 48);
    ASSERT_TRUE(c->StartStream(&r.stream, 64, 48, PO_SCREENMODE_SCALE, 0));
    // Of this payload only 7, 9 may have an effect, as a mouse move. The rectangle 1, 2, 30, 40
    // must not reach the source, which coordinateSets proves at the end.
    PO_SCREEN_COORDINATE_POINTER pointer{2, {1, 2, 30, 40}, 7, 9};
    Post(SCREEN_COORDINATE_POINTER, &pointer, sizeof pointer);
    // A command for a channel that is not started does nothing.
    PO_SCREEN_COORDINATE coordinate{3, {0, 0, 10, 10}};
    Post(SCREEN_COORDINATE, &coordinate, sizeof coordinate);

    const std::vector<std::string> expected = {
        "mouse " + std::to_string(MOUSE_MOVE) + " 100 200",
        "mouse " + std::to_string(MOUSE_WHEEL) + " 0 -3",
        "key 13 1 0",
        "mod 1 0",
        "down 1 13",
        "char 65",
        "mouse " + std::to_string(MOUSE_MOVE) + " 7 9",
    };
    // Waiting for at least the expected number lets a surplus entry reach the comparison, where it
    // is printed, instead of ending in a timeout.
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return inputLog().Calls().size() >= expected.size(); }));
    EXPECT_EQ(inputLog().Calls(), expected);
    // A start or stop on the queue thread can replace the capture object, so its pointer is used
    // only while the channels are locked.
    c->LockChannels();
    auto* source = static_cast<FixedSizeSource*>(c->GetCapture(0)->m_source);
    EXPECT_EQ(source->coordinateSets.load(), 0);
    c->UnlockChannels();
}

TEST_F(Dispatcher, StartRepliesForBadChannelsAndSizes)
{
    m_fixture.Create();
    PO_STREAMING_START_REQUEST bad = StartRequest(5, 640, 480);
    Post(STREAMING_START, &bad, sizeof bad);
    std::vector<Sent> replies = WaitReplies(1);
    // A refused start is answered at full length too. Only the first four bytes, which hold the
    // channel number 5, may differ from zero.
    ASSERT_EQ(replies[0].bytes.size(), 2740u);
    PO_STREAMING_START_REPLY r = ReplyOf(replies[0]);
    EXPECT_EQ(r.channel, 5);
    EXPECT_EQ(r.result, 0);
    std::vector<uint8_t> zeros(2740 - 4, 0);
    EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), replies[0].bytes.begin() + 4));

    // A desktop start with an impossible size fails; no channel starts.
    PO_STREAMING_START_REQUEST huge = StartRequest(0, 100000, 480);
    Post(STREAMING_START, &huge, sizeof huge);
    replies = WaitReplies(2);
    EXPECT_EQ(ReplyOf(replies[1]).result, 0);
    EXPECT_FALSE(m_fixture.controller->IsStarted(0));

    // A movie start without a device source fails and posts no tray message.
    PO_STREAMING_START_REQUEST movie = StartRequest(1, 640, 480);
    Post(STREAMING_START, &movie, sizeof movie);
    replies = WaitReplies(3);
    EXPECT_EQ(ReplyOf(replies[2]).result, 0);
    EXPECT_EQ(ReplyOf(replies[2]).width, 0);
    std::lock_guard<std::mutex> lock(trayLog().mutex);
    EXPECT_TRUE(trayLog().messages.empty());
}

TEST_F(Dispatcher, StartingAStartedChannelStopsTheFirstCaptureObject)
{
    CDlgStreamer* c = m_fixture.Create();
    PO_STREAMING_START_REQUEST r = StartRequest(0, 64, 48);
    Post(STREAMING_START, &r, sizeof r);
    WaitReplies(1);
    const int made = FixedSizeSource::made();
    EXPECT_EQ(FixedSizeSource::live(), 1);
    Post(STREAMING_START, &r, sizeof r);
    std::vector<Sent> replies = WaitReplies(2);
    EXPECT_EQ(ReplyOf(replies[1]).result, 1);
    EXPECT_EQ(ReplyOf(replies[1]).width, 64);
    c->LockChannels();
    EXPECT_NE(c->GetCapture(0), nullptr);
    c->UnlockChannels();
    // A new source (and capture object), the first one released (its
    // address may well be the new one's).
    EXPECT_EQ(FixedSizeSource::made(), made + 1);
    EXPECT_EQ(FixedSizeSource::live(), 1);
    // A stop of a channel that is not started does nothing.
    PO_CHANNEL_PAYLOAD stop{2};
    Post(STREAMING_STOP, &stop, sizeof stop);
    stop.channel = 0;
    Post(STREAMING_STOP, &stop, sizeof stop);
    EXPECT_TRUE(FakeNetwork::WaitFor([&] { return !c->IsStarted(0); }));
}

// Create opens endpoint 1, the two ends together open only number 2, the timeout number 3 and
// RESET_NETWORK number 4. Three are released because the last is still in use. Input is reset
// twice, once per session restart and not for RESET_NETWORK.
TEST_F(Dispatcher, EachSessionEndAfterARestartRestartsAgain)
{
    m_fixture.Create();
    Post(STREAMING_END);
    Post(STREAMING_END);
    // The flag has to be back at 0 before the next command is posted, otherwise the timeout could
    // fall into the restart that is still running.
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return m_net.Opened() == 2 && g_bIsNetworkRelease == 0; }));
    Post(STREAMING_TIMEOUT);
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return m_net.Opened() == 3 && g_bIsNetworkRelease == 0; }));
    // RESET_NETWORK reopens without ending the channels.
    Post(RESET_NETWORK);
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return m_net.Opened() == 4; }));
    EXPECT_EQ(m_net.Released(), 3);
    // Every new endpoint opened after the session was forgotten.
    EXPECT_EQ(m_net.Resets(), 4);
    EXPECT_EQ(m_net.UseAfterRelease(), 0);
    std::vector<std::string> calls = inputLog().Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "reset"), 2);
}

// The restart ends while the message queue is full (its delivery thread held
// up): the guard clears all the same, the session end that the transport
// repeated before the restart ended restarts nothing, and the next session
// starts and ends as always.
TEST_F(Dispatcher, ARestartEndingOnAFullQueueLeavesTheNextSessionServed)
{
    CDlgStreamer* c = m_fixture.Create();
    std::atomic<bool> full{false};
    m_net.beforeOpen = [&] { FakeNetwork::WaitFor([&] { return full.load(); }); };
    QueueGate gate;
    c->DisableEndpoint();
    Post(STREAMING_END);
    PostGate(&gate);
    Post(STREAMING_END);
    ASSERT_TRUE(gate.WaitReached());
    std::vector<uint8_t> filler(64 * 1024);
    while (PoMessageQueue_Send(MQ_HUB_REPLY, nullptr, filler.data(), static_cast<int>(filler.size())) == 0) {
    }
    while (PoMessageQueue_Send(MQ_HUB_REPLY, nullptr, nullptr, 0) == 0) {
    }
    full = true;
    EXPECT_TRUE(FakeNetwork::WaitFor([&] { return m_net.Opened() == 2 && g_bIsNetworkRelease == 0; }));
    gate.Open();

    // The next client's start, posted once the queue has room again.
    PO_STREAMING_START_REQUEST r = StartRequest(0, 64, 48);
    ASSERT_TRUE(FakeNetwork::WaitFor([&] {
        return PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{STREAMING_START}), &r,
                                   sizeof r) == 0;
    }));
    std::vector<Sent> replies = WaitReplies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(ReplyOf(replies[0]).result, 1);
    EXPECT_EQ(replies[0].endpoint, 2);
    EXPECT_EQ(m_net.Opened(), 2);
    EXPECT_TRUE(c->IsStarted(0));

    c->DisableEndpoint();
    Post(STREAMING_END);
    Post(STREAMING_END);
    EXPECT_TRUE(FakeNetwork::WaitFor([&] { return m_net.Opened() == 3 && g_bIsNetworkRelease == 0; }));
    EXPECT_FALSE(c->IsStarted(0));
    EXPECT_EQ(m_net.UseAfterRelease(), 0);
}

TEST_F(Dispatcher, ServingOffOpensNoEndpointAndNothingIsSent)
{
    // Set before Create, because creating the controller already opens an endpoint when serving is
    // on.
    g_bServerStreamingOff = 1;
    CDlgStreamer* c = m_fixture.Create();
    EXPECT_EQ(m_net.Opened(), 0);
    EXPECT_FALSE(c->ResetNetwork());
    EXPECT_EQ(c->SendData(STREAMING_START_REPLY, nullptr, 0, 0), 0);
    g_bServerStreamingOff = 0;
    EXPECT_TRUE(c->ResetNetwork());
    // A reset gives up the old endpoint even when the new one can't be opened, so a failure leaves
    // the controller with none.
    m_net.openFails = true;
    EXPECT_FALSE(c->ResetNetwork());
    EXPECT_FALSE(c->HasEndpoint());
}

TEST_F(Dispatcher, RequestCopiesAreFreedWithoutAThreadAndHandedToOne)
{
    m_fixture.Create();
    // No media library: the copy is freed here (LeakSanitizer checks).
    void* copy = malloc(40);
    PostValue(DIR_LIST, 0);
    // The block passes to the receiver together with the message, so the test must not free it.
    // The command number itself travels in the pointer argument.
    PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{DIR_LIST}), copy, 0);
    PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{FILE_REMOVE}), malloc(8), 0);

    // Starts from the links in force and replaces one member, so the others keep working.
    PO_STREAMER_LINKS links = DlgStreamer_GetLinks();
    links.media.dirListThread = [](void* request) {
        // Freed before the count goes up: once the test sees 1, the request is gone. The earlier
        // DIR_LIST commands were delivered before this link was set and are not counted.
        free(request);
        g_dirListRuns++;
    };
    // The links are read on the queue thread: change them while it is
    // stopped (its release delivers what was posted first).
    PoMessageQueue_Release();
    DlgStreamer_SetLinks(links);
    PoMessageQueue_Init(testQueueHandler);
    PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{DIR_LIST}), malloc(16), 0);
    EXPECT_TRUE(FakeNetwork::WaitFor([] { return g_dirListRuns.load() == 1; }));
}

TEST_F(Dispatcher, BroadcastReplyCarriesNoHubPassword)
{
    // Static because the captureless lambda below returns its address.
    static POSERVERINFO_TAG record;
    memset(&record, 0, sizeof record);
    strcpy(record.userId, "someone");
    strcpy(record.userPw, "secret");
    PoMessageQueue_Release();
    PO_STREAMER_LINKS links = DlgStreamer_GetLinks();
    links.app.serverRecord = [] { return &record; };
    // The address is supplied in network byte order but the port in host order, so the reply must
    // hold the address unchanged and the port swapped by htons.
    links.app.localIp = [] { return htonl(0x7F000001); };
    links.app.listenPort = []() -> uint16_t { return 2612; };
    DlgStreamer_SetLinks(links);
    PoMessageQueue_Init(testQueueHandler);
    m_fixture.Create();
    uint8_t request[64] = {};
    Post(BROADCAST, request, sizeof request);
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return m_net.Broadcast().size() == 129; }));
    std::vector<uint8_t> reply = m_net.Broadcast();
    POSERVERINFO_TAG out;
    memcpy(&out, reply.data(), sizeof out);
    EXPECT_STREQ(out.userId, "someone");
    // Every byte is checked: clearing only the first would make the text empty and still send the
    // rest of it.
    for (char b : out.userPw)
        EXPECT_EQ(b, 0);
    // The record is packed, so its fields may be unaligned. EXPECT_EQ takes references, hence the
    // copies into locals.
    uint16_t port = out.port;
    uint32_t ip = out.ipAddress;
    EXPECT_EQ(port, htons(2612));
    EXPECT_EQ(ip, htonl(0x7F000001));
}

} // namespace
