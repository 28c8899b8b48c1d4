// RavlonMac: the status-bar application that serves remote clients.
#include "AppController.h"
#include "AppEntry.h"
#include "PoAgentApp.h"
#include "ShellStart.h"
#include "TestControl.h"
#include "SystemLog.h"

#include <QApplication>
#include <QTimer>

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Every session starts threads of its own; left alone, glibc gives threads
// that allocate at once new arenas (up to eight per core), each holding on to
// what it freed, and lets freed picture-sized blocks raise the threshold
// under which blocks stay in the heap. A server that runs for months keeps
// few arenas and hands large blocks back. The MALLOC_* variables still win.
void boundHeap()
{
    if (!getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 4);
    if (!getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    if (!getenv("MALLOC_TRIM_THRESHOLD_"))
        mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

} // namespace

int main(int argc, char** argv)
{
    boundHeap();
    InstallSignalHandler();
    PoThread_SetWaitLimitAction(KillPoAgent);
    PoShell_SetVersion(RAVLON_SHORT_VERSION);
    SystemLog_Write((std::string("RavlonMac build: ") + g_versionStr).c_str());

    int result = 0;
    try {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        PoShell_RegisterLink();
        AppController controller;
        std::unique_ptr<CTestControl> control = CTestControl::FromEnvironment(&controller);
        QTimer::singleShot(0, [&controller] { controller.awakeFromNib(); });
        result = QApplication::exec();
    } catch (...) {
        UncaughtExceptionHandler(std::current_exception());
    }
    return result;
}
