#include "MessageQueueHandler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "DlgStreamer.h"
#include "PoAgentApp.h"
#include "PoConf.h"
#include "PoMessageQueue.h"
#include "PoNetCommand.h"
#include "PoNotificationCenter.h"
#include "PoUtils.h"

std::atomic<uint8_t> g_bHubSetting{0};

namespace {

// Atomic because it may be installed on one thread while the queue's thread loads it.
std::atomic<PO_SERVER_REGISTER> g_serverRegister{nullptr};

// Hub result codes.
enum { HUB_OK = 0, HUB_USER_NOT_FOUND = 1, HUB_USER_EXISTS = 2, HUB_PASSWORD_INVALID = 3, HUB_NAME_TAKEN = 6 };

// The UTF-16LE units before the first zero unit, as UTF-8.
std::string utf8Of(const uint8_t* units, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++) {
        // Built from single bytes, low byte first, so the buffer needs no alignment: bytes E9 00
        // give 0xE9.
        uint32_t cp = units[2 * i] | (units[2 * i + 1] << 8);
        if (cp == 0)
            break;
        // A high surrogate is joined with the low one after it, if there is one inside the buffer.
        // Units D83D DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600, and the extra i++ steps over
        // the second unit.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count) {
            uint32_t low = units[2 * i + 2] | (units[2 * i + 3] << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i++;
            }
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // For 0xE9 the two bytes are C3 (0xC0 | 3) and A9 (0x80 | 0x29).
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            // For 0x1F600 the four bytes are F0 9F 98 80.
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// The handler's calls into the stream controller, counted, so that quit
// frees the controller only once none is under way.
std::mutex g_useLock;
std::condition_variable g_useEnded;
int g_uses = 0;

// The controller for one handler call (NULL without one), held until the
// call ends.
class ControllerUse {
public:
    ControllerUse()
    {
        std::lock_guard<std::mutex> lock(g_useLock);
        m_controller = theApp.m_pStreamer;
        if (m_controller)
            g_uses++;
    }
    ~ControllerUse()
    {
        if (!m_controller)
            return;
        std::lock_guard<std::mutex> lock(g_useLock);
        if (--g_uses == 0)
            g_useEnded.notify_all();
    }
    ControllerUse(const ControllerUse&) = delete;
    ControllerUse& operator=(const ControllerUse&) = delete;
    CDlgStreamer* get() const { return m_controller; }

private:
    CDlgStreamer* m_controller;
};

void registerThrough(void* endpoint, void*)
{
    // Loaded once, so the pointer that was tested is the one that is called.
    if (PO_SERVER_REGISTER registerServer = g_serverRegister.load())
        registerServer(endpoint, &theApp.m_serverInfo);
}

// Sends the whole server record to the hub through the controller's endpoint.
void reRegister()
{
    ControllerUse use;
    if (CDlgStreamer* controller = use.get())
        controller->UseEndpoint(registerThrough, nullptr);
}

void displayChanged(void* param)
{
    uint32_t size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param));
    ControllerUse use;
    CDlgStreamer* controller = use.get();
    if (!controller || !controller->HasEndpoint())
        return;
    controller->LockChannels();
    CPoCapture* capture = controller->GetCapture(PO_CHANNEL_DESKTOP);
    bool acted = capture && capture->m_source;
    if (acted)
        capture->SetScreenSize(size & 0xFFFF, size >> 16);
    controller->UnlockChannels();
    if (acted)
        PoNotification_Post(PO_NOTIFY_UPDATE_TRAY_COORDINATE, nullptr);
}

void confirmComputerName()
{
    // The buffer belongs to this function from here on and is freed once the record and the UTF-8
    // copy have been made from it. Null means there is no new name to confirm, and then nothing is
    // registered either.
    uint8_t* units = PoConf_GetComputerNameTmp();
    if (!units)
        return;
    {
        // Held for the copy alone. The record takes the raw UTF-16 bytes, while the settings get
        // the UTF-8 form.
        std::lock_guard<std::mutex> lock(PoAgent_ServerInfoLock());
        memcpy(theApp.m_serverInfo.computerName, units, PO_HUB_NAME_BYTES);
    }
    std::string name = utf8Of(units, PO_HUB_NAME_BYTES / 2);
    PoUtils_Free(units);
    PoConf_WriteString("ComputerName", name.c_str());
    PoConf_Sync();
    PoNotification_Post(PO_NOTIFY_CHANGE_COMPUTER_NAME_DID_END, "\r\nComputer name has successfully changed.");
    reRegister();
}

// The hub refused the account: the windows are told why, and the refused
// parts of the account are emptied in the settings and the record before
// the record is registered again.
void accountRefused(const char* text, const char* reason, bool clearId, bool clearPw)
{
    POSERVERINFO_TAG& record = theApp.m_serverInfo;
    g_bHubLogged_in = 0;
    PoNotification_Post(PO_NOTIFY_SHOW_HUB_REPLY, text);
    PoNotification_Post(PO_NOTIFY_HUB_LOGIN_FAIL, reason);
    if (clearId)
        theApp.MyWriteProfileString("Option", "RendevousUserId", "");
    if (clearPw)
        theApp.MyWriteProfileString("Option", "RendevousUserPw", "");
    {
        // The settings were written before the lock is taken, so it covers just the two memsets.
        // It is released again before reRegister goes through the controller.
        std::lock_guard<std::mutex> lock(PoAgent_ServerInfoLock());
        if (clearId)
            memset(record.userId, 0, sizeof record.userId);
        if (clearPw)
            memset(record.userPw, 0, sizeof record.userPw);
    }
    reRegister();
}

