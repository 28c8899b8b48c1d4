#pragma once
// One offscreen QApplication for the whole test program, settings in a fresh
// folder per test with the secrets in a private file, and a wait that keeps
// the event loop running.
#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Credentials.h"
#include "shell/NetworkTeardown.h"
#include "PoClock.h"
#include "PoConf.h"
#include "PoTime.h"
#include "support/ConfigHome.h"

#include <ostream>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace firstrun {

inline QApplication* App()
{
    static int argc = 1;
    static char name[] = "test_shell_firstrun";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* made = new QApplication(argc, argv);
        ShellTest_EndNetworkBeforeExit();
        return made;
    }();
    return app;
}

// Processes events until cond holds (true) or ms have passed (false).
template <typename Cond>
bool WaitWithEvents(Cond cond, int ms)
{
    uint64_t deadline = PoClock_NowMs() + static_cast<uint64_t>(ms);
    while (!cond()) {
        if (PoClock_NowMs() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        PoTime_Delay(2);
    }
    return true;
}

// The window's picture, in the test's working (build) folder.
inline void SavePicture(QWidget* window, const char* file)
{
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->grab().save(QString::fromUtf8(file))) << file;
}

// Settings in a folder of their own; the secrets in a file there.
class Settings {
public:
    Settings()
    {
        PoConf_Reset();
        PoConf_SetCredentialStore(Credentials_NewFile(m_home.path() + "/secrets"));
    }
    ~Settings() { PoConf_Reset(); }
    std::string PlistText() const;
    std::string SecretsPath() const { return m_home.path() + "/secrets"; }
    // The key is absent from the preference file (and the store).
    static bool Absent(const char* key) { return PoConf_ReadInt(key, -7) == -7; }

private:
    ScopedConfigHome m_home;
};

} // namespace firstrun
