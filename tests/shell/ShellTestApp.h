#pragma once
// One offscreen QApplication for the widget tests of this program, and a
// wait that keeps the main thread's events flowing.
#include "shell/NetworkTeardown.h"
#include "support/WaitFor.h"

#include <QApplication>
#include <cstdlib>

inline QApplication& ShellTestApp()
{
    static int argc = 1;
    static char name[] = "test_shell";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    ShellTest_EndNetworkBeforeExit();
    return *app;
}

template <typename Cond>
bool ShellWaitFor(Cond cond, int ms = 10000)
{
    return Support_WaitFor(
        [&] {
            QCoreApplication::processEvents();
            return cond();
        },
        ms);
}
