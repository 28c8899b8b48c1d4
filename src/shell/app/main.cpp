// RavlonMac: the status-bar application that serves remote clients.
#include "AppController.h"
#include "AppEntry.h"
#include "PoAgentApp.h"
#include "ShellStart.h"
#include "TestControl.h"
#include "SystemLog.h"

#include <QApplication>
#include <QTimer>

#include <memory>
#include <string>

int main(int argc, char** argv)
{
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
