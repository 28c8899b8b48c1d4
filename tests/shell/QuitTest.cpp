// Quit from the menu while the message queue's thread is still inside the
// stream controller: a movie start that waits for a slow helper, or a call
// that outlasts quit's wait. Quit frees nothing such a call still uses, and
// does not wait for the helper. The real controller, message-queue handler
// and device source; the helper is the stand-in, in an IPC namespace of the
// test's own; the endpoint facade is the engine tests' fake.
#include "AppController.h"
#include "DlgStreamer.h"
#include "MessageQueueHandler.h"
#include "PoAgentApp.h"
#include "PoCaptureSource_Device.h"
#include "PoFramesmith.h"
#include "PoMediaPath.h"
#include "PoMessageQueue.h"
#include "PoNetCommand.h"
#include "ShellTestApp.h"
#include "engine/StreamerHarness.h"
#include "support/Subprocess.h"
#include "support/TempPreferences.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <sys/prctl.h>
#include <thread>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using streamer_test::FakeNetwork;
using streamer_test::ReplyOf;
using streamer_test::Sent;

// A handler call that stays in the controller until the test lets it go.
struct HeldCall {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false, left = false;
};
HeldCall* g_held = nullptr;

PO_STREAMER_LINKS links(FakeNetwork& net)
{
    PO_STREAMER_LINKS l{};
    l.network = net.Table();
    l.media.killHelper = KillFramesmith;
    // ROOTLIST: waits until released, then answers through the controller.
    l.media.rootList = [](void* controller) {
        HeldCall& held = *g_held;
        std::unique_lock<std::mutex> lock(held.mutex);
        held.entered = true;
        held.changed.notify_all();
        held.changed.wait(lock, [&] { return held.released; });
        lock.unlock();
        uint8_t reply[4] = {1, 2, 3, 4};
        static_cast<CDlgStreamer*>(controller)->SendData(ROOTLIST_REPLY, reply, sizeof reply, 0);
        lock.lock();
        held.left = true;
        held.changed.notify_all();
    };
    return l;
}

class Quit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (unshare(CLONE_NEWIPC) != 0)
            GTEST_SKIP() << "no private IPC namespace (needs CAP_SYS_ADMIN)";
        ShellTestApp();
        setenv("XDG_RUNTIME_DIR", m_runtime.path().c_str(), 1);
        const std::string folder = m_media.path();
        std::ofstream(folder + "/a.mov") << "x";
        const char* folders[] = {folder.c_str()};
        PoMediaPath_SetFolders(folders, 1);
        setenv("FAKE_HELPER_MODE", "late", 1);
        setenv("FAKE_HELPER_LATE_MS", "8000", 1);
        Framesmith_SetProgramPath(FAKE_FRAMESMITH_PATH);

        g_held = &m_held;
        DlgStreamer_SetLinks(links(m_net));
        PoCapture_SetDeviceSourceFactory(PoCaptureSourceDevice_Create);
        g_bServerStreamingOff = 0;
        theApp.m_pStreamer = new CDlgStreamer();
        theApp.m_pStreamer.load()->Create();
        PoMessageQueue_Init(message_queue_handler);
    }
    void TearDown() override
    {
        KillFramesmith();
        Framesmith_SetProgramPath(nullptr);
        PoCapture_SetDeviceSourceFactory(nullptr);
        DlgStreamer_SetLinks(PO_STREAMER_LINKS{});
        g_held = nullptr;
        unsetenv("FAKE_HELPER_MODE");
        unsetenv("FAKE_HELPER_LATE_MS");
        unsetenv("XDG_RUNTIME_DIR");
    }

    // The menu's quit, its question answered with OK.
    void quitFromTheMenu()
    {
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            for (QAbstractButton* b : box->buttons())
                if (b->text() == "OK")
                    b->click();
            timer->stop();
            timer->deleteLater();
        });
        timer->start(10);
        m_controller.doStreamerTerminate();
    }

    static void postMovieStart()
    {
        PO_STREAMING_START_REQUEST request{};
        request.clientWidth = 640;
        request.clientHeight = 480;
        request.stream.channel = PO_CHANNEL_MOVIE;
        request.stream.index = 0;
        const char path[] = "\\a.mov";
        for (size_t i = 0; path[i]; i++)
            request.stream.path[i] = static_cast<uint16_t>(path[i]);
        request.stream.pathLength = static_cast<uint32_t>(2 * sizeof path);
        PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{STREAMING_START}), &request,
                            sizeof request);
    }

    bool quitMarkerExists() const { return access((m_runtime / ".RavlonMac.quit").c_str(), F_OK) == 0; }

    CTempPreferences m_prefs;
    CTempDir m_runtime, m_media;
    FakeNetwork m_net;
    HeldCall m_held;
    AppController m_controller;
};

