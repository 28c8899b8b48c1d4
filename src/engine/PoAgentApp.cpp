#include "PoAgentApp.h"

#include "DlgStreamer.h"
#include "PoAgentPending.h"
#include "PoAgentSettings.h"
#include "PoAgentStreamer.h"
#include "PoConf.h"
#include "PoConvert.h"
#include "PoCrypt.h"
#include "PoFramesmith.h"
#include "PoHub_PortChecker.h"
#include "PoMessageQueue.h"
#include "PoNet.h"
#include "PoPortforwarding.h"
#include "PoSessionIntake.h"
#include "PoShellLink.h"
#include "PoUtils.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unistd.h>

CPoAgentApp theApp;

std::atomic<int32_t> g_bHubLogged_in{0};
std::atomic<uint8_t> g_bShowInLan{0};
std::atomic<uint8_t> g_bAutoMute{0};
std::atomic<uint8_t> g_bAutoStart{0};
std::atomic<uint8_t> g_bAutoFixConfig{0};
std::atomic<int32_t> g_bAutoPortforward{1};
std::atomic<uint16_t> g_nServerPort{2500};
std::atomic<uint32_t> g_nServerLocalIP{0};
std::atomic<float> g_fServerVersion{1.0f};
std::atomic<int32_t> g_hubPort{5000};
int32_t g_nAudioInputDevice = -1;
std::atomic<uint8_t> g_bDisplaySleep{0};
_PO_THREAD_MUTEX* g_hSocketReleaseMutex = nullptr;
uint8_t* g_pNetworkBuffer = nullptr;
std::atomic<BRDSOCKET*> g_hBRDSocket{nullptr};
std::atomic<POPORT*> g_hPortforwarding{nullptr};

namespace {

std::mutex g_securityCodeLock;
std::mutex g_portForwardingLock;  // one replacement of g_hPortforwarding at a time
// One byte longer than the longest code; that last byte stays zero and ends a full 16-character
// code.
char g_szSecurityCode[PO_SECURITY_CODE_MAX + 1];

// Clears a secret's copy before it is freed.
void freeSecret(char* text)
{
    if (text != nullptr) {
        // Writes through a volatile pointer are kept even though the memory is freed right after;
        // plain ones could be dropped as having no effect.
        volatile char* p = text;
        while (*p != 0)
            *p++ = 0;
    }
    PoUtils_Free(text);
}

// The key must be in the settings table: the entry is used without a NULL check.
int readInt(const char* key)
{
    return theApp.MyGetProfileInt(PoSettings_Find(key)->section, key, PoSettings_Find(key)->defaultInt);
}

// A port from the settings, or the default when it is no port at all.
uint16_t readPort(const char* key)
{
    int value = readInt(key);
    // Checked before the cast, which would keep only the low 16 bits and turn 70000 into port
    // 4464.
    if (value < 1 || value > 65535) {
        PoUtils_StrErrorPrint("[InitSystemInfo] a port setting is out of range; the default is used.");
        value = PoSettings_Find(key)->defaultInt;
    }
    return static_cast<uint16_t>(value);
}

// "ServerVersion" as a number; 1.0 when the text does not start with one.
float parseVersion(const char* text)
{
    float value = 1.0f;
    if (text != nullptr) {
        const char* end = text + strlen(text);
        float parsed;
        // Reads the longest leading number, whatever the locale: "1.2.3" gives 1.2, while "v2"
        // fails and leaves 1.0.
        auto [ptr, error] = std::from_chars(text, end, parsed);
        if (error == std::errc() && ptr != text)
            value = parsed;
    }
    return value;
}

// The first pointer carries the kind as a number and points at nothing. The length counts the
// closing NUL, so "abc" is sent as 4 and a NULL text as 0.
void postTray(TRAY_KIND kind, const char* text)
{
    PoMessageQueue_Send(MQ_TRAY_MESSAGE, reinterpret_cast<void*>(static_cast<intptr_t>(kind)),
                        const_cast<char*>(text), text != nullptr ? static_cast<int>(strlen(text)) + 1 : 0);
}

void fillServerRecord()
{
    POSERVERINFO_TAG& record = theApp.m_serverInfo;
    PoServerInfo_Clear(&record);

    char* userId = theApp.MyGetProfileString("", "RendevousUserId", "");
    char* userPw = theApp.MyGetProfileString("", "RendevousUserPw", "");
    PoServerInfo_SetAccount(&record, userId, userPw);
    PoUtils_Free(userId);
    freeSecret(userPw);

    uint8_t* name = PoConf_GetComputerName();
    if (name == nullptr)
        name = PoConf_GetDefaultComputerName();
    PoServerInfo_SetComputerName(&record, name);
    PoUtils_Free(name);

    uint8_t* mac = PoNet_GetMACaddress();
    PoServerInfo_SetMacAddress(&record, mac);
    PoUtils_Free(mac);

    // Added with OR, so flag bits already set in the record survive.
    record.capabilityFlags |= PO_SERVER_CAPABILITY_BASE;
    record.osVersion = GetOSVersion();

    char* version = theApp.MyGetProfileString("", "ServerVersion", "1.0");
    float serverVersion = parseVersion(version);
    PoUtils_Free(version);
    g_fServerVersion = serverVersion;
    record.serverVersion = serverVersion;

    uint32_t ip = PoNet_GetLocalIpAddress();
    g_nServerLocalIP = ip;
    PoServerInfo_SetAddress(&record, ip);

    uint16_t port = readPort("ServerPort");
    g_nServerPort = port;
    PoServerInfo_SetPort(&record, port);
}

} // namespace

