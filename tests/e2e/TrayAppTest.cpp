// The real RavlonMac with its status icon: under Xvfb with a tray host,
// driven through its test control channel and real clicks, also through a
// first start; and its sleep and wake against a login manager of the tests'
// own on a private system bus. Pictures of the tray, the menu and the bubble
// go to artefacts/.
#include "RavlonMacProcess.h"
#include "TestControlClient.h"
#include "TestClient.h"

#include "support/FakeLogind.h"
#include "support/NetNamespace.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: its macros (None, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr const char* kCode = "e2e-tray-code-1";

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The integer stored under key in the preference file, or -1.
long storedInt(const std::string& plist, const std::string& key)
{
    std::string text = fileText(plist);
    size_t at = text.find("<key>" + key + "</key>");
    if (at == std::string::npos)
        return -1;
    at = text.find("<integer>", at);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + 9));
}

// A TCP client is taken on the port.
bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The computer name of the LAN discovery reply, or "".
std::string lanName()
{
    POSERVERINFO_TAG record;
    if (TestClient_Discover(htonl(INADDR_LOOPBACK), 4951, 500, &record) != 0)
        return "";
    std::string name;
    for (int i = 0; i < 16 && record.computerName[2 * i] != 0; i++)
        name += static_cast<char>(record.computerName[2 * i]);
    return name;
}

std::string artefact(const std::string& name)
{
    mkdir("artefacts", 0755);
    char cwd[4096];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/artefacts/" + name;
}

// A 1280 x 800 display with a tray host in a 200 x 24 strip at its top
// right; both stopped by pid.
class TrayDesktop {
public:
    ~TrayDesktop()
    {
        if (m_tray > 0)
            Support_Stop(m_tray, 2000);
    }
    // "" when both run, else what failed.
    std::string Start()
    {
        if (!x.Start(1280, 800))
            return "no Xvfb";
        SpawnOptions options;
        options.env = {"DISPLAY=" + x.Name()};
        m_tray = Support_Spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                                "--heighttype", "pixel", "--height", "24", "--SetDockType", "true", "--transparent",
                                "false"},
                               options);
        return m_tray > 0 ? "" : "no trayer";
    }
    // The server shows its windows and icon here and answers on its control
    // socket: the socket's path.
    std::string Use(CRavlonMacProcess& server) const
    {
        server.SetDisplay(x.Name());
        server.AddEnvironment("QT_QPA_PLATFORM=xcb");
        std::string path = server.RuntimeDir() + "/control.sock";
        server.AddEnvironment("RAVLON_TEST_CONTROL=" + path);
        return path;
    }

    XvfbServer x;

private:
    pid_t m_tray = -1;
};

std::string xdotool(const XvfbServer& x, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.env = {"DISPLAY=" + x.Name()};
    std::string out;
    return Support_Run(argv, &out, 10000, options) == 0 ? out : std::string();
}

