#pragma once
#include "PoMessageQueue.h"

// What the engine asks of the application shell: its windows and the
// receiver of the message queue. The shell registers its functions before
// start-up; an entry left NULL behaves as a shell without that window.

struct PO_SHELL_LINK {
    // The one receiver of the message queue (message_queue_handler).
    POMESSAGE_QUEUE_HANDLER messageQueueHandler;
    // The first-run gate: whether a security code was entered. NULL: no
    // window can ask, so none was entered.
    bool (*createSecurityCode)();
    // Shows the hub join window on a first start.
    void (*showHubSettingWindow)();
    // Opens the settings window.
    void (*showMainWindow)();
};

// Copies the link; call on the main thread before CPoAgentApp::InitInstance.
void PoShell_SetLink(const PO_SHELL_LINK& link);
const PO_SHELL_LINK& PoShell_GetLink();

bool OSX_CreateSecurityCode();
void OSX_ShowHubSettingWindow();
void OSX_ShowMainWindow();
