// The sound-capture check: with a PulseAudio server whose default sink has a
// monitor, and with no sound server at all; one report per showing; Cancel,
// which reports nothing.
#include "AudioDriverWindow.h"
#include "FirstRunQt.h"

#include "SoundLoopback.h"
#include "PoAgentApp.h"
#include "PoNotificationCenter.h"
#include "support/PulseServer.h"
#include "support/Subprocess.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

using firstrun::Settings;
using firstrun::WaitWithEvents;

std::atomic<int> g_failures{0};

void countFailure(const char*, const char*, void*)
{
    g_failures++;
}

// The environment variable set for the scope, or unset with NULL.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class AudioCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        firstrun::App();
        g_failures = 0;
        m_observer = PoNotification_AddObserver("SoundflowerDownloadFail", countFailure, nullptr);
        g_bAutoMute = 1;
    }
    void TearDown() override
    {
        // No check may outlive the environment it was started in.
        EXPECT_TRUE(AudioDriverWindow_WaitForChecks(10000));
        PoNotification_RemoveObserver(m_observer);
        g_bAutoMute = 0;
    }
    int Failures()
    {
        PoNotification_Flush();
        return g_failures.load();
    }

    ScopedEnv m_server{"PULSE_SERVER", nullptr};
    Settings m_settings;
    int m_observer = -1;
};

TEST_F(AudioCheck, APulseServerWithAMonitorIsFoundAndChangesNothing)
{
    CPulseServer pulse;
    if (!pulse.Start())
        GTEST_SKIP() << "no PulseAudio server could be started";
    EXPECT_EQ(SoundLoopback_OutputMonitor(), CPulseServer::MonitorSource());

    AudioDriverWindowController window;
    window.start();
    window.show();
    EXPECT_TRUE(window.checking());
    EXPECT_EQ(window.button()->text(), QString("Cancel"));
    ASSERT_TRUE(WaitWithEvents([&] { return !window.checking(); }, 10000));
    EXPECT_TRUE(window.found());
    EXPECT_TRUE(window.message().contains(CPulseServer::MonitorSource())) << window.message().toStdString();
    EXPECT_EQ(window.button()->text(), QString("OK"));
    firstrun::SavePicture(&window, "audio_check_found.png");
    QTest::mouseClick(window.button(), Qt::LeftButton);
    EXPECT_EQ(window.result(), QDialog::Accepted);
    EXPECT_EQ(g_bAutoMute.load(), 1);
    EXPECT_TRUE(Settings::Absent("AutoMute"));
    EXPECT_EQ(Failures(), 0);
    // Before the environment of the check goes back.
    EXPECT_TRUE(AudioDriverWindow_WaitForChecks(10000));
}

TEST_F(AudioCheck, WithoutASoundServerItSaysWhatToInstallAndSwitchesRedirectionOff)
{
    CTempDir empty;
    ScopedEnv runtime("XDG_RUNTIME_DIR", empty.path().c_str());
    ScopedEnv home("HOME", empty.path().c_str());
    EXPECT_EQ(SoundLoopback_OutputMonitor(), "");

    AudioDriverWindowController window;
    window.start();
    window.show();
    ASSERT_TRUE(WaitWithEvents([&] { return !window.checking(); }, 10000));
    EXPECT_FALSE(window.found());
    EXPECT_TRUE(window.message().contains("pulseaudio")) << window.message().toStdString();
    EXPECT_TRUE(window.message().contains("pipewire-pulse"));
    firstrun::SavePicture(&window, "audio_check_missing.png");
    EXPECT_EQ(g_bAutoMute.load(), 0);
    EXPECT_EQ(PoConf_ReadInt("AutoMute", -1), 0);
    // OK closes; the failure was reported once.
    QTest::mouseClick(window.button(), Qt::LeftButton);
    EXPECT_EQ(window.result(), QDialog::Rejected);
    EXPECT_EQ(Failures(), 1);
    // Before the environment of the check goes back.
    EXPECT_TRUE(AudioDriverWindow_WaitForChecks(10000));
}

TEST_F(AudioCheck, CancelPostsNothingAndLeavesRedirectionAsItWas)
{
    CTempDir empty;
    ScopedEnv runtime("XDG_RUNTIME_DIR", empty.path().c_str());
    ScopedEnv home("HOME", empty.path().c_str());
    AudioDriverWindowController window;
    window.start();
    window.show();
    ASSERT_TRUE(window.checking());
    QTest::mouseClick(window.button(), Qt::LeftButton);
    QTest::mouseClick(window.button(), Qt::LeftButton);  // a second click starts nothing
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.result(), QDialog::Rejected);
    // The check's late result changes nothing either.
    EXPECT_TRUE(AudioDriverWindow_WaitForChecks(10000));
    WaitWithEvents([] { return false; }, 100);
    EXPECT_EQ(Failures(), 0);
    EXPECT_EQ(g_bAutoMute.load(), 1);
    EXPECT_TRUE(Settings::Absent("AutoMute"));

    // The modal run as start-up calls it: closed while checking, false, and
    // nothing changed.
    QTimer::singleShot(0, [] {
        if (QWidget* shown = QApplication::activeModalWidget())
            shown->close();
    });
    EXPECT_FALSE(AudioDriverWindow_Run());
    EXPECT_TRUE(AudioDriverWindow_WaitForChecks(10000));
    WaitWithEvents([] { return false; }, 100);
    EXPECT_EQ(g_bAutoMute.load(), 1);
    EXPECT_EQ(Failures(), 0);
    EXPECT_TRUE(Settings::Absent("AutoMute"));
}

} // namespace
