#include "ShellStart.h"

#include "AudioDriverWindow.h"
#include "HubJoinWindow.h"
#include "IntroWindow.h"
#include "MessageQueueHandler.h"
#include "PoAgentApp.h"
#include "PoAgentSettings.h"
#include "PoNotificationCenter.h"
#include "PoShellLink.h"

namespace {

// When serving starts on a first start: the hub join window, then, while
// sound redirection is on, whether system sound can be captured.
void showFirstStartWindows()
{
    if (theApp.m_bFirstStart == 0)
        return;
    HubJoinWindow_Run();
    if (g_bAutoMute)
        AudioDriverWindow_Run();
}

// Asks the status-bar controller to open the settings window.
void showMainWindow()
{
    PoNotification_Post("ShowMainWindow", nullptr);
}

} // namespace

void PoShell_RegisterLink()
{
    PO_SHELL_LINK link{};
    link.messageQueueHandler = message_queue_handler;
    link.createSecurityCode = IntroWindow_Run;
    link.showHubSettingWindow = showFirstStartWindows;
    link.showMainWindow = showMainWindow;
    PoShell_SetLink(link);
}
