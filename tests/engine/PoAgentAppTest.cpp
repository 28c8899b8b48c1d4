#include "PoAgentApp.h"

#include "support/ConfigHome.h"
#include "support/FreePort.h"
#include "Credentials.h"
#include "BroadcastSocket.h"
#include "DlgStreamer.h"
#include "PoHub_PortChecker.h"
#include "PoNetCommand.h"
#include "PoNet_Tcp.h"
#include "PoSessionIntake.h"
#include "PoAgentSettings.h"
#include "PoConf.h"
#include "PoMessageQueue.h"
#include "PoNet_Utils.h"
#include "PoShellLink.h"
#include "PoUtils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A file that can't be opened reads as empty text, so a check that something is absent needs a
// second check that the file has content.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A one-shot HTTP server on a loopback port that answers every request with
// the given response.
class TinyHttpServer {
public:
    explicit TinyHttpServer(std::string response) : m_response(std::move(response))
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(Support_FreeLoopbackPort()));  // no other test's
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_fd, 4);
        socklen_t n = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[1024];
            ssize_t got = recv(c, buf, sizeof(buf), 0);
            if (got > 0)
                m_request.assign(buf, static_cast<size_t>(got));
            send(c, m_response.data(), m_response.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    ~TinyHttpServer()
    {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    std::string hostSetting() const { return "127.0.0.1:" + std::to_string(m_port); }
    const std::string& request() const { return m_request; }

private:
    std::string m_response;
    std::string m_request;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// A loopback port on which nothing listens.
std::string deadHostSetting()
{
    return "127.0.0.1:" + std::to_string(Support_FreeLoopbackPort());
}

// One tray message as the queue delivered it. The text is copied, so an entry does not depend on
// how long the queue keeps its data.
struct TrayPost {
    uintptr_t kind;
    std::string text;
};
// Guards g_tray and also g_commands below.
std::mutex g_trayLock;
std::vector<TrayPost> g_tray;

std::vector<uintptr_t> g_commands;

// Stands in for the application's queue handler and only records. A network command is noted by
// number and goes no further, so a posted STREAMING_END does not restart anything here. A tray
// message without data is stored with empty text.
int trayRecorder(uint32_t id, void* param, void* data)
{
    std::lock_guard<std::mutex> lock(g_trayLock);
    if (id == MQ_NETWORK_COMMAND)
        g_commands.push_back(reinterpret_cast<uintptr_t>(param));
    if (id != MQ_TRAY_MESSAGE)
        return 0;
    g_tray.push_back({reinterpret_cast<uintptr_t>(param), data ? static_cast<const char*>(data) : ""});
    return 0;
}

std::atomic<int> g_windowAnswer{0};  // what the fake first-run window answers
// Counters rather than flags, so a test can show that a window was not opened a second time.
std::atomic<int> g_windowShown{0};
std::atomic<int> g_mainWindowShown{0};

class AgentApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        PoConf_Reset();
        // Secrets go to a file inside the scratch home, so the tests neither read nor change the
        // user's own credential store.
        PoConf_SetCredentialStore(Credentials_NewFile(m_home.path() + "/secrets"));
        // Nothing outside: every host on loopback where nothing listens.
        PoConf_WriteString(PO_SETTING_PUBLIC_ADDRESS_HOST, deadHostSetting().c_str());
        PoConf_WriteString(PO_SETTING_HUB_HOST, "127.0.0.1");
        PoConf_WriteInt(PO_SETTING_HUB_PORT, Support_FreeLoopbackPort());
        PoConf_WriteString("ReachabilityHost", "127.0.0.1");
        g_windowAnswer = 0;
        g_windowShown = 0;
        g_mainWindowShown = 0;
        // Value-initialised: callbacks that are not assigned below stay null.
        PO_SHELL_LINK link{};
        link.createSecurityCode = [] {
            ++g_windowShown;
            return g_windowAnswer.load() != 0;
        };
        link.showMainWindow = [] { ++g_mainWindowShown; };
        PoShell_SetLink(link);
        // InitSystemInfo writes this flag, and several tests end with it at 1, so each test starts
        // from serving on.
        g_bServerStreamingOff = 0;
        g_bAutoPortforward = 1;
        PoNet_BroadcastSetPort(0);  // any free port, never the shared 4951
    }
    void TearDown() override
    {
        // The exchange empties the global in the same step that takes the socket out, so no
        // released socket can be found there.
        releaseBRDSocket(g_hBRDSocket.exchange(nullptr));
        PoNet_BroadcastSetPort(PO_BROADCAST_PORT);
        PoShell_SetLink(PO_SHELL_LINK{});
        PoConf_Reset();
    }

    // A prepared installation that is past its first start.
    void installed(const char* code = "secret12")
    {
        PoConf_WriteInt("FirstStartAfterInstall", 0);
        PoConf_WriteInt("InitialStatus", 0);
        PoConf_WriteString("SecurityCode", code);
    }

    ScopedConfigHome m_home;
};

} // namespace