std::mutex& PoAgent_ServerInfoLock()
{
    // Built on the first call, which the language makes thread-safe, so it exists whenever a
    // caller asks for it.
    static std::mutex lock;
    return lock;
}

void PoAgent_GetSecurityCode(char out[PO_SECURITY_CODE_MAX + 1])
{
    std::lock_guard<std::mutex> lock(g_securityCodeLock);
    // Copies the whole array with its NUL. The caller then holds a secret and should clear it
    // after use, as InitSystemInfo does.
    memcpy(out, g_szSecurityCode, sizeof(g_szSecurityCode));
}

void PoAgent_SetSecurityCode(const char* text)
{
    std::lock_guard<std::mutex> lock(g_securityCodeLock);
    // Clearing first removes the tail of a longer old code and supplies the NUL, which strncpy
    // does not write when the text has 16 or more characters.
    memset(g_szSecurityCode, 0, sizeof(g_szSecurityCode));
    if (text != nullptr)
        strncpy(g_szSecurityCode, text, PO_SECURITY_CODE_MAX);
}

int CPoAgentApp::InitInstance()
{
    PoMessageQueue_Init(PoShell_GetLink().messageQueueHandler);
    // The intake is reached from the first network thread on.
    PoAgent_InstallStreamerLinks();
    KillFramesmith();
    bool firstStartCompleted = InitSystemInfo();
    PoNet_IPCheckerInit(g_nServerLocalIP, ipChanged, nullptr);
    CommonInitNetworkExtra();
    if (!PoAgent_CreateStreamController(this))
        return 0;
    if (firstStartCompleted)
        ShowMainWindow();
    if (g_bServerStreamingOff != 1)
        postTray(TRAY_KIND_STARTED, nullptr);
    return 1;
}

int CPoAgentApp::ExitInstance()
{
    return 1;
}

int CPoAgentApp::RestartStreamer()
{
    if (m_pStreamer == nullptr)
        return 0;
    PoAgent_RestartController(m_pStreamer);
    return 1;
}

int CPoAgentApp::ShowMainWindow()
{
    m_bFirstStart = static_cast<uint8_t>(MyGetProfileInt("Option", "FirstStartAfterInstall", 1));
    if (m_bFirstStart != 0) {
        // Without a code, FirstStartAfterInstall stays as it is, so the next start asks again, and
        // streaming is switched off until then.
        if (!OSX_CreateSecurityCode()) {
            MyWriteProfileInt("Option", "InitialStatus", 1);
            g_bServerStreamingOff = 1;
            return 0;
        }
        MyWriteProfileInt("Option", "FirstStartAfterInstall", 0);
        MyWriteProfileInt("Option", "InitialStatus", 0);
    }
    OSX_ShowMainWindow();
    return 1;
}

