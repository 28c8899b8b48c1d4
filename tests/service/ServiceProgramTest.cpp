// RavlonMacService as a program, laid out next to a stub RavlonMac: SIGTERM
// ends it with its text and the signal's number, and a second service of the
// same user ends at once.
#include "ServiceProcess.h"
#include "StubFolder.h"
#include "platform/Processes.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace {

// Each test gets its own folder with both programs and its own log, so services of different tests
// don't meet in one runtime folder. Without root the tests are skipped, since the keeper could not
// create the namespace.
class ServiceProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the service runs in a PID namespace of its own, which needs root";
    }

    std::vector<std::string> env() const
    {
        return Service_Environment({"XDG_RUNTIME_DIR=" + m_folder.RuntimeDir(),
                                    "XDG_CONFIG_HOME=" + m_folder.ConfigDir(), "HOME=" + m_folder.ConfigDir()});
    }
    // Reads the whole file again on each call. A log that does not exist yet gives an empty text,
    // so waitForLog can start polling before the service has written anything.
    std::string log() const
    {
        std::ifstream in(m_log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool waitForLog(const std::string& text) const
    {
        return Support_WaitFor([&] { return log().find(text) != std::string::npos; }, 15000);
    }
    bool stubRuns() const { return PoProcess_FindOwn(m_folder.Program().c_str(), nullptr) == 1; }

    CStubFolder m_folder{true};
    // Built from m_folder, which therefore has to be declared before it.
    std::string m_log = m_folder.RuntimeDir() + "/service.log";
};

} // namespace

TEST_F(ServiceProgram, SigtermWritesItsTextStopsTheThreadAndExitsWith15)
{
    CServiceProcess service;
    ASSERT_TRUE(service.Start(m_folder.Service(), env(), m_log));
    ASSERT_TRUE(waitForLog("RavlonMac is not running. launch RavlonMac")) << log();
    ASSERT_TRUE(Support_WaitFor([&] { return stubRuns(); }, 10000)) << log();
    std::string text = log();
    EXPECT_NE(text.find("RavlonMacService thread run."), std::string::npos);
    EXPECT_NE(text.find("'RavlonMacService' thread is created."), std::string::npos) << "runtime diagnostics are on";

    pid_t pid = -1;
    // The pid is looked up from the test's side, because the service object only knows its keeper.
    ASSERT_EQ(PoProcess_FindOwn(m_folder.Service().c_str(), &pid), 1);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // The service catches the signal and exits with 15 itself. Had the signal killed it, Wait
    // would give 128 + 15 = 143.
    EXPECT_EQ(service.Wait(15000), 15) << log();
    text = log();
    size_t said = text.find("RavlonMacService terminated due to a term signal.\n");
    size_t ended = text.find("RavlonMacService thread ended.\n");
    EXPECT_NE(said, std::string::npos) << text;
    EXPECT_NE(ended, std::string::npos) << text;
    // The signal's text has to come before the thread's last line, so the offsets are compared and
    // not just their presence.
    EXPECT_LT(said, ended);
    EXPECT_TRUE(Support_WaitFor([&] { return !stubRuns(); }, 10000)) << "the namespace ends with the service";
}

TEST_F(ServiceProgram, ASecondServiceOfTheSameUserEndsAtOnce)
{
    CServiceProcess first;
    ASSERT_TRUE(first.Start(m_folder.Service(), env(), m_log));
    ASSERT_TRUE(waitForLog("RavlonMacService thread run.")) << log();

    std::string secondLog = m_folder.RuntimeDir() + "/second.log";
    CServiceProcess second;
    ASSERT_TRUE(second.Start(m_folder.Service(), env(), secondLog));
    // The second service gets the same runtime folder as the first but a log of its own, so its
    // refusal can't be confused with the first one's output.
    EXPECT_EQ(second.Wait(15000), 0);
    std::ifstream in(secondLog);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("RavlonMacService is already running."), std::string::npos) << s.str();
    EXPECT_EQ(s.str().find("launch RavlonMac"), std::string::npos);
    // With a timeout of 0 this is a single look: -1 means the keeper has not ended, and so neither
    // has the first service.
    EXPECT_EQ(first.Wait(0), -1) << "the first service still runs";
}

TEST_F(ServiceProgram, ItsTextsGoToTheSystemLog)
{
    // A folder stands for /dev in the service's namespace; its "log" is ours.
    std::string dev = m_folder.RuntimeDir() + "/dev";
    ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
    int syslog = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(syslog, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dev + "/log";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(syslog, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    CServiceProcess service;
    ASSERT_TRUE(service.Start(m_folder.Service(), env(), m_log, dev));
    std::string entries;
    auto received = [&](const std::string& text) {
        return Support_WaitFor(
            [&] {
                char entry[1024];
                pollfd p{syslog, POLLIN, 0};
                while (poll(&p, 1, 0) == 1) {
                    ssize_t n = recv(syslog, entry, sizeof entry, 0);
                    if (n > 0)
                        entries.append(entry, static_cast<size_t>(n)).append("|");
                }
                return entries.find(text) != std::string::npos;
            },
            15000);
    };
    EXPECT_TRUE(received("RavlonMacService[1]: RavlonMacService thread run.")) << entries << "\n" << log();
    EXPECT_TRUE(received("RavlonMacService[1]: RavlonMac is not running. launch RavlonMac")) << entries;
    EXPECT_EQ(entries.rfind("<11>", 0), 0u) << "user facility, error level: " << entries;
    close(syslog);
}

TEST_F(ServiceProgram, ARavlonMacStartedFromAnotherFolderCountsAsRunning)
{
    CTempDir other;
    chmod(other.path().c_str(), 0755);
    std::string elsewhere = other / "RavlonMac";
    ASSERT_TRUE(Stub_Copy(SERVICE_STUB_PATH, elsewhere));

    CServiceProcess service;
    ASSERT_TRUE(service.Start(m_folder.Service(), env(), m_log, std::string(), elsewhere));
    ASSERT_TRUE(waitForLog("RavlonMacService thread run.")) << log();
    // The first check runs at once, the next 3 s later.
    ASSERT_TRUE(Support_WaitFor([&] { return PoProcess_FindOwn(elsewhere.c_str(), nullptr) == 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(log().find("launch RavlonMac"), std::string::npos) << log();
    EXPECT_FALSE(stubRuns()) << "the installed program was started beside the other one";
}