TEST(AgentSettings, EveryKeyWithItsTypeAndDefault)
{
    struct Expected {
        const char* key;
        PO_SETTING_TYPE type;
        int number;
        const char* text;
    };
    const Expected expected[] = {
        {"FirstStartAfterInstall", PO_SETTING_INT, 1, nullptr},
        {"InitialStatus", PO_SETTING_INT, 0, nullptr},
        {"ServerPort", PO_SETTING_INT, 2500, nullptr},
        {"UseHub", PO_SETTING_INT, 0, nullptr},
        {"ShowInLan", PO_SETTING_INT, 1, nullptr},
        {"AutoMute", PO_SETTING_INT, 1, nullptr},
        {"AutoStartAtWindowStart", PO_SETTING_INT, 1, nullptr},
        {"AutoFixConfig", PO_SETTING_INT, 1, nullptr},
        {"AutoPortforward", PO_SETTING_INT, 1, nullptr},
        {"AudioInputDevice", PO_SETTING_INT, -1, nullptr},
        {"SecurityCode", PO_SETTING_STRING, 0, ""},
        {"RendevousUserId", PO_SETTING_STRING, 0, ""},
        {"RendevousUserPw", PO_SETTING_STRING, 0, ""},
        {"ServerVersion", PO_SETTING_STRING, 0, "1.0"},
        {"AutoUpdateCheck", PO_SETTING_INT, 1, nullptr},
        {"UseCrashreport", PO_SETTING_INT, 1, nullptr},
        {"EncBitRate", PO_SETTING_INT, 2000, nullptr},
        {"EncKeyFrameInterval", PO_SETTING_INT, 9999, nullptr},
        {"ExpectedFrameRate", PO_SETTING_INT, 30, nullptr},
        {"BlockPacket", PO_SETTING_INT, 50, nullptr},
        {"UseMirrorDriver", PO_SETTING_INT, 0, nullptr},
        {"TVChannel", PO_SETTING_INT, 11, nullptr},
        {"HdtvChannel", PO_SETTING_INT, 120, nullptr},
        {"Signal", PO_SETTING_INT, 1, nullptr},
        {"CountryCode", PO_SETTING_INT, 82, nullptr},
        {"HubPort", PO_SETTING_INT, 5000, nullptr},
        {"HubHost", PO_SETTING_STRING, 0, "hub.example.com"},
        {"PublicAddressHost", PO_SETTING_STRING, 0, "www.example.com"},
        {"ReachabilityHost", PO_SETTING_STRING, 0, "www.example.com"},
        {"HomePageAddress", PO_SETTING_STRING, 0, "https://www.example.com/index.html"},
    };
    ScopedConfigHome home;
    PoConf_Reset();
    for (const Expected& e : expected) {
        const PO_SETTING* s = PoSettings_Find(e.key);
        ASSERT_NE(s, nullptr) << e.key;
        EXPECT_EQ(s->type, e.type) << e.key;
        if (e.type == PO_SETTING_INT) {
            EXPECT_EQ(s->defaultInt, e.number) << e.key;
            EXPECT_EQ(PoSettings_ReadInt(e.key), e.number) << e.key;  // nothing stored: the default
        } else {
            EXPECT_STREQ(s->defaultText, e.text) << e.key;
            char* value = PoSettings_ReadString(e.key);
            EXPECT_STREQ(value, e.text) << e.key;
            PoUtils_Free(value);
        }
    }
    const PO_SETTING* master = PoSettings_Find("MasterKey");
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(strlen(master->defaultText), 32u);
    EXPECT_STREQ(PoSettings_Find("EncBitRate")->section, "Option");
    EXPECT_STREQ(PoSettings_Find("TVChannel")->section, "LastStatus");
    EXPECT_STREQ(PoSettings_Find("CountryCode")->section, "TV");
    EXPECT_TRUE(PoSettings_Find("SecurityCode")->secret);
    EXPECT_TRUE(PoSettings_Find("RendevousUserPw")->secret);
    EXPECT_EQ(PoSettings_Table().size(), std::size(expected) + 1);
    PoConf_Reset();
}

