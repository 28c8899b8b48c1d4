#pragma once
#include <vector>

// Every setting of RavlonMac's preference domain, with its type and default.
// Readers pass these defaults to the profile wrappers; PoConf gives the
// default when a key is absent (or, for a number, negative; for a text, empty).

enum PO_SETTING_TYPE {
    PO_SETTING_INT,
    PO_SETTING_STRING,
};

struct PO_SETTING {
    const char* key;
    PO_SETTING_TYPE type;
    int defaultInt;          // PO_SETTING_INT
    const char* defaultText; // PO_SETTING_STRING
    const char* section;     // the word readers pass; ignored by the storage
    bool secret;             // kept in the credential store, never in the file
};

// The whole table, in a fixed order.
const std::vector<PO_SETTING>& PoSettings_Table();
// The entry of a key, or NULL.
const PO_SETTING* PoSettings_Find(const char* key);
// The key's value read with the table's default (0 or "" for unknown keys).
int PoSettings_ReadInt(const char* key);
// A new copy; free with PoUtils_Free.
char* PoSettings_ReadString(const char* key);

// Hosts outside this computer. Their defaults use a reserved example domain,
// so nothing real is contacted until a deployment sets them; tests point them
// at loopback.
constexpr const char* PO_SETTING_HUB_HOST = "HubHost";
constexpr const char* PO_SETTING_HUB_PORT = "HubPort";
constexpr const char* PO_SETTING_PUBLIC_ADDRESS_HOST = "PublicAddressHost"; // host or host:port
