#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "PoHubRecords.h"
#include "PoNet_Utils.h"
#include "PoThread.h"

class CDlgStreamer;
struct BRDSOCKET;
struct POPORT;

// The server core of RavlonMac: starts everything that serves clients, owns
// the stream controller and the server record, and holds the process-wide
// state that the engine and the shell share.
class CPoAgentApp {
public:
    // 1 on success; 0 when the stream controller cannot be created or its
    // Create fails (the queue, the IP-change checker and the extras stay up).
    virtual int InitInstance();
    // Releases nothing; 1.
    virtual int ExitInstance();

    // Disables the endpoint and posts STREAMING_END: the stream controller
    // ends every channel and opens a fresh endpoint. 0 without a controller.
    int RestartStreamer();
    // Runs the first-run gate, then asks the shell to open the settings
    // window: 1, or 0 when the first-run window ended without a code.
    int ShowMainWindow();

    // Profile wrappers: the section word is ignored (one flat key space).
    int MyGetProfileInt(const char* section, const char* key, int defaultValue);
    // A new copy; free with PoUtils_Free.
    char* MyGetProfileString(const char* section, const char* key, const char* defaultValue);
    // Write, then synchronise: 1, or -1 when the value could not be stored.
    int MyWriteProfileInt(const char* section, const char* key, int value);
    int MyWriteProfileString(const char* section, const char* key, const char* text);

    // Created by InitInstance; cleared by a quit before the controller goes.
    std::atomic<CDlgStreamer*> m_pStreamer;
    POSERVERINFO_TAG m_serverInfo; // the server's self-description
    uint8_t m_bFirstStart;         // low byte of "FirstStartAfterInstall" as last read
};

// The one application object; static, so every field starts zero.
extern CPoAgentApp theApp;

// Process-wide state (besides g_bIsStreaming, g_bServerStreamingOff,
// g_bHubLogin and g_bIsInternetAvailable of the network layer). Plain
// values, read and written by several threads, hence atomic.
extern std::atomic<int32_t> g_bHubLogged_in;     // the hub accepted the login
extern std::atomic<uint8_t> g_bShowInLan;        // answer LAN discovery
extern std::atomic<uint8_t> g_bAutoMute;         // loopback output while streaming
extern std::atomic<uint8_t> g_bAutoStart;        // start with the computer
extern std::atomic<uint8_t> g_bAutoFixConfig;    // handed to the audio stream
extern std::atomic<int32_t> g_bAutoPortforward;  // 1 initially
extern std::atomic<uint16_t> g_nServerPort;      // 2500 initially
extern std::atomic<uint32_t> g_nServerLocalIP;   // network order
extern std::atomic<float> g_fServerVersion;      // 1.0 initially
extern std::atomic<int32_t> g_hubPort;           // 5000 initially
extern int32_t g_nAudioInputDevice;              // stored only; -1 initially
extern std::atomic<uint8_t> g_bDisplaySleep;     // the display is asleep
extern _PO_THREAD_MUTEX* g_hSocketReleaseMutex;  // guards replacing the endpoint
extern uint8_t* g_pNetworkBuffer;                // 1 MiB, frames the helper encoded
// Replaced by several threads (start-up, the IP-change checker, the port
// forwarding check, the settings): whoever replaces one takes it out with
// exchange, so each is released once.
extern std::atomic<BRDSOCKET*> g_hBRDSocket;      // the LAN discovery responder
extern std::atomic<POPORT*> g_hPortforwarding;    // the automatic port forwarding

constexpr int PO_NETWORK_BUFFER_SIZE = 1024 * 1024;

// Guards the server record's account and computer-name fields: whoever
// writes them (the shell's handlers, the message-queue handler) holds it, so
// a reader that holds it too never sees a half-written name or account.
std::mutex& PoAgent_ServerInfoLock();

// The security code, at most 16 characters, always NUL-terminated. Readers
// and writers go through these two, so a reader never sees half a change.
constexpr int PO_SECURITY_CODE_MAX = 16;
void PoAgent_GetSecurityCode(char out[PO_SECURITY_CODE_MAX + 1]);
// Keeps at most 16 bytes of text (NULL: empty).
void PoAgent_SetSecurityCode(const char* text);

// Loads the settings and fills the server record: true only when this start
// ran the first-start path and a security code was entered.
bool InitSystemInfo();
// "SecurityCode" into the security code.
void InitSecurityCode();
// Starts, or stops and restarts, the network extras.
void CommonInitNetworkExtra();
void ReInitNetworkExtra();
// Body of the detached thread "AutoPortforward Checker"; one pass.
void autoPortforwardChecker(void* arg);
// Replace g_hPortforwarding with a new, enabled handle for g_nServerPort, or
// close it and leave none. Replacements are serialised; start-up, the IP
// change, the listen-port change and the settings window call these.
void PoAgent_StartPortForwarding();
void PoAgent_StopPortForwarding();
// The IP-change reaction, on the "IP Change Checker" thread; returns 0.
int ipChanged(uint32_t oldIp, uint32_t newIp, void* data);
// 6, 7 or 8 for OS X 10.6 to 10.8, 10 for any other system (this one).
int GetOSVersion();
// The public IPv4 address as dotted text from the public-address service
// (a new string; free with PoUtils_Free), or NULL.
char* OSX_GetMyPublicIp();
// The thread runtime's wait-limit action: ends this process at once, with
// status 255 and no quit marker, so the relaunch service starts it again.
void KillPoAgent(const char* threadName);
