#include "ShellStart.h"

#include "MessageQueueHandler.h"
#include "PoAgentApp.h"
#include "PoAgentSettings.h"
#include "PoNotificationCenter.h"
#include "PoShellLink.h"
#include "PoUtils.h"

#include <atomic>

namespace {

// Whether the last first-run window of this process ended with a code.
std::atomic<bool> g_IsEnterSecurityCode{true};

// The first-run gate. The security-code window is not part of this build:
// on a first start nothing can ask for a code, so none was entered and
// serving stays off until a code is set in the settings.
bool createSecurityCode()
{
    if (theApp.MyGetProfileInt("Option", "FirstStartAfterInstall", 1) == 0)
        return g_IsEnterSecurityCode.load();
    PoUtils_StrErrorPrint("[OSX_CreateSecurityCode] no first-run window: no security code entered.");
    g_IsEnterSecurityCode = false;
    return false;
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
    link.createSecurityCode = createSecurityCode;
    // The hub join window is not part of this build.
    link.showHubSettingWindow = nullptr;
    link.showMainWindow = showMainWindow;
    PoShell_SetLink(link);
}