TEST_F(AgentApp, NegativeOrWrongValuesReadAsTheDefault)
{
    // A stored negative number counts as no value: -5 reads as the default 2000, through
    // PoSettings_ReadInt as well as through the profile call.
    PoConf_WriteInt("EncBitRate", -5);
    EXPECT_EQ(PoSettings_ReadInt("EncBitRate"), 2000);
    EXPECT_EQ(theApp.MyGetProfileInt("Option", "EncBitRate", 2000), 2000);
    EXPECT_EQ(theApp.MyWriteProfileInt("Option", "EncBitRate", 1500), 1);
    // The section argument plays no part in the lookup: the 1500 written under Option is found
    // under another name too.
    EXPECT_EQ(theApp.MyGetProfileInt("Ignored", "EncBitRate", 2000), 1500);
}

TEST_F(AgentApp, SecretSettingsStayOutOfThePreferenceFile)
{
    EXPECT_EQ(theApp.MyWriteProfileString("", "SecurityCode", "topsecret-code"), 1);
    EXPECT_EQ(theApp.MyWriteProfileString("", "RendevousUserPw", "hub-password"), 1);
    EXPECT_EQ(theApp.MyWriteProfileString("", "RendevousUserId", "alice"), 1);
    std::string file = fileText(PoConf_GetFilePath());
    // Shows that the file was written and could be read. Without it the three absence checks that
    // follow would also pass on an empty text.
    EXPECT_NE(file.find("RendevousUserId"), std::string::npos);
    EXPECT_EQ(file.find("topsecret-code"), std::string::npos);
    EXPECT_EQ(file.find("hub-password"), std::string::npos);
    // Not even the name of a secret setting may appear, only its value's absence would be too
    // little.
    EXPECT_EQ(file.find("SecurityCode"), std::string::npos);
    char* code = theApp.MyGetProfileString("", "SecurityCode", "");
    EXPECT_STREQ(code, "topsecret-code");
    PoUtils_Free(code);
}

