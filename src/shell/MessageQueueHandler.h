#pragma once
#include <atomic>
#include <cstdint>

class CDlgStreamer;
struct POSERVERINFO_TAG;

// The one receiver of the process-wide message queue, on the
// "PoMessageQueue" thread. Display changes reach the desktop source, hub
// replies update the account state, tray messages become notifications for
// the status-bar controller; every other id goes to the stream controller's
// dispatcher. It never waits for a window: its notifications are delivered
// on the notification centre's own thread. Returns 0.
int message_queue_handler(uint32_t id, void* param, void* data);

// Quit: takes the stream controller away from the handler (theApp's is
// cleared, later messages find none) and waits, at most timeoutMs in all,
// until no handler call uses it any more, and then no thread of the engine's
// own (a session restart, a listing: DlgStreamer_TakeController). Returns it,
// NULL without one; *idle is false when a call or thread still used it as the
// time ran out (it must not be freed then). Not from the queue's thread.
CDlgStreamer* MessageQueueHandler_TakeController(int timeoutMs, bool* idle);

// The hub join window is open (written by that window).
extern std::atomic<uint8_t> g_bHubSetting;

// PoRendezvous_ServerRegister(endpoint, record): the hub client installs it;
// until then re-registering sends nothing.
typedef void (*PO_SERVER_REGISTER)(void* endpoint, POSERVERINFO_TAG* record);
void MessageQueueHandler_SetServerRegister(PO_SERVER_REGISTER registerServer);

// The texts of the tray messages (English; the localized-string table is
// keyed by them).
constexpr const char* PO_TRAY_TEXT_STARTED = "RavlonMac has been started.";
constexpr const char* PO_TRAY_TEXT_REMOTE_CONTROLLED = "This computer is remote controlled from\n%s.";
constexpr const char* PO_TRAY_TEXT_NETWORK_DOWN = "Network connection is down.";
constexpr const char* PO_TRAY_TEXT_IP_CHANGED = "IP address has been changed.\n(IP address:%s)";