// The visible window of this title: its id, or "" at the deadline.
std::string waitWindow(const XvfbServer& x, const std::string& title, int ms = 20000)
{
    std::string id;
    Support_WaitFor(
        [&] {
            std::string out = xdotool(x, {"search", "--onlyvisible", "--name", "^" + title + "$"});
            id = out.substr(0, out.find('\n'));
            return !id.empty();
        },
        ms);
    return id;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

Rect windowGeometry(const XvfbServer& x, const std::string& id)
{
    Rect r;
    std::string out = xdotool(x, {"getwindowgeometry", "--shell", id});
    sscanf(out.c_str() + out.find("X="), "X=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &r.x, &r.y, &r.w, &r.h);
    return r;
}

// The icon's place once the tray host has put it into its strip at the top
// right (it is at 0,0 until then); an empty rectangle at the deadline.
Rect iconInTheStrip(const std::string& socketPath)
{
    Rect r;
    bool placed = Support_WaitFor(
        [&] {
            std::string state = control(socketPath, "state");
            size_t at = state.find("geometry=");
            r = Rect();
            if (at != std::string::npos)
                sscanf(state.c_str() + at + 9, "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h);
            return r.w > 0 && r.h > 0 && r.x >= 1280 - 200 && r.y < 24;
        },
        15000);
    return placed ? r : Rect();
}

// Pixels of the rectangle on the screen that are the serving icon's blue.
int bluePixels(const XvfbServer& x, const Rect& r)
{
    Display* display = XOpenDisplay(x.Name().c_str());
    if (display == nullptr || r.w <= 0 || r.h <= 0)
        return -1;
    XImage* image = XGetImage(display, DefaultRootWindow(display), r.x, r.y, static_cast<unsigned>(r.w),
                              static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
    int blue = -1;
    if (image != nullptr) {
        blue = 0;
        for (int j = 0; j < r.h; j++)
            for (int i = 0; i < r.w; i++) {
                unsigned long p = XGetPixel(image, i, j);
                int red = static_cast<int>((p >> 16) & 0xFF), green = static_cast<int>((p >> 8) & 0xFF),
                    b = static_cast<int>(p & 0xFF);
                if (b > 150 && b > red + 80 && b > green + 40)
                    blue++;
            }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return blue;
}

#define CHECK(cond, what)                                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return std::string(what) + "\n--- log ---\n" + server.Log();                           \
    } while (0)

std::string trayInNamespace()
{
    TrayDesktop desktop;
    if (std::string failed = desktop.Start(); !failed.empty())
        return failed;
    const XvfbServer& x = desktop.x;

    CRavlonMacProcess server;
    const int port = Support_FreeLoopbackPort();
    server.Prepare(port, kCode);
    server.SetInt("ShowInLan", 1);
    server.SetString("ComputerName", "LanBox");
    const std::string socketPath = desktop.Use(server);
    CHECK(server.Start(), "no start");

    // The icon sits in the tray host's strip at the top right.
    CHECK(waitControl(socketPath, "state", "visible=1|tray=1"), "no icon in the tray: " + control(socketPath, "state"));
    CHECK(waitControl(socketPath, "state", "serving=1 title=Turn off RavlonMac|icon=icon_16x16.png"),
          "state: " + control(socketPath, "state"));
    Rect icon = iconInTheStrip(socketPath);
    CHECK(icon.w > 0, "icon geometry: " + control(socketPath, "state"));
    CHECK(control(socketPath, "menu") ==
              "Turn off RavlonMac|Preference|-|RavlonMac website|About RavlonMac|-|Quit RavlonMac",
          "menu: " + control(socketPath, "menu"));

    // The start bubble hangs below the icon.
    CHECK(waitControl(socketPath, "bubble", "RavlonMac has been started."), "no bubble: " + control(socketPath, "bubble"));
    CHECK(waitControl(socketPath, "shot " + artefact("tray-and-bubble.png"), "ok"), "no picture");

    // A real left click on the icon opens the menu.
    std::string cx = std::to_string(icon.x + icon.w / 2), cy = std::to_string(icon.y + icon.h / 2);
    CHECK(x.Run({"xdotool", "mousemove", cx, cy, "click", "1"}) == 0, "xdotool");
    CHECK(waitControl(socketPath, "menuopen", "1"), "the click opened no menu");
    CHECK(waitControl(socketPath, "shot " + artefact("tray-menu.png"), "ok"), "no picture");
    x.Run({"xdotool", "key", "Escape"});
    CHECK(waitControl(socketPath, "menuopen", "0"), "the menu stayed open");

    CHECK(Support_WaitFor([&] { return accepts(port); }, 10000), "not serving at start");
    // Off: the question, then the port closes and the choice is stored.
    CHECK(waitControl(socketPath, "trigger 1", "ok"), "trigger");
    CHECK(waitControl(socketPath, "modal", "If you stop this computer"), "no stop question");
    CHECK(waitControl(socketPath, "answer ok", "ok"), "answer");
    CHECK(waitControl(socketPath, "state", "serving=0 title=Turn on RavlonMac|icon=16x16_normal_gray.png"),
          "state after off: " + control(socketPath, "state"));
    CHECK(Support_WaitFor([&] { return !accepts(port); }, 10000), "a client is still taken after switching off");
    CHECK(storedInt(server.PreferenceFile(), "InitialStatus") == 1, "InitialStatus not 1");
    CHECK(waitControl(socketPath, "bubble", "closed"), "the session restart left the bubble open");

    // On: no question, the port opens and the bubble says so.
    CHECK(waitControl(socketPath, "trigger 1", "ok"), "trigger");
    CHECK(waitControl(socketPath, "state", "serving=1 title=Turn off RavlonMac"), "state after on");
    CHECK(Support_WaitFor([&] { return accepts(port); }, 10000), "not serving after switching on");
    CHECK(waitControl(socketPath, "bubble", "RavlonMac has been started."), "no bubble after on");
    CHECK(storedInt(server.PreferenceFile(), "InitialStatus") == 0, "InitialStatus not 0");

    // A new port is served; the old one is given up.
    int newPort = Support_FreeLoopbackPort();
    CHECK(waitControl(socketPath, "post ChangeListenPort " + std::to_string(newPort), "ok"), "post");
    CHECK(Support_WaitFor([&] { return accepts(newPort); }, 10000), "the new port is not served");
    CHECK(!accepts(port), "the old port is still served");
    CHECK(storedInt(server.PreferenceFile(), "ServerPort") == newPort, "ServerPort not stored");
    // A port outside the user's range changes nothing.
    CHECK(waitControl(socketPath, "post ChangeListenPort 80", "ok"), "post");
    CHECK(storedInt(server.PreferenceFile(), "ServerPort") == newPort, "port 80 was taken");

    // A new name reaches the next LAN reply.
    CHECK(Support_WaitFor([&] { return lanName() == "LanBox"; }, 10000), "LAN reply: " + lanName());
    CHECK(waitControl(socketPath, "post ChangeComputerName Renamed", "ok"), "post");
    CHECK(Support_WaitFor([&] { return lanName() == "Renamed"; }, 10000), "LAN reply after rename: " + lanName());

    // Quit: the question, the quit marker, exit status 0.
    const std::string marker = server.RuntimeDir() + "/.RavlonMac.quit";
    CHECK(waitControl(socketPath, "trigger 7", "ok"), "trigger");
    CHECK(waitControl(socketPath, "modal", "If you quit this computer"), "no quit question");
    CHECK(waitControl(socketPath, "answer ok", "ok"), "answer");
    int status = server.Signal(0, 20000);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "quit status " + std::to_string(status));
    CHECK(access(marker.c_str(), F_OK) == 0, "no quit marker");

    // The next start removes it once start-up is done.
    CHECK(server.Start(), "no second start");
    CHECK(Support_WaitFor([&] { return access(marker.c_str(), F_OK) != 0; }, 15000), "the marker stayed");
    CHECK(server.Signal(SIGKILL, 10000) != -1, "no end");
    return "";
}

std::string firstRunInNamespace()
{
    TrayDesktop desktop;
    if (std::string failed = desktop.Start(); !failed.empty())
        return failed;
    const XvfbServer& x = desktop.x;

    // A first start: no code yet, nothing outside contacted.
    CRavlonMacProcess server;
    server.PrepareNoOutsideContact();
    server.SetInt("AutoMute", 0);
    const std::string socketPath = desktop.Use(server);
    CHECK(server.Start(), "no start");

    // While the first window asks for the code, nothing serves: the grey
    // icon in the tray and "Turn on".
    std::string codeWindow = waitWindow(x, "Ravlon - Security Code");
    CHECK(!codeWindow.empty(), "no security-code window");
    CHECK(waitControl(socketPath, "state", "visible=1|tray=1"), "no icon in the tray: " + control(socketPath, "state"));
    std::string state = control(socketPath, "state");
    CHECK(state.find("title=Turn on RavlonMac|icon=16x16_normal_gray.png") != std::string::npos,
          "state in the first window: " + state);
    CHECK(control(socketPath, "menu") ==
              "Turn on RavlonMac|Preference|-|RavlonMac website|About RavlonMac|-|Quit RavlonMac",
          "menu: " + control(socketPath, "menu"));
    Rect icon = iconInTheStrip(socketPath);
    CHECK(icon.w > 0, "icon geometry: " + control(socketPath, "state"));
    CHECK(waitControl(socketPath, "shot " + artefact("tray-first-run.png"), "ok"), "no picture");
    CHECK(bluePixels(x, icon) == 0, "the icon shows serving: " + std::to_string(bluePixels(x, icon)));

    // The code given, start-up goes on with the hub join window: still not
    // finished, still grey.
    xdotool(x, {"windowfocus", "--sync", codeWindow});
    xdotool(x, {"type", "--delay", "30", kCode});
    xdotool(x, {"key", "Return"});
    std::string hubWindow = waitWindow(x, "Join HUB");
    CHECK(!hubWindow.empty(), "no hub join window");
    state = control(socketPath, "state");
    CHECK(state.find("title=Turn on RavlonMac|icon=16x16_normal_gray.png") != std::string::npos,
          "state in the hub join window: " + state);

    // Skipped: start-up ends, serving is on, the icon turns blue.
    xdotool(x, {"windowfocus", "--sync", hubWindow});
    xdotool(x, {"key", "Escape"});
    CHECK(waitControl(socketPath, "state", "serving=1 title=Turn off RavlonMac|icon=icon_16x16.png"),
          "state after start-up: " + control(socketPath, "state"));
    CHECK(Support_WaitFor([&] { return bluePixels(x, icon) > 20; }, 10000),
          "the icon does not show serving: " + std::to_string(bluePixels(x, icon)));
    CHECK(waitControl(socketPath, "shot " + artefact("tray-first-run-done.png"), "ok"), "no picture");

    // A completed first start opens the settings window, centred.
    std::string settings = waitWindow(x, "General");
    CHECK(!settings.empty(), "no settings window");
    Rect frame;
    CHECK(Support_WaitFor(
              [&] {
                  frame = windowGeometry(x, settings);
                  return frame.w > 0 && std::abs(frame.x + frame.w / 2 - 640) <= 1 &&
                         std::abs(frame.y + frame.h / 2 - 400) <= 1;
              },
              10000),
          "settings window at " + std::to_string(frame.x) + "," + std::to_string(frame.y) + " size " +
              std::to_string(frame.w) + "x" + std::to_string(frame.h));
    CHECK(server.Signal(SIGKILL, 10000) != -1, "no end");
    return "";
}

std::string sleepInNamespace()
{
    int argc = 1;
    char name[] = "test_e2e";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    CFakeLogind logind;
    if (!logind.Start())
        return "no fake login manager";

    CRavlonMacProcess server;
    const int port = Support_FreeLoopbackPort();
    server.Prepare(port, kCode);
    const std::string socketPath = server.RuntimeDir() + "/control.sock";
    server.AddEnvironment("DBUS_SYSTEM_BUS_ADDRESS=" + logind.Address());
    server.AddEnvironment("RAVLON_TEST_CONTROL=" + socketPath);
    CHECK(server.Start(), "no start");
    CHECK(Support_WaitFor([&] { return logind.HeldInhibitors() == 1; }, 15000), "no inhibitor taken at start");
    CHECK(logind.LastInhibit() == "sleep/delay", "inhibitor " + logind.LastInhibit());
    CHECK(Support_WaitFor([&] { return accepts(port); }, 10000), "not serving at start");

    // Sleep: the port is closed by the time the inhibitor is let go.
    logind.PrepareForSleep(true);
    CHECK(Support_WaitFor([&] { return logind.HeldInhibitors() == 0; }, 15000), "the inhibitor was kept");
    CHECK(!accepts(port), "the port was still open when the inhibitor was released");
    CHECK(waitControl(socketPath, "state", "serving=0 title=Turn on RavlonMac"), "menu after sleep");
    CHECK(storedInt(server.PreferenceFile(), "InitialStatus") == 0, "sleep wrote InitialStatus");

    // Wake: serving was on, so it is on again, with a new inhibitor.
    logind.PrepareForSleep(false);
    CHECK(Support_WaitFor([&] { return accepts(port); }, 15000), "not serving after wake");
    CHECK(logind.HeldInhibitors() == 1 && logind.InhibitCalls() == 2, "no new inhibitor after wake");
    CHECK(waitControl(socketPath, "state", "serving=1 title=Turn off RavlonMac"), "menu after wake");
    CHECK(waitControl(socketPath, "bubble", "RavlonMac has been started."), "no bubble after wake");

    // Switched off by the user: sleep and wake leave it off.
    CHECK(waitControl(socketPath, "trigger 1", "ok"), "trigger");
    CHECK(waitControl(socketPath, "modal", "If you stop this computer"), "no stop question");
    CHECK(waitControl(socketPath, "answer ok", "ok"), "answer");
    CHECK(Support_WaitFor([&] { return !accepts(port); }, 10000), "still serving after off");
    logind.PrepareForSleep(true);
    CHECK(Support_WaitFor([&] { return logind.HeldInhibitors() == 0; }, 15000), "the inhibitor was kept");
    logind.PrepareForSleep(false);
    CHECK(Support_WaitFor([&] { return logind.HeldInhibitors() == 1; }, 15000), "no inhibitor after wake");
    CHECK(!Support_WaitFor([&] { return accepts(port); }, 2000), "serving came back after the user switched it off");
    CHECK(waitControl(socketPath, "state", "serving=0 title=Turn on RavlonMac"), "menu after the second wake");
    CHECK(storedInt(server.PreferenceFile(), "InitialStatus") == 1, "the user's choice was not kept");
    return "";
}

#undef CHECK

void runInNamespace(std::string (*body)())
{
    auto result = RunInNetNamespace(body);
    if (!result)
        GTEST_SKIP() << "no private network namespace";
    EXPECT_EQ(*result, "");
}

TEST(RavlonMacTray, IconMenuSwitchPortNameAndQuitUnderATrayHost)
{
    runInNamespace(trayInNamespace);
}

TEST(RavlonMacTray, TheFirstStartShowsTheGreyIconAndTurnOnUntilItEndsThenTheCentredSettings)
{
    runInNamespace(firstRunInNamespace);
}

TEST(RavlonMacTray, SleepClosesThePortBeforeTheInhibitorGoesAndWakeRestoresServing)
{
    runInNamespace(sleepInNamespace);
}

} // namespace