TEST_F(AgentApp, NormalStartLoadsTheSettingsAndFillsTheRecord)
{
    installed();
    PoConf_WriteInt("ServerPort", 2601);
    PoConf_WriteString("ServerVersion", "1.5");
    PoConf_WriteInt("UseHub", 1);
    PoConf_WriteInt("ShowInLan", 0);
    PoConf_WriteInt("AutoMute", 0);
    // Seventeen characters, one more than the record's field can hold, to exercise the cut to 16.
    PoConf_WriteString("RendevousUserId", "a-seventeen-chars");
    PoConf_WriteString("RendevousUserPw", "pw");
    PoConf_WriteString("ComputerName", "Studio");

    // The result tells whether this was a completed first start, so a normal start returns false
    // although it succeeded.
    EXPECT_FALSE(InitSystemInfo());
    EXPECT_EQ(g_windowShown.load(), 0);
    EXPECT_EQ(g_bServerStreamingOff.load(), 0);
    EXPECT_EQ(g_bHubLogin.load(), 1);
    EXPECT_EQ(g_bShowInLan.load(), 0);
    EXPECT_EQ(g_bAutoMute.load(), 0);
    EXPECT_EQ(g_bAutoStart.load(), 1);
    EXPECT_EQ(g_nServerPort.load(), 2601);
    // 1.5 has an exact binary form, so comparing the float for equality is sound.
    EXPECT_EQ(g_fServerVersion.load(), 1.5f);
    EXPECT_EQ(g_nAudioInputDevice, -1);
    EXPECT_NE(g_hSocketReleaseMutex, nullptr);
    EXPECT_NE(g_pNetworkBuffer, nullptr);
    char code[17];
    PoAgent_GetSecurityCode(code);
    EXPECT_STREQ(code, "secret12");

    // The record, byte for byte.
    Bytes expected(129, 0);
    memcpy(expected.data(), "a-seventeen-char", 16);   // cut to 16, byte 16 zero
    memcpy(expected.data() + 17, "pw", 2);
    const char* name = "Studio";
    // Two bytes per character with the low byte first: S lands at offset 34, t at 36 and the final
    // o at 44, while the bytes between them stay zero.
    for (int i = 0; name[i] != 0; ++i)
        expected[34 + 2 * i] = static_cast<uint8_t>(name[i]);
    // Null when no hardware address is available; the six bytes are then expected to be zero.
    uint8_t* mac = PoNet_GetMACaddress();
    if (mac != nullptr)
        memcpy(expected.data() + 68, mac, 6);
    PoUtils_Free(mac);
    expected[75] = 0x42;
    expected[79] = 10;
    uint32_t ip = PoNet_GetLocalIpAddress();
    // The address is already in network byte order and is copied as it is, into two fields. The
    // port that follows also appears twice, high byte first.
    memcpy(expected.data() + 83, &ip, 4);
    memcpy(expected.data() + 87, &ip, 4);
    expected[91] = 0x0A;  // 2601 = 0x0A29
    expected[92] = 0x29;
    expected[93] = 0x0A;
    expected[94] = 0x29;
    double version = 1.5;
    // Unlike the port, the version is stored in the machine's own byte order, as a plain copy of
    // the double.
    memcpy(expected.data() + 107, &version, 8);
    const auto* record = reinterpret_cast<const uint8_t*>(&theApp.m_serverInfo);
    EXPECT_EQ(Bytes(record, record + 129), expected);
    EXPECT_EQ(g_nServerLocalIP.load(), ip);
}

TEST_F(AgentApp, DefaultRecordPortAndVersion)
{
    installed();
    PoConf_WriteString("ServerVersion", "not a number");
    InitSystemInfo();
    const auto* record = reinterpret_cast<const uint8_t*>(&theApp.m_serverInfo);
    // 2500 is 0x09C4, stored high byte first.
    EXPECT_EQ(record[91], 0x09);  // 2500
    EXPECT_EQ(record[92], 0xC4);
    // The unary plus makes a temporary copy. The record is packed, and the macro's reference
    // parameters can't bind to a packed field.
    EXPECT_EQ(+theApp.m_serverInfo.serverVersion, 1.0);
    EXPECT_EQ(g_fServerVersion.load(), 1.0f);
    EXPECT_EQ(theApp.m_serverInfo.userId[0], 0);
}

TEST_F(AgentApp, PortOutsideTheRangeIsNotUsed)
{
    installed();
    // 70000 does not fit in 16 bits and would turn into 4464 if it were simply cut. The default
    // port is used instead.
    PoConf_WriteInt("ServerPort", 70000);
    InitSystemInfo();
    EXPECT_EQ(g_nServerPort.load(), 2500);
}

TEST_F(AgentApp, ShortCodeSwitchesServingOffAndRearmsTheFirstStart)
{
    // The start is otherwise a normal one, so the two-character code alone has to switch serving
    // off. Both stored flags go from 0 to 1, which makes the next start a first start again.
    installed("ab");
    EXPECT_FALSE(InitSystemInfo());
    EXPECT_EQ(g_bServerStreamingOff.load(), 1);
    // The fallback is 0 while 1 is expected, so a key that was never written fails the check.
    // Other reads of stored flags choose their fallback in the same way.
    EXPECT_EQ(PoConf_ReadInt("FirstStartAfterInstall", 0), 1);
    EXPECT_EQ(PoConf_ReadInt("InitialStatus", 0), 1);
}