int CPoAgentApp::MyGetProfileInt(const char*, const char* key, int defaultValue)
{
    return PoConf_ReadInt(key, defaultValue);
}

char* CPoAgentApp::MyGetProfileString(const char*, const char* key, const char* defaultValue)
{
    return PoConf_ReadString(key, defaultValue);
}

int CPoAgentApp::MyWriteProfileInt(const char*, const char* key, int value)
{
    int result = PoConf_WriteInt(key, value);
    PoConf_Sync();
    return result;
}

int CPoAgentApp::MyWriteProfileString(const char*, const char* key, const char* text)
{
    int result = PoConf_WriteString(key, text);
    PoConf_Sync();
    return result;
}

bool InitSystemInfo()
{
    PoCrypt_LoadMasterKey();

    theApp.m_bFirstStart = static_cast<uint8_t>(theApp.MyGetProfileInt("Option", "FirstStartAfterInstall", 1));
    bool codeEntered = false;
    if (theApp.m_bFirstStart != 0) {
        if (OSX_CreateSecurityCode()) {
            theApp.MyWriteProfileInt("Option", "FirstStartAfterInstall", 0);
            theApp.MyWriteProfileInt("Option", "InitialStatus", 0);
            codeEntered = true;
        } else {
            theApp.MyWriteProfileInt("Option", "InitialStatus", 1);
            g_bServerStreamingOff = 1;
        }
        uint32_t ip = ntohl(PoNet_GetLocalIpAddress());
        theApp.MyWriteProfileInt("Option", "ServerPort", 2500 + static_cast<int>(ip & 0xFF));
    }

    // Read back after the first-start path, so the InitialStatus written there takes effect here.
    // A value above 0 means that streaming starts switched off.
    g_bServerStreamingOff = readInt("InitialStatus") > 0 ? 1 : 0;
    g_bHubLogin = readInt("UseHub") > 0 ? 1 : 0;
    g_bShowInLan = readInt("ShowInLan") > 0 ? 1 : 0;
    g_bAutoMute = readInt("AutoMute") > 0 ? 1 : 0;
    g_bAutoStart = readInt("AutoStartAtWindowStart") > 0 ? 1 : 0;
    g_bAutoFixConfig = readInt("AutoFixConfig") > 0 ? 1 : 0;
    g_bAutoPortforward = readInt("AutoPortforward") > 0 ? 1 : 0;
    g_hubPort = readPort(PO_SETTING_HUB_PORT);

    InitSecurityCode();
    char code[PO_SECURITY_CODE_MAX + 1];
    PoAgent_GetSecurityCode(code);
    // A code of 0 to 2 characters counts as none: streaming goes off and the first-start flag
    // returns to 1, so the code is asked for again.
    bool tooShort = strlen(code) <= 2;
    memset(code, 0, sizeof(code));
    if (tooShort) {
        theApp.MyWriteProfileInt("Option", "InitialStatus", 1);
        theApp.MyWriteProfileInt("Option", "FirstStartAfterInstall", 1);
        g_bServerStreamingOff = 1;
    }

    // Created only once, so a repeated call neither swaps a mutex that a thread may hold nor leaks
    // the buffer.
    if (g_hSocketReleaseMutex == nullptr)
        g_hSocketReleaseMutex = PoThread_MutexCreate();
    if (g_pNetworkBuffer == nullptr)
        g_pNetworkBuffer = static_cast<uint8_t*>(PoUtils_Malloc0(PO_NETWORK_BUFFER_SIZE));
    g_nAudioInputDevice = readInt("AudioInputDevice");
    PoConvert_Init();

    fillServerRecord();
    return codeEntered;
}

void InitSecurityCode()
{
    char* code = theApp.MyGetProfileString("", "SecurityCode", "");
    // The setter keeps its own copy, so this one can be wiped and freed at once.
    PoAgent_SetSecurityCode(code);
    freeSecret(code);
}

