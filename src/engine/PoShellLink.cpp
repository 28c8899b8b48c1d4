/*
 * Keeps one process-wide copy of the shell's function table and forwards the engine's window
 * requests to it, answering false or doing nothing where an entry is NULL.
 */
#include "PoShellLink.h"

namespace {

PO_SHELL_LINK& link()
{
    static PO_SHELL_LINK l{};
    return l;
}

} // namespace

void PoShell_SetLink(const PO_SHELL_LINK& l)
{
    link() = l;
}

const PO_SHELL_LINK& PoShell_GetLink()
{
    return link();
}

bool OSX_CreateSecurityCode()
{
    return link().createSecurityCode != nullptr && link().createSecurityCode();
}

void OSX_ShowHubSettingWindow()
{
    if (link().showHubSettingWindow != nullptr)
        link().showHubSettingWindow();
}

void OSX_ShowMainWindow()
{
    if (link().showMainWindow != nullptr)
        link().showMainWindow();
}
