#pragma once
// Notification names the settings window posts or observes besides those of
// the message-queue handler (PoNotificationCenter.h).

// Posted by the settings window; the status-bar controller applies them.
constexpr const char* PO_NOTIFY_CHANGE_COMPUTER_NAME = "ChangeComputerName";
constexpr const char* PO_NOTIFY_CHANGE_SECURITY_CODE = "ChangeSecurityCode";
constexpr const char* PO_NOTIFY_CHANGE_LISTEN_PORT = "ChangeListenPort";
// Asks the status-bar controller to open the settings window.
constexpr const char* PO_NOTIFY_SHOW_MAIN_WINDOW = "ShowMainWindow";
// Posted by the status-bar controller with the result text.
constexpr const char* PO_NOTIFY_CHANGE_SECURITY_CODE_DID_END = "ChangeSecurityCodeDidEnd";
constexpr const char* PO_NOTIFY_CHANGE_LISTEN_PORT_DID_END = "ChangeListenPortDidEnd";
// Serving switched off or on (status menu, sleep and wake).
constexpr const char* PO_NOTIFY_SERVER_STREAMING_OFF = "ServerStreamingOff";
constexpr const char* PO_NOTIFY_SERVER_STREAMING_ON = "ServerStreamingOn";
// Posted by the sound check when no loopback was found; the settings window
// switches sound redirection off.
constexpr const char* PO_NOTIFY_SOUNDFLOWER_DOWNLOAD_FAIL = "SoundflowerDownloadFail";
