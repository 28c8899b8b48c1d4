// The first start of the real RavlonMac on Xvfb, from a preference file
// without any first-start setting: the security-code window asks, and a
// client is served with the code typed into it; closed without a code the
// server does not serve. Each case runs in a network of its own.
#include "RavlonMacProcess.h"
#include "TestControlClient.h"
#include "TestClient.h"

#include "PoNetCommand.h"
#include "PoUtils.h"
#include "support/NetNamespace.h"
#include "support/Subprocess.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

// Last: its macros (None, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace {

constexpr const char* kCode = "first-code-42";

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An integer of the preference file, or -1.
int plistInt(const std::string& path, const std::string& key)
{
    std::smatch m;
    std::string text = fileText(path);
    if (std::regex_search(text, m, std::regex("<key>" + key + "</key>\\s*<integer>(-?[0-9]+)</integer>")))
        return std::stoi(m[1]);
    return -1;
}

class FirstStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_display.Start(1280, 720));
        ASSERT_TRUE(m_display.Fill(0, 0, 1280, 720, XvfbRgb(30, 90, 160)));
        // Nothing outside is contacted; no first-start setting, no code.
        m_server.PrepareNoOutsideContact();
        m_server.SetDisplay(m_display.Name());
        // Real windows on the X display, so the test can type into them.
        m_server.AddEnvironment("QT_QPA_PLATFORM=xcb");
        m_server.AddEnvironment("RAVLON_TEST_CONTROL=" + ControlSocket());
        ASSERT_TRUE(m_server.Start());
    }

    std::string ControlSocket() const { return m_server.RuntimeDir() + "/control.sock"; }

    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "RavlonMac's log:\n%s\n", m_server.Log().c_str());
    }

    int Xdotool(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions options;
        options.env = {"DISPLAY=" + m_display.Name()};
        std::string ignored;
        return Support_Run(argv, out ? out : &ignored, 10000, options);
    }

    // The visible window of this title: its id, or 0 at the deadline.
    unsigned long WaitForWindow(const std::string& title, int timeoutMs)
    {
        unsigned long id = 0;
        Support_WaitFor(
            [&] {
                std::string out;
                if (Xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}, &out) != 0)
                    return false;
                id = std::strtoul(out.c_str(), nullptr, 10);
                return id != 0;
            },
            timeoutMs);
        return id;
    }

    bool Type(unsigned long window, const std::string& text)
    {
        std::string id = std::to_string(window);
        return Xdotool({"windowfocus", "--sync", id}) == 0 && Xdotool({"type", "--delay", "30", text}) == 0;
    }

    bool Key(unsigned long window, const std::string& key)
    {
        std::string id = std::to_string(window);
        return Xdotool({"windowfocus", "--sync", id}) == 0 && Xdotool({"key", key}) == 0;
    }

    // What the window manager's close button sends.
    bool Close(unsigned long window)
    {
        Display* x = XOpenDisplay(m_display.Name().c_str());
        if (!x)
            return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        Status sent = XSendEvent(x, window, False, NoEventMask, &event);
        XSync(x, False);
        XCloseDisplay(x);
        return sent != 0;
    }

    int ServerPort(int timeoutMs)
    {
        int port = -1;
        Support_WaitFor([&] { return (port = plistInt(m_server.PreferenceFile(), "ServerPort")) > 0; }, timeoutMs);
        return port;
    }

    std::unique_ptr<CTestClient> Connect(int port, int deadlineMs)
    {
        std::unique_ptr<CTestClient> client;
        bool ok = Support_WaitFor(
            [&] {
                client = std::make_unique<CTestClient>();
                return client->ConnectUdp(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port)) &&
                       client->OpenSession(1000);
            },
            deadlineMs);
        return ok ? std::move(client) : nullptr;
    }

    // First: the server and the display start inside. A first start takes a
    // fixed port (2500 + the last octet of the local address).
    CPrivateNetwork m_network{"first-start-port"};
    XvfbServer m_display;
    CRavlonMacProcess m_server;
};

} // namespace