TEST_F(AgentApp, SixteenCharacterCodeIsKeptWhole)
{
    // Nineteen characters go in and the first sixteen are kept. The buffer below needs 17 bytes,
    // the last for the terminating zero.
    installed("0123456789abcdefXYZ");
    InitSystemInfo();
    char code[17];
    PoAgent_GetSecurityCode(code);
    EXPECT_STREQ(code, "0123456789abcdef");
}

TEST_F(AgentApp, FirstStartWithACode)
{
    // The fake window stores nothing itself, it only returns this answer, so the code has to be in
    // the configuration beforehand.
    g_windowAnswer = 1;
    PoConf_WriteString("SecurityCode", "entered-in-window");  // what the window stores
    EXPECT_TRUE(InitSystemInfo());
    EXPECT_EQ(g_windowShown.load(), 1);
    EXPECT_EQ(theApp.m_bFirstStart, 1);
    EXPECT_EQ(PoConf_ReadInt("FirstStartAfterInstall", 1), 0);
    EXPECT_EQ(PoConf_ReadInt("InitialStatus", 1), 0);
    uint32_t octet = ntohl(PoNet_GetLocalIpAddress()) & 0xFF;
    EXPECT_EQ(PoConf_ReadInt("ServerPort", 0), static_cast<int>(2500 + octet));
    EXPECT_EQ(g_nServerPort.load(), 2500 + octet);
    EXPECT_EQ(g_bServerStreamingOff.load(), 0);

    // Start-up then opens the settings window; the gate is passed already.
    EXPECT_EQ(theApp.ShowMainWindow(), 1);
    EXPECT_EQ(theApp.m_bFirstStart, 0);
    EXPECT_EQ(g_windowShown.load(), 1);
    EXPECT_EQ(g_mainWindowShown.load(), 1);
}

TEST_F(AgentApp, FirstStartWithoutACodeLeavesServingOff)
{
    // The window is shown but yields no code. Both flags then stay at 1, so the next start asks
    // again, and the main window remains closed.
    g_windowAnswer = 0;
    EXPECT_FALSE(InitSystemInfo());
    EXPECT_EQ(g_bServerStreamingOff.load(), 1);
    EXPECT_EQ(PoConf_ReadInt("InitialStatus", 0), 1);
    EXPECT_EQ(PoConf_ReadInt("FirstStartAfterInstall", 0), 1);

    EXPECT_EQ(theApp.ShowMainWindow(), 0);
    EXPECT_EQ(g_mainWindowShown.load(), 0);
}

TEST_F(AgentApp, NoShellMeansNoCodeEntered)
{
    // With an empty link there is no window to call, and the start takes the same path as one
    // where the user entered nothing.
    PoShell_SetLink(PO_SHELL_LINK{});
    EXPECT_FALSE(InitSystemInfo());
    EXPECT_EQ(g_bServerStreamingOff.load(), 1);
}