void CommonInitNetworkExtra()
{
    if (g_bShowInLan) {
        // The old responder must let go of the port before the new one opens it. The second
        // exchange also releases a responder that another thread installed between the two steps.
        PoNet_BroadcastRelease(g_hBRDSocket.exchange(nullptr));  // the port is free again
        PoNet_BroadcastRelease(g_hBRDSocket.exchange(PoNet_BroadcastInit(NetworkCallback, theApp.m_pStreamer)));
    }
    // The check waits for answers from the network, so it gets its own thread and does not hold up
    // the caller.
    PoThread_CreateEx(autoPortforwardChecker, nullptr, "AutoPortforward Checker");
    char* hubHost = PoSettings_ReadString(PO_SETTING_HUB_HOST);
    PoHub_PortCheckerReplace(hubHost, g_hubPort);
    PoUtils_Free(hubHost);
    g_bHubLogged_in = 0;
    // During InitInstance the controller is created after this call, so the login is skipped
    // there.
    if (g_bHubLogin && theApp.m_pStreamer != nullptr)
        theApp.m_pStreamer.load()->HubLogin();
}

void ReInitNetworkExtra()
{
    // Both are closed whatever the settings say, because CommonInitNetworkExtra closes neither
    // when its option is off.
    PoNet_BroadcastRelease(g_hBRDSocket.exchange(nullptr));
    PoAgent_StopPortForwarding();
    CommonInitNetworkExtra();
}

void autoPortforwardChecker(void*)
{
    if (g_bAutoPortforward == 0)
        return;
    char* ip = OSX_GetMyPublicIp();
    // A missing public address counts as no answer: forwarding is closed for now, but the setting
    // stays on.
    int nat = ip != nullptr ? PoUpnp_CheckDoubleNat(ip) : PO_UPNP_NO_ANSWER;
    PoUtils_Free(ip);
    if (nat == PO_UPNP_SINGLE_NAT) {
        PoAgent_StartPortForwarding();
        return;
    }
    // Only a gateway that names another external address switches the
    // forwarding off for good; without an answer the next start asks again.
    if (nat == PO_UPNP_DOUBLE_NAT) {
        g_bAutoPortforward = 0;
        theApp.MyWriteProfileInt("Option", "AutoPortforward", 0);
    }
    PoAgent_StopPortForwarding();
}

void PoAgent_StartPortForwarding()
{
    // Held from the close to the store. Otherwise two callers could both find the slot empty and
    // open a handle, and the later store would lose the first one unclosed.
    std::lock_guard<std::mutex> lock(g_portForwardingLock);
    PoPort_Close(g_hPortforwarding.exchange(nullptr));
    POPORT* forwarding = PoPort_Init(g_nServerPort);
    // Enabled before it is published, so other threads do not pick up a handle that is still off.
    PoPort_TraversalEnable(forwarding, true);
    g_hPortforwarding = forwarding;
}

void PoAgent_StopPortForwarding()
{
    std::lock_guard<std::mutex> lock(g_portForwardingLock);
    PoPort_Close(g_hPortforwarding.exchange(nullptr));
}

int ipChanged(uint32_t, uint32_t newIp, void*)
{
    // The new address is stored before the restart, so whatever reads it while the fresh endpoint
    // opens gets the current one.
    g_nServerLocalIP = newIp;
    PoServerInfo_SetAddress(&theApp.m_serverInfo, newIp);
    theApp.RestartStreamer();
    if (newIp == 0 || newIp == htonl(INADDR_LOOPBACK)) {
        postTray(TRAY_KIND_NETWORK_DOWN, nullptr);
        return 0;
    }
    char* text = PoNet_GetIpAddressString(newIp);
    postTray(TRAY_KIND_IP_CHANGED, text);
    PoUtils_Free(text);
    ReInitNetworkExtra();
    return 0;
}

int GetOSVersion()
{
    return 10;
}

void KillPoAgent(const char* threadName)
{
    DEBUGLOG_OSX("RavlonMac: thread \"%s\" did not end within the wait limit; the process ends.",
                 threadName != nullptr ? threadName : "");
    // Unlike exit, this runs no exit handlers or static destructors, which could block on the
    // thread that hangs.
    _exit(255);
}
