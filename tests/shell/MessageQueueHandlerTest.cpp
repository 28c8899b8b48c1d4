/*
 * Feeds messages to the queue's handler and checks what comes out: notifications for the windows,
 * the stored account and computer name, registrations, and mouse input. Most tests call the
 * handler directly, so its effects are there when it returns and only the notifications need a
 * flush. The last test sends through the real queue to show that delivery to a slow window doesn't
 * block it. The handler works on global state, so the fixture sets up the hooks, the account and
 * the controller before each test and takes them down afterwards.
 */
#include "MessageQueueHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Credentials.h"
#include "DlgStreamer.h"
#include "PoAgentApp.h"
#include "PoConf.h"
#include "PoMessageQueue.h"
#include "PoNetCommand.h"
#include "PoNotificationCenter.h"
#include "support/ConfigHome.h"

namespace {

// hasText keeps a notification without text apart from one with an empty text, which both have
// text "".
struct Seen {
    std::string name;
    std::string text;
    bool hasText;
};

std::mutex g_seenLock;
std::vector<Seen> g_seen;
std::atomic<int> g_registers{0};
std::atomic<int> g_mouse{0};
// Plain integers, written before g_mouse is counted up. A test has to see the new count first and
// may read them only then.
uint32_t g_mouseX = 0, g_mouseY = 0;

void record(const char* name, const char* text, void*)
{
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_seen.push_back({name, text ? text : "", text != nullptr});
}

std::vector<Seen> seen()
{
    // The flush has to come before the lock: record needs the same lock to store what is still
    // being delivered. The copy lets callers look at the list without holding it.
    PoNotification_Flush();
    std::lock_guard<std::mutex> lock(g_seenLock);
    return g_seen;
}

// Checks the condition once more after the deadline, so a result that arrives during the last
// sleep still counts.
bool waitFor(const std::function<bool()>& pred, int ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pred();
}

// The queue's parameters are pointers, and the tests put plain numbers into them.
void* param(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

class Handler : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops preferences loaded earlier, so the ones used from here on come from this test's
        // own config home. The credential store is a file in the same place, which keeps the
        // passwords out of any real store.
        PoConf_Reset();
        PoConf_SetCredentialStore(Credentials_NewFile(m_home.path() + "/secrets"));
        {
            std::lock_guard<std::mutex> lock(g_seenLock);
            g_seen.clear();
        }
        // Without a name the observer receives notifications of every name, so the tests can also
        // check that nothing else was posted.
        PoNotification_AddObserver(nullptr, record, nullptr);
        SetUpAccount();
        MessageQueueHandler_SetServerRegister([](void*, POSERVERINFO_TAG*) { g_registers++; });

        // A controller with an endpoint (nothing is sent through it here).
        PO_STREAMER_LINKS links{};
        // The endpoint only has to be something other than null; the counter's address serves as a
        // token and is never used as a connection.
        links.network.open = [](PO_STREAMER_SINK, void*) -> void* { return &g_registers; };
        DlgStreamer_SetLinks(links);
        PO_INPUT_HANDLERS input{};
        input.mouseEvent = [](CDlgStreamer*, unsigned, int x, int y) {
            g_mouseX = static_cast<uint32_t>(x);
            g_mouseY = static_cast<uint32_t>(y);
            // Counted last, after both coordinates are stored, because the waiting test takes the
            // count as the sign that they are ready.
            g_mouse++;
            return 0;
        };
        PoInput_SetHandlers(input);
        g_bServerStreamingOff = 0;
        theApp.m_pStreamer = new CDlgStreamer();
        theApp.m_pStreamer.load()->Create();
    }
    void TearDown() override
    {
        // The queue goes first, so no message can still reach the controller, the observers or the
        // hooks that are removed after it.
        PoMessageQueue_Release();
        theApp.m_pStreamer.load()->PostNcDestroy();
        theApp.m_pStreamer = nullptr;
        PoNotification_Shutdown();
        MessageQueueHandler_SetServerRegister(nullptr);
        DlgStreamer_SetLinks(PO_STREAMER_LINKS{});
        PoInput_SetHandlers(PO_INPUT_HANDLERS{});
        PoConf_Reset();
    }

    // The account "alice"/"pw", logged out; no notification, no
    // registration seen yet.
    void SetUpAccount()
    {
        // Notifications from the previous case are delivered first. Otherwise they could arrive
        // after the list is cleared and be counted for the next case.
        PoNotification_Flush();
        {
            std::lock_guard<std::mutex> lock(g_seenLock);
            g_seen.clear();
        }
        g_registers = 0;
        g_bHubLogged_in = 0;
        g_bHubSetting = 0;
        // Clears the whole record, the computer name included, so a test can tell which bytes the
        // handler wrote.
        memset(&theApp.m_serverInfo, 0, sizeof theApp.m_serverInfo);
        strcpy(theApp.m_serverInfo.userId, "alice");
        strcpy(theApp.m_serverInfo.userPw, "pw");
        PoConf_WriteString("RendevousUserId", "alice");
        PoConf_WriteString("RendevousUserPw", "pw");
    }

    ScopedConfigHome m_home;
};