TEST_F(AgentApp, PublicAddressLookup)
{
    {
        // The body ends in a newline, which must not be part of the returned address.
        TinyHttpServer server("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n203.0.113.7\n");
        PoConf_WriteString(PO_SETTING_PUBLIC_ADDRESS_HOST, server.hostSetting().c_str());
        char* ip = OSX_GetMyPublicIp();
        ASSERT_NE(ip, nullptr);
        EXPECT_STREQ(ip, "203.0.113.7");
        PoUtils_Free(ip);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(server.request().rfind("GET /getmyip.php HTTP/1.0\r\n", 0), 0u);
    }
    // Four answers that must give no address: an error status despite a valid body, a body that is
    // no address, a reply without a status line or headers, and an octet above 255.
    for (const char* response : {"HTTP/1.0 404 Not Found\r\n\r\n203.0.113.7", "HTTP/1.0 200 OK\r\n\r\n<html>",
                                 "203.0.113.7", "HTTP/1.0 200 OK\r\n\r\n999.1.2.3"}) {
        TinyHttpServer server(response);
        PoConf_WriteString(PO_SETTING_PUBLIC_ADDRESS_HOST, server.hostSetting().c_str());
        char* ip = OSX_GetMyPublicIp();
        EXPECT_EQ(ip, nullptr) << response;
        PoUtils_Free(ip);
    }
    PoConf_WriteString(PO_SETTING_PUBLIC_ADDRESS_HOST, deadHostSetting().c_str());
    EXPECT_EQ(OSX_GetMyPublicIp(), nullptr);
    // A port that is not a number makes the lookup fail instead of falling back to some default
    // port.
    PoConf_WriteString(PO_SETTING_PUBLIC_ADDRESS_HOST, "127.0.0.1:notaport");
    EXPECT_EQ(OSX_GetMyPublicIp(), nullptr);
}

TEST_F(AgentApp, AnUnknownPublicAddressLeavesPortForwardingOnButStartsNothing)
{
    // Without an address nothing is known about the router: no mapper, and
    // the setting stays as it was (the router tests cover the gateway paths).
    g_bAutoPortforward = 1;
    autoPortforwardChecker(nullptr);  // the service is unreachable
    EXPECT_EQ(g_bAutoPortforward.load(), 1);
    // The fallback 7 is a value the setting never takes, so reading it back proves that nothing
    // was stored.
    EXPECT_EQ(PoConf_ReadInt("AutoPortforward", 7), 7);
    EXPECT_EQ(g_hPortforwarding.load(), nullptr);

    g_bAutoPortforward = 0;
    autoPortforwardChecker(nullptr);  // switched off: nothing at all
    EXPECT_EQ(PoConf_ReadInt("AutoPortforward", 7), 7);
}

TEST_F(AgentApp, IpChangeUpdatesTheRecordAndTellsTheTray)
{
    installed();
    InitSystemInfo();
    // Keeps the router out of this test; only the record and the tray are of interest.
    g_bAutoPortforward = 0;
    {
        std::lock_guard<std::mutex> lock(g_trayLock);
        // Left over from earlier tests otherwise, since the vector is global.
        g_tray.clear();
    }
    PoMessageQueue_Init(trayRecorder);
    // A loopback address means that the network is gone. It is reported as such, and the record is
    // expected to carry the next, real address.
    EXPECT_EQ(ipChanged(0, htonl(INADDR_LOOPBACK), nullptr), 0);
    uint32_t newIp = htonl(0x0A010203);
    EXPECT_EQ(ipChanged(0, newIp, nullptr), 0);
    // The release delivers what was posted first, so g_tray is complete and no longer changing
    // when it is read below.
    PoMessageQueue_Release();
    EXPECT_EQ(g_nServerLocalIP.load(), newIp);
    EXPECT_EQ(+theApp.m_serverInfo.ipAddress, newIp);
    EXPECT_EQ(+theApp.m_serverInfo.ipAddress2, newIp);
    EXPECT_EQ(+theApp.m_serverInfo.port, htons(2500));
    ASSERT_EQ(g_tray.size(), 2u);
    EXPECT_EQ(g_tray[0].kind, static_cast<uintptr_t>(TRAY_KIND_NETWORK_DOWN));
    EXPECT_EQ(g_tray[1].kind, static_cast<uintptr_t>(TRAY_KIND_IP_CHANGED));
    EXPECT_EQ(g_tray[1].text, "10.1.2.3");
}

TEST_F(AgentApp, LanResponderFollowsTheSetting)
{
    installed();
    g_bAutoPortforward = 0;
    InitSystemInfo();
    ASSERT_EQ(g_bShowInLan.load(), 1);
    CommonInitNetworkExtra();
    EXPECT_NE(g_hBRDSocket.load(), nullptr);
    PoConf_WriteInt("ShowInLan", 0);
    // Storing the setting is not enough: InitSystemInfo has to load it into g_bShowInLan before
    // ReInitNetworkExtra can act on it and close the socket.
    InitSystemInfo();
    ReInitNetworkExtra();
    EXPECT_EQ(g_hBRDSocket.load(), nullptr);
}

