#include "PoAgentSettings.h"

#include "PoConf.h"
#include "PoCrypt.h"
#include "PoNet_Utils.h"

#include <cstring>

const std::vector<PO_SETTING>& PoSettings_Table()
{
    static const std::vector<PO_SETTING> table = {
        {"FirstStartAfterInstall", PO_SETTING_INT, 1, nullptr, "Option", false},
        {"InitialStatus", PO_SETTING_INT, 0, nullptr, "", false},
        {"ServerPort", PO_SETTING_INT, 2500, nullptr, "", false},
        {"UseHub", PO_SETTING_INT, 0, nullptr, "", false},
        {"ShowInLan", PO_SETTING_INT, 1, nullptr, "", false},
        {"AutoMute", PO_SETTING_INT, 1, nullptr, "", false},
        {"AutoStartAtWindowStart", PO_SETTING_INT, 1, nullptr, "", false},
        {"AutoFixConfig", PO_SETTING_INT, 1, nullptr, "", false},
        {"AutoPortforward", PO_SETTING_INT, 1, nullptr, "", false},
        {"AudioInputDevice", PO_SETTING_INT, -1, nullptr, "", false},
        {"SecurityCode", PO_SETTING_STRING, 0, "", "", true},
        {"RendevousUserId", PO_SETTING_STRING, 0, "", "", false},
        {"RendevousUserPw", PO_SETTING_STRING, 0, "", "", true},
        {"ServerVersion", PO_SETTING_STRING, 0, "1.0", "", false},
        {"AutoUpdateCheck", PO_SETTING_INT, 1, nullptr, "", false},
        {"UseCrashreport", PO_SETTING_INT, 1, nullptr, "", false},
        {"EncBitRate", PO_SETTING_INT, 2000, nullptr, "Option", false},
        {"EncKeyFrameInterval", PO_SETTING_INT, 9999, nullptr, "Option", false},
        {"ExpectedFrameRate", PO_SETTING_INT, 30, nullptr, "Option", false},
        {"BlockPacket", PO_SETTING_INT, 50, nullptr, "Option", false},
        {"UseMirrorDriver", PO_SETTING_INT, 0, nullptr, "Option", false},
        {"TVChannel", PO_SETTING_INT, 11, nullptr, "LastStatus", false},
        {"HdtvChannel", PO_SETTING_INT, 120, nullptr, "LastStatus", false},
        {"Signal", PO_SETTING_INT, 1, nullptr, "TV", false},
        {"CountryCode", PO_SETTING_INT, 82, nullptr, "TV", false},
        // The key that clients and the hub share.
        {PO_CRYPT_MASTER_KEY_SETTING, PO_SETTING_STRING, 0, PoCrypt_DefaultMasterKey(), "", false},
        {PO_NET_REACHABILITY_HOST_KEY, PO_SETTING_STRING, 0, PO_NET_REACHABILITY_HOST_DEFAULT, "", false},
        {PO_SETTING_HUB_HOST, PO_SETTING_STRING, 0, "hub.example.com", "", false},
        {PO_SETTING_HUB_PORT, PO_SETTING_INT, 5000, nullptr, "", false},
        {PO_SETTING_PUBLIC_ADDRESS_HOST, PO_SETTING_STRING, 0, "www.example.com", "", false},
        // The home page that the menu opens.
        {"HomePageAddress", PO_SETTING_STRING, 0, "https://www.example.com/index.html", "", false},
    };
    return table;
}

// Compares whole names with case, so "serverport" does not find "ServerPort". The first match
// wins: a second row with the same key would have no effect. A NULL key finds nothing.
const PO_SETTING* PoSettings_Find(const char* key)
{
    if (key == nullptr)
        return nullptr;
    for (const PO_SETTING& s : PoSettings_Table())
        if (strcmp(s.key, key) == 0)
            return &s;
    return nullptr;
}

int PoSettings_ReadInt(const char* key)
{
    const PO_SETTING* s = PoSettings_Find(key);
    // "HubPort" is read with 5000 as its default; "ServerVersion", a text entry, is read with 0.
    return PoConf_ReadInt(key, s != nullptr && s->type == PO_SETTING_INT ? s->defaultInt : 0);
}

char* PoSettings_ReadString(const char* key)
{
    const PO_SETTING* s = PoSettings_Find(key);
    // The type check also keeps the NULL text of a number row from being passed on as a default:
    // "HubPort" read as text gets "".
    return PoConf_ReadString(key, s != nullptr && s->type == PO_SETTING_STRING ? s->defaultText : "");
}