TEST_F(Handler, TrayMessagesBecomeBubbleTexts)
{
    const char address[] = "192.168.1.20";
    message_queue_handler(MQ_TRAY_MESSAGE, param(TRAY_KIND_REMOTE_CONTROLLED), const_cast<char*>(address));
    message_queue_handler(MQ_TRAY_MESSAGE, param(TRAY_KIND_STARTED), nullptr);
    message_queue_handler(MQ_TRAY_MESSAGE, param(TRAY_KIND_NETWORK_DOWN), nullptr);
    message_queue_handler(MQ_TRAY_MESSAGE, param(TRAY_KIND_IP_CHANGED), const_cast<char*>("10.1.2.3"));
    // Without its address, or of an unknown kind: nothing.
    message_queue_handler(MQ_TRAY_MESSAGE, param(TRAY_KIND_REMOTE_CONTROLLED), nullptr);
    message_queue_handler(MQ_TRAY_MESSAGE, param(9), nullptr);
    message_queue_handler(MQ_CLOSE_TRAY_MESSAGE, nullptr, nullptr);

    std::vector<Seen> s = seen();
    // Seven messages go in and two of them are ignored. The start, the remote control and the
    // closing give one notification each; the two about the network give four together, since each
    // also posts ChangeIPAddressDidEnd.
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s[0].name, "UpdateTrayMessage");
    EXPECT_EQ(s[0].text, "This computer is remote controlled from\n192.168.1.20.");
    EXPECT_EQ(s[1].text, "RavlonMac has been started.");
    EXPECT_EQ(s[2].text, "Network connection is down.");
    EXPECT_EQ(s[3].name, "ChangeIPAddressDidEnd");
    EXPECT_EQ(s[4].text, "IP address has been changed.\n(IP address:10.1.2.3)");
    EXPECT_EQ(s[5].name, "ChangeIPAddressDidEnd");
    EXPECT_EQ(s[6].name, "CloseTrayMessage");
    // Closing the bubble carries no text at all, which is more than an empty one.
    EXPECT_FALSE(s[6].hasText);
}

// One reply from the hub and everything it should leave behind. The account is logged out and
// complete before each case, so an empty id or pw means that the handler erased it.
struct HubCase {
    int result;
    uint16_t command;
    // Becomes g_bHubSetting. With the same result 2 for a registration, an open window keeps the
    // account and suppresses the text, while a closed one erases both the id and the password.
    bool hubWindowOpen;
    std::vector<std::pair<std::string, std::string>> notifications;
    int loggedIn;      // g_bHubLogged_in afterwards
    const char* id;    // stored and in the record afterwards
    const char* pw;
    int registers;
};

TEST_F(Handler, HubRepliesUpdateTheAccountAndTellTheWindows)
{
    // The result decides which part is lost: an unknown id (1) clears the id, a wrong password (3)
    // clears the password, and a taken id (2) clears both. Results 4 and -1 are ignored and leave
    // no trace.
    const HubCase cases[] = {
        {0, USER_LOGIN_ACK, false,
         {{"ShowHubReply", "\r\nSuccessfully logged in."}, {"HubLoginSuccess", ""}}, 1, "alice", "pw", 1},
        {0, USER_REGISTER_ACK, false,
         {{"ShowHubReply", "\r\nSuccessfully registered."}, {"HubRegisterSuccess", ""}}, 1, "alice", "pw", 1},
        {0, SERVER_DELETE_ACK, false, {}, 0, "alice", "pw", 1},
        {1, USER_LOGIN_ACK, false,
         {{"ShowHubReply", "\r\nID is not registered."}, {"HubLoginFail", "UserNotFound"}}, 0, "", "pw", 1},
        // The join window goes on to log in: not logged in yet, account kept.
        {2, USER_REGISTER_ACK, true, {{"HubLoginFail", "UserAlreadyExist"}}, 0, "alice", "pw", 0},
        {2, USER_REGISTER_ACK, false,
         {{"ShowHubReply", "\r\nID already registered. please use another ID."}, {"HubLoginFail", "UserAlreadyExist"}},
         0, "", "", 1},
        {3, USER_LOGIN_ACK, false,
         {{"ShowHubReply", "\r\nPassword do not match."}, {"HubLoginFail", "UserPwInvalid"}}, 0, "alice", "", 1},
        {6, SERVER_FIND_ACK, false,
         {{"ShowHubReplyWithNoDelay", "\r\nAlready registered. Please use another Computer name."}}, 0, "alice", "pw", 0},
        {4, USER_LOGIN_ACK, false, {}, 0, "alice", "pw", 0},
        {-1, USER_LOGIN_ACK, false, {}, 0, "alice", "pw", 0},
    };
    for (const HubCase& c : cases) {
        SCOPED_TRACE("result " + std::to_string(c.result) + " command " + std::to_string(c.command));
        // The cases share global state, so each one begins with the same account and with empty
        // counters.
        SetUpAccount();
        g_bHubSetting = c.hubWindowOpen ? 1 : 0;
        // The result travels in a pointer. Going through intptr_t keeps the sign, so -1 arrives as
        // -1.
        message_queue_handler(MQ_HUB_REPLY, param(c.command), reinterpret_cast<void*>(static_cast<intptr_t>(c.result)));
        std::vector<Seen> s = seen();
        // Fatal on purpose: the loop below indexes both lists with one counter and must not run
        // when their lengths differ.
        ASSERT_EQ(s.size(), c.notifications.size());
        for (size_t i = 0; i < s.size(); i++) {
            EXPECT_EQ(s[i].name, c.notifications[i].first);
            EXPECT_EQ(s[i].text, c.notifications[i].second);
        }
        EXPECT_EQ(g_bHubLogged_in.load(), c.loggedIn);
        EXPECT_STREQ(theApp.m_serverInfo.userId, c.id);
        EXPECT_STREQ(theApp.m_serverInfo.userPw, c.pw);
        // The account lives in two places, the server's record and the stored preferences, and
        // both have to agree after each reply.
        char* id = PoConf_ReadString("RendevousUserId", "");
        char* pw = PoConf_ReadString("RendevousUserPw", "");
        EXPECT_STREQ(id, c.id);
        EXPECT_STREQ(pw, c.pw);
        PoUtils_Free(id);
        PoUtils_Free(pw);
        EXPECT_EQ(g_registers.load(), c.registers);
    }
}