TEST_F(AgentApp, StartUpOpensTheServerPortAndRestartsThroughTheController)
{
    // The whole life of the application runs twice, first with serving on and then with it off.
    // Everything the first pass installed must therefore be taken down again at the end of the
    // loop body.
    for (int servingOff : {0, 1}) {
        installed();
        int port = Support_FreeLoopbackPort();
        PoConf_WriteInt("ServerPort", port);
        PoConf_WriteInt("InitialStatus", servingOff);
        PoConf_WriteInt("ShowInLan", 0);
        PoConf_WriteInt("AutoPortforward", 0);
        {
            std::lock_guard<std::mutex> lock(g_trayLock);
            g_tray.clear();
            g_commands.clear();
        }
        // Changes one member of the link already in place, so the fake windows from SetUp stay
        // connected.
        PO_SHELL_LINK link = PoShell_GetLink();
        link.messageQueueHandler = trayRecorder;
        PoShell_SetLink(link);

        EXPECT_EQ(theApp.InitInstance(), 1);
        ASSERT_NE(theApp.m_pStreamer, nullptr);
        EXPECT_EQ(g_cStreamer.load(), theApp.m_pStreamer);
        EXPECT_EQ(theApp.m_pStreamer.load()->HasEndpoint(), servingOff == 0);
        PONET_IP address{htonl(INADDR_LOOPBACK), htons(static_cast<uint16_t>(port))};
        // Connecting from outside shows whether the port is really open, which HasEndpoint alone
        // would not: the probe must succeed when serving is on and fail when it is off.
        PONET_TCP_SOCKET* probe = PoNet_TcpOpen(&address, 2000);
        EXPECT_EQ(probe != nullptr, servingOff == 0) << "TCP on the server port";
        PoNet_TcpClose(probe);
        EXPECT_EQ(theApp.RestartStreamer(), 1);
        EXPECT_EQ(theApp.ExitInstance(), 1);

        // Order matters. The address checker stops first so that it posts nothing more, then the
        // queue delivers what is left to the recorder, and only then is the controller destroyed
        // and its pointer cleared.
        PoNet_IPCheckerClose();
        PoMessageQueue_Release();
        theApp.m_pStreamer.load()->PostNcDestroy();
        theApp.m_pStreamer = nullptr;
        PoHub_PortCheckerRelease();
        // Empty values replace the callbacks, so neither the next pass nor a later test calls into
        // this pass's objects.
        PoIntake_SetTarget(PO_INTAKE_TARGET{});
        DlgStreamer_SetLinks(PO_STREAMER_LINKS{});

        std::lock_guard<std::mutex> lock(g_trayLock);
        if (servingOff) {
            EXPECT_TRUE(g_tray.empty());
        } else {
            ASSERT_EQ(g_tray.size(), 1u);
            EXPECT_EQ(g_tray[0].kind, static_cast<uintptr_t>(TRAY_KIND_STARTED));
        }
        // Counted in both passes: RestartStreamer posts its command whether or not serving is on.
        ASSERT_EQ(g_commands.size(), 1u);  // the restart
        EXPECT_EQ(g_commands[0], static_cast<uintptr_t>(STREAMING_END));
    }
}

TEST(AgentAppDeath, WaitLimitEndsTheProcess)
{
    // The threadsafe style runs the test binary afresh for the child instead of only forking,
    // which matters because the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PoThread_SetWaitLimitAction(KillPoAgent);
            PoThread_SetWaitLimitMs(200);
            _PO_THREAD* stuck = PoThread_Create([](void*) { pause(); }, nullptr, "Stuck Worker");
            PoThread_Wait(stuck, 0);
        },
        ::testing::ExitedWithCode(255), "Stuck Worker");
}
