#pragma once
// Named notifications between the shell's parts (the default notification
// centre of the windows). A post returns at once: the notification is
// copied and delivered, in posting order, to the observers of its name on
// the "Notification Center" thread. So a poster never waits for an
// observer; observers that change a window hand that work to the main
// thread without waiting either.

// Names posted by the message-queue handler.
constexpr const char* PO_NOTIFY_UPDATE_TRAY_COORDINATE = "UpdateTrayCoordinate";
constexpr const char* PO_NOTIFY_UPDATE_TRAY_MESSAGE = "UpdateTrayMessage";
constexpr const char* PO_NOTIFY_CLOSE_TRAY_MESSAGE = "CloseTrayMessage";
constexpr const char* PO_NOTIFY_CHANGE_IP_ADDRESS_DID_END = "ChangeIPAddressDidEnd";
constexpr const char* PO_NOTIFY_CHANGE_COMPUTER_NAME_DID_END = "ChangeComputerNameDidEnd";
constexpr const char* PO_NOTIFY_SHOW_HUB_REPLY = "ShowHubReply";
constexpr const char* PO_NOTIFY_SHOW_HUB_REPLY_WITH_NO_DELAY = "ShowHubReplyWithNoDelay";
constexpr const char* PO_NOTIFY_HUB_LOGIN_SUCCESS = "HubLoginSuccess";
constexpr const char* PO_NOTIFY_HUB_REGISTER_SUCCESS = "HubRegisterSuccess";
constexpr const char* PO_NOTIFY_HUB_LOGIN_FAIL = "HubLoginFail";

// An observer: the notification's name and its text object (NULL when it
// has none), both valid during the call.
typedef void (*PO_NOTIFICATION_OBSERVER)(const char* name, const char* text, void* context);

// Observes one name (NULL: every name). Returns an id above 0, or -1.
int PoNotification_AddObserver(const char* name, PO_NOTIFICATION_OBSERVER observer, void* context);
// After it returns the observer is not called any more (unless from itself).
void PoNotification_RemoveObserver(int id);
// Copies name and text (NULL: no object) and returns: 0, or -1 when the
// notification could not be queued.
int PoNotification_Post(const char* name, const char* text);
// Waits until every notification posted before the call has been delivered
// (not from an observer).
void PoNotification_Flush();
// Tests: stops the delivery thread after it delivered what was posted and
// forgets every observer. The program never calls it.
void PoNotification_Shutdown();