// The helper reports that it runs only after 8 s. Quit calls the start off:
// the client is told it failed, the helper is ended, and only then is the
// controller freed.
TEST_F(Quit, DuringASlowMovieStartTheStartGivesUpAndNothingInUseIsFreed)
{
    postMovieStart();
    ASSERT_TRUE(Support_WaitFor([] { return Framesmith_Pid(nullptr) > 0; }, 20000));
    quitFromTheMenu();

    std::vector<Sent> replies = m_net.Of(STREAMING_START_REPLY);
    ASSERT_EQ(replies.size(), 1u);
    PO_STREAMING_START_REPLY reply = ReplyOf(replies[0]);
    EXPECT_EQ(reply.channel, PO_CHANNEL_MOVIE);
    EXPECT_EQ(reply.result, 0);
    // Ended: the kill is sent at once, its end is seen when it is reaped.
    EXPECT_TRUE(Support_WaitFor([] { return Framesmith_Pid(nullptr) == 0; }, 5000));
    EXPECT_EQ(m_net.Released(), 1);
    EXPECT_EQ(m_net.UseAfterRelease(), 0);
    EXPECT_EQ(theApp.m_pStreamer.load(), nullptr);
    EXPECT_EQ(g_cStreamer.load(), nullptr);
    EXPECT_TRUE(quitMarkerExists());
}

// A call that is still inside the controller when quit's wait ends keeps it:
// quit leaves the controller (and the queue) to the process's end, and the
// call goes on with them when it resumes.
TEST_F(Quit, ACallThatOutlastsTheWaitKeepsTheController)
{
    CDlgStreamer* controller = theApp.m_pStreamer;
    PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{ROOTLIST}), nullptr, 0);
    {
        std::unique_lock<std::mutex> lock(m_held.mutex);
        ASSERT_TRUE(m_held.changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_held.entered; }));
    }
    quitFromTheMenu();
    EXPECT_TRUE(quitMarkerExists());
    EXPECT_EQ(theApp.m_pStreamer.load(), nullptr);
    EXPECT_EQ(g_cStreamer.load(), controller);
    EXPECT_EQ(m_net.Released(), 0);

    {
        std::unique_lock<std::mutex> lock(m_held.mutex);
        m_held.released = true;
        m_held.changed.notify_all();
        ASSERT_TRUE(m_held.changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_held.left; }));
    }
    EXPECT_EQ(m_net.Count(ROOTLIST_REPLY), 1u);
    EXPECT_EQ(m_net.UseAfterRelease(), 0);

    // What the process's end would take care of.
    PoMessageQueue_Release();
    controller->PostNcDestroy();
}

// A session end's restart thread is inside the controller (ending the
// channels) when quit comes: quit waits for the restart to end before it
// frees the controller and the queue, and nothing is used after release.
TEST_F(Quit, ASessionRestartUnderWayKeepsTheControllerUntilItEnds)
{
    static HeldCall* restart;
    HeldCall held;
    restart = &held;
    PO_STREAMER_LINKS l = links(m_net);
    // The restart thread's end of the channels waits until released.
    l.media.killHelper = [] {
        char name[16] = {};
        prctl(PR_GET_NAME, name);
        if (strncmp(name, "Streamer Restar", 15) != 0)
            return;
        std::unique_lock<std::mutex> lock(restart->mutex);
        restart->entered = true;
        restart->changed.notify_all();
        restart->changed.wait(lock, [] { return restart->released; });
    };
    DlgStreamer_SetLinks(l);
    const int opened = m_net.Opened();
    PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{STREAMING_END}), nullptr, 0);
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(20), [&] { return held.entered; }));
    }
    // Let the restart go on once quit has begun to take the controller.
    std::thread releaser([&] {
        Support_WaitFor([] { return theApp.m_pStreamer.load() == nullptr; }, 20000);
        std::lock_guard<std::mutex> lock(held.mutex);
        held.released = true;
        held.changed.notify_all();
    });
    quitFromTheMenu();
    releaser.join();

    EXPECT_EQ(g_bIsNetworkRelease.load(), 0) << "the restart had ended before quit went on";
    EXPECT_EQ(m_net.Opened(), opened) << "serving was off: the restart opened nothing";
    EXPECT_EQ(m_net.UseAfterRelease(), 0);
    EXPECT_EQ(g_cStreamer.load(), nullptr);
    EXPECT_TRUE(quitMarkerExists());
    restart = nullptr;
}

} // namespace
