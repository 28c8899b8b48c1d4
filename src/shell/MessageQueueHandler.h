#pragma once
#include <atomic>
#include <cstdint>

struct POSERVERINFO_TAG;

// The one receiver of the process-wide message queue, on the
// "PoMessageQueue" thread. Display changes reach the desktop source, hub
// replies update the account state, tray messages become notifications for
// the status-bar controller; every other id goes to the stream controller's
// dispatcher. It never waits for a window: its notifications are delivered
// on the notification centre's own thread. Returns 0.
int message_queue_handler(uint32_t id, void* param, void* data);

// Waits until the queue's thread has handled everything posted before the
// call (at most timeoutMs): true, or false when nothing could be posted or
// the time ran out. Not from the queue's thread.
bool MessageQueueHandler_Barrier(int timeoutMs);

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