TEST_F(Handler, ConfirmedComputerNameIsStoredAndRegistered)
{
    // No pending name: nothing at all.
    message_queue_handler(MQ_HUB_REPLY, param(SERVER_FIND_ACK), nullptr);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(g_registers.load(), 0);

    // A new name waits under this key until the hub confirms it. The reply itself carries no name,
    // only the result 0 in its null pointer.
    PoConf_WriteString("ComputerNameTmp", "studio");
    message_queue_handler(MQ_HUB_REPLY, param(SERVER_FIND_ACK), nullptr);
    std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].name, "ChangeComputerNameDidEnd");
    EXPECT_EQ(s[0].text, "\r\nComputer name has successfully changed.");
    char* name = PoConf_ReadString("ComputerName", "");
    EXPECT_STREQ(name, "studio");
    PoUtils_Free(name);
    // Two bytes for each letter, low byte first, so six letters take 12 bytes. The loop after it
    // checks that the rest of the field is zero.
    const uint8_t expected[12] = {'s', 0, 't', 0, 'u', 0, 'd', 0, 'i', 0, 'o', 0};
    EXPECT_EQ(memcmp(theApp.m_serverInfo.computerName, expected, sizeof expected), 0);
    for (size_t i = sizeof expected; i < sizeof theApp.m_serverInfo.computerName; i++)
        EXPECT_EQ(theApp.m_serverInfo.computerName[i], 0);
    EXPECT_EQ(g_registers.load(), 1);
}

TEST_F(Handler, DisplayChangeWithoutADesktopStreamDoesNothing)
{
    // Both sizes share one parameter, 768 in the upper half and 1024 in the lower 16 bits.
    message_queue_handler(MQ_DISPLAY_CHANGED, param((768u << 16) | 1024u), nullptr);
    EXPECT_TRUE(seen().empty());
}

// A window that takes its time with a notification holds nothing up: the
// client's input behind it is still executed.
TEST_F(Handler, SlowObserverDoesNotStallTheQueue)
{
    // Static because the observer is a plain function pointer and its lambda can capture nothing.
    // Static values also survive a repeated run of the test, hence the two resets below.
    static std::mutex gate;
    static std::condition_variable opened;
    static bool open = false;
    static std::atomic<int> entered{0};
    open = false;
    entered = 0;
    PoNotification_AddObserver(
        "UpdateTrayMessage",
        [](const char*, const char*, void*) {
            // Counted before it blocks, so the test can tell that the observer was really entered.
            entered++;
            std::unique_lock<std::mutex> lock(gate);
            // The condition makes a wake-up without cause go back to waiting, and lets the
            // observer pass at once if the gate is already open.
            opened.wait(lock, [] { return open; });
        },
        nullptr);
    // From here messages go through the queue and are handled in the order they were sent, so the
    // mouse move stands behind the tray message.
    PoMessageQueue_Init(message_queue_handler);
    PoMessageQueue_Send(MQ_TRAY_MESSAGE, param(TRAY_KIND_STARTED), nullptr, 0);
    // The position is packed as x in the upper half and y in the lower: 100 * 65536 + 200 =
    // 6553800, which the handler has to split into 100 and 200 again.
    PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(MOUSE_MOVE), param((100u << 16) | 200u), 0);
    // The gate is still closed at this point. If the handler waited for its observers, the mouse
    // move would never run and this would time out.
    EXPECT_TRUE(waitFor([] { return g_mouse.load() == 1; }));
    EXPECT_EQ(g_mouseX, 100u);
    EXPECT_EQ(g_mouseY, 200u);
    EXPECT_TRUE(waitFor([] { return entered.load() == 1; }));
    {
        // Changed under the lock so that the observer can't miss it between testing the condition
        // and going to sleep.
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    // Lets the observer finish before TearDown shuts the notifications down.
    PoNotification_Flush();
}

} // namespace