TEST_F(FirstStart, TheCodeTypedIntoTheFirstWindowLetsAClientInAndStream)
{
    unsigned long window = WaitForWindow("Ravlon - Security Code", 20000);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(plistInt(m_server.PreferenceFile(), "FirstStartAfterInstall"), -1);
    ASSERT_TRUE(Type(window, kCode));
    ASSERT_TRUE(Key(window, "Return"));

    int port = ServerPort(10000);
    ASSERT_GT(port, 0);
    EXPECT_GE(port, 2500);
    EXPECT_LE(port, 2755);
    if (m_network.Private()) {
        EXPECT_EQ(port, 2500) << "offline (only loopback), a first start listens on 2500";
    }
    auto client = Connect(port, 15000);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Authenticate(kCode, 5000), 1);
    PO_STREAMING_START_REPLY reply;
    ASSERT_TRUE(client->StartStream(PO_CHANNEL_DESKTOP, 640, 360, &reply, 10000));
    EXPECT_EQ(+reply.result, 1);
    TestClientMessage frame;
    EXPECT_TRUE(client->WaitFor(VIDEO_FRAME, 10000, &frame));

    // The first start goes on with the hub join window; skipped, and the
    // sound check (no sound server here) dismissed.
    unsigned long hub = WaitForWindow("Join HUB", 10000);
    ASSERT_NE(hub, 0u);
    ASSERT_TRUE(Key(hub, "Escape"));
    unsigned long sound = WaitForWindow("Checking system sound...", 10000);
    ASSERT_NE(sound, 0u);
    EXPECT_TRUE(Support_WaitFor([&] { return plistInt(m_server.PreferenceFile(), "AutoMute") == 0; }, 10000));
    ASSERT_TRUE(Key(sound, "Escape"));

    EXPECT_EQ(plistInt(m_server.PreferenceFile(), "FirstStartAfterInstall"), 0);
    EXPECT_EQ(plistInt(m_server.PreferenceFile(), "InitialStatus"), 0);
    EXPECT_EQ(plistInt(m_server.PreferenceFile(), "UseHub"), -1);
    EXPECT_EQ(fileText(m_server.PreferenceFile()).find(kCode), std::string::npos);
    EXPECT_NE(fileText(m_server.ConfigDir() + "/com.quenbrook.RavlonMac.secrets").find(kCode), std::string::npos);
    EXPECT_EQ(m_server.Log().find(kCode), std::string::npos);
    EXPECT_TRUE(m_server.Running());
}

TEST_F(FirstStart, ClosingTheFirstWindowLeavesServingOff)
{
    unsigned long window = WaitForWindow("Ravlon - Security Code", 20000);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(Type(window, kCode));  // typed, never applied
    ASSERT_TRUE(Close(window));
    ASSERT_TRUE(Support_WaitFor([&] { return plistInt(m_server.PreferenceFile(), "InitialStatus") == 1; }, 10000));
    int port = ServerPort(10000);
    ASSERT_GT(port, 0);
    EXPECT_NE(plistInt(m_server.PreferenceFile(), "FirstStartAfterInstall"), 0);
    // No endpoint is opened: the server holds no socket on its port (another
    // test's server may take the free port meanwhile, so no client is asked).
    EXPECT_TRUE(waitControl(ControlSocket(), "state", "serving=0"));
    EXPECT_EQ(Support_ProcessBindsPort(m_server.Pid(), port), 0);
    EXPECT_EQ(WaitForWindow("Join HUB", 1000), 0u);
    EXPECT_TRUE(waitControl(ControlSocket(), "state", "serving=0 title=Turn on RavlonMac"))
        << control(ControlSocket(), "state");
    EXPECT_TRUE(m_server.Running());
    EXPECT_EQ(fileText(m_server.ConfigDir() + "/com.quenbrook.RavlonMac.secrets").find(kCode), std::string::npos);
}
