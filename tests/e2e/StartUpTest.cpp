// RavlonMac started for real with a prepared preference file: the start-up
// log, the secret settings moved out of the file, and the crash path.
#include "RavlonMacProcess.h"
#include "support/PublicAddressService.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(RavlonMacStartUp, StartsWithoutHubRouterOrTrayAndKeepsSecretsOutOfTheFile)
{
    CRavlonMacProcess server;
    server.Prepare(Support_FreeLoopbackPort(), "e2e-secret-code");
    server.SetString("RendevousUserPw", "hub-secret");
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("RavlonMac build: 1.0 (5024)", 10000)) << server.Log();
    // Start-up has read the secrets: they now live in the credential store.
    ASSERT_TRUE(server.WaitForLog("[Credentials]", 10000)) << server.Log();
    // The file loses them once the store holds them.
    EXPECT_TRUE(Support_WaitFor([&] { return fileText(server.PreferenceFile()).find("secret") == std::string::npos; },
                                10000));
    EXPECT_TRUE(server.Running());
    std::string plist = fileText(server.PreferenceFile());
    EXPECT_EQ(plist.find("e2e-secret-code"), std::string::npos);
    EXPECT_EQ(plist.find("hub-secret"), std::string::npos);
    EXPECT_NE(plist.find("ServerPort"), std::string::npos);
    EXPECT_EQ(server.Log().find("e2e-secret-code"), std::string::npos);
}

TEST(RavlonMacStartUp, AutomaticUpdateCheckAsksAtStartWithoutTheSettingsWindow)
{
    // The settings window is never opened: the start itself hands
    // "AutoUpdateCheck" (absent: on) to the updater, which asks at once.
    CPublicAddressService updates("0.1\n");
    CRavlonMacProcess server;
    server.Prepare(Support_FreeLoopbackPort(), "e2e-secret-code");
    server.SetString("UpdateCheckAddress", "http://" + updates.hostSetting() + "/version.txt");
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(Support_WaitFor([&] { return updates.requests() > 0; }, 30000)) << server.Log();
    EXPECT_EQ(updates.lastRequestLine(), "GET /version.txt HTTP/1.1");
    EXPECT_TRUE(server.Running());
}

TEST(RavlonMacStartUp, FatalSignalWritesTheCrashReportAndExits255)
{
    for (int signal : {SIGSEGV, SIGTERM}) {
        CRavlonMacProcess server;
        server.Prepare(Support_FreeLoopbackPort(), "e2e-secret-code");
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(server.WaitForLog("RavlonMac build:", 10000));
        int status = server.Signal(signal, 10000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 255);
        std::string log = server.Log();
        std::string name = signal == SIGSEGV ? "segv" : "term";
        EXPECT_NE(log.find("RavlonMac terminated due to a " + name + " signal\nBuild: 1.0 (5024)\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find("Signal Number: " + std::to_string(signal) + "\n"), std::string::npos);
        EXPECT_NE(log.find("\nBacktrace:\nNo backtrace available on this architecture"), std::string::npos);
    }
}