void hubReply(uint32_t command, int32_t result)
{
    switch (result) {
    case HUB_OK:
        // Returns early because confirmComputerName registers the record itself; falling through
        // would send it twice.
        if (command == SERVER_FIND_ACK) {
            confirmComputerName();
            return;
        }
        if (command == USER_LOGIN_ACK) {
            g_bHubLogged_in = 1;
            PoNotification_Post(PO_NOTIFY_SHOW_HUB_REPLY, "\r\nSuccessfully logged in.");
            PoNotification_Post(PO_NOTIFY_HUB_LOGIN_SUCCESS, nullptr);
        } else if (command == USER_REGISTER_ACK) {
            g_bHubLogged_in = 1;
            PoNotification_Post(PO_NOTIFY_SHOW_HUB_REPLY, "\r\nSuccessfully registered.");
            PoNotification_Post(PO_NOTIFY_HUB_REGISTER_SUCCESS, nullptr);
        }
        // Reached after any other successful command, not only after a login or a registration.
        reRegister();
        return;
    // The two flags pick what is forgotten: an unknown ID clears the ID and keeps the password, a
    // wrong password does the reverse, and an ID that is already taken clears both.
    case HUB_USER_NOT_FOUND:
        accountRefused("\r\nID is not registered.", "UserNotFound", true, false);
        return;
    case HUB_USER_EXISTS:
        if (g_bHubSetting) {
            // The join window logs in with the account next; only that
            // login's reply says whether the server is logged in.
            PoNotification_Post(PO_NOTIFY_HUB_LOGIN_FAIL, "UserAlreadyExist");
            return;
        }
        accountRefused("\r\nID already registered. please use another ID.", "UserAlreadyExist", true, true);
        return;
    case HUB_PASSWORD_INVALID:
        accountRefused("\r\nPassword do not match.", "UserPwInvalid", false, true);
        return;
    // The account is untouched here: neither the login flag nor the record changes, and nothing is
    // registered again.
    case HUB_NAME_TAKEN:
        PoNotification_Post(PO_NOTIFY_SHOW_HUB_REPLY_WITH_NO_DELAY,
                            "\r\nAlready registered. Please use another Computer name.");
        return;
    default:
        return;
    }
}

void trayMessage(int kind, const char* address)
{
    // A local buffer is enough, since PoNotification_Post copies the text before it returns.
    char text[256];
    switch (kind) {
    case TRAY_KIND_STARTED:
        PoNotification_Post(PO_NOTIFY_UPDATE_TRAY_MESSAGE, PO_TRAY_TEXT_STARTED);
        return;
    case TRAY_KIND_REMOTE_CONTROLLED:
        // Without an address there is nothing to put into the text, so no message is shown.
        if (!address)
            return;
        snprintf(text, sizeof text, PO_TRAY_TEXT_REMOTE_CONTROLLED, address);
        PoNotification_Post(PO_NOTIFY_UPDATE_TRAY_MESSAGE, text);
        return;
    case TRAY_KIND_NETWORK_DOWN:
        PoNotification_Post(PO_NOTIFY_UPDATE_TRAY_MESSAGE, PO_TRAY_TEXT_NETWORK_DOWN);
        PoNotification_Post(PO_NOTIFY_CHANGE_IP_ADDRESS_DID_END, nullptr);
        return;
    case TRAY_KIND_IP_CHANGED:
        if (!address)
            return;
        snprintf(text, sizeof text, PO_TRAY_TEXT_IP_CHANGED, address);
        PoNotification_Post(PO_NOTIFY_UPDATE_TRAY_MESSAGE, text);
        PoNotification_Post(PO_NOTIFY_CHANGE_IP_ADDRESS_DID_END, nullptr);
        return;
    default:
        return;
    }
}

} // namespace

void MessageQueueHandler_SetServerRegister(PO_SERVER_REGISTER registerServer)
{
    g_serverRegister = registerServer;
}

CDlgStreamer* MessageQueueHandler_TakeController(int timeoutMs, bool* idle)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(g_useLock);
    CDlgStreamer* controller = theApp.m_pStreamer.exchange(nullptr);
    bool ended = g_useEnded.wait_until(lock, deadline, [] { return g_uses == 0; });
    lock.unlock();
    // Then the engine's own threads that hold it (a session restart, say).
    if (ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        DlgStreamer_TakeController(std::max<int>(0, int(left.count())), &ended);
    }
    if (idle)
        *idle = ended;
    return controller;
}

int message_queue_handler(uint32_t id, void* param, void* data)
{
    switch (id) {
    case MQ_DISPLAY_CHANGED:
        displayChanged(param);
        break;
    case MQ_HUB_REPLY:
        hubReply(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param)),
                 static_cast<int32_t>(reinterpret_cast<intptr_t>(data)));
        break;
    case MQ_TRAY_MESSAGE: {
        // The address text arrives with its NUL; anything longer than a
        // dotted address is cut.
        char address[64] = {};
        if (data)
            strncpy(address, static_cast<const char*>(data), sizeof address - 1);
        trayMessage(static_cast<int>(reinterpret_cast<intptr_t>(param)), data ? address : nullptr);
        break;
    }
    case MQ_CLOSE_TRAY_MESSAGE:
        PoNotification_Post(PO_NOTIFY_CLOSE_TRAY_MESSAGE, nullptr);
        break;
    default: {
        ControllerUse use;
        if (CDlgStreamer* controller = use.get())
            controller->OnPostNetworkCallback(param, data);
        break;
    }
    }
    return 0;
}
