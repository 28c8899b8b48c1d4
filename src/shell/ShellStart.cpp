#include "ShellStart.h"

#include "AudioDriverWindow.h"
#include "HubJoinWindow.h"
#include "IntroWindow.h"
#include "MessageQueueHandler.h"
#include "PoAgentApp.h"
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

} // namespace

void PoShell_RegisterLink()
{
    PO_SHELL_LINK link{};
    link.messageQueueHandler = message_queue_handler;
    link.createSecurityCode = IntroWindow_Run;
    link.showHubSettingWindow = showFirstStartWindows;
    // The settings window is not part of this build.
    link.showMainWindow = nullptr;
    PoShell_SetLink(link);
}

void startAgent()
{
    theApp.InitInstance();
}
