#include "PoSessionIntake.h"

#include "BroadcastSocket.h"
#include "PoAgentApp.h"
#include "PoAuthGuard.h"
#include "PoCrypt.h"
#include "PoMessageQueue.h"
#include "PoNetCommand.h"
#include "PoNet_Utils.h"
#include "PoUtils.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

// Any callback may be null and is tested before its call. The table is read without a lock, so it
// has to be set before commands can arrive.
PO_INTAKE_TARGET g_target{};

// The session in force: its id, and the endpoint and client it came from
// while it counts; the client that passed AUTH on it.
std::mutex g_sessionLock;
uint8_t g_sessionId[32];
void* g_sessionEndpoint = nullptr;
bool g_sessionOpen = false;
PONET_ORIGIN g_sessionOrigin;
PONET_ORIGIN g_authOrigin;

// Sessions of clients that have not passed AUTH: each has its own id and
// key, so that one client's SESSION never changes the key of another. The
// one that passes AUTH puts its key in force; the others go.
struct PendingSession {
    PONET_ORIGIN origin;
    void* endpoint;
    uint8_t id[32];
    uint8_t key[32];
    uint64_t age;  // order of opening: the oldest is dropped when the table is full
};
constexpr size_t kPendingSessions = 16;
PendingSession g_pending[kPendingSessions];
size_t g_pendingCount = 0;
uint64_t g_pendingAge = 0;

// The volatile writes keep the compiler from dropping the clearing of a buffer that is not read
// again.
void wipe(void* p, size_t n)
{
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    while (n-- > 0)
        *b++ = 0;
}

// Under g_sessionLock: the pending session of the client on the endpoint.
PendingSession* pendingOf(void* endpoint, const PONET_ORIGIN& origin)
{
    for (size_t i = 0; i < g_pendingCount; ++i) {
        if (g_pending[i].endpoint == endpoint && PoNet_SameOrigin(g_pending[i].origin, origin))
            return &g_pending[i];
    }
    return nullptr;
}

// Under g_sessionLock.
void clearPending()
{
    wipe(g_pending, sizeof(g_pending));
    g_pendingCount = 0;
}

// Under g_sessionLock: the client's new session replaces its earlier one, or
// the oldest of another client when the table is full.
void storePending(void* endpoint, const PONET_ORIGIN& origin, const uint8_t id[32], const uint8_t key[32])
{
    PendingSession* entry = pendingOf(endpoint, origin);
    if (entry == nullptr && g_pendingCount < kPendingSessions)
        entry = &g_pending[g_pendingCount++];
    if (entry == nullptr) {
        entry = &g_pending[0];
        for (size_t i = 1; i < g_pendingCount; ++i) {
            if (g_pending[i].age < entry->age)
                entry = &g_pending[i];
        }
    }
    entry->origin = origin;
    entry->endpoint = endpoint;
    memcpy(entry->id, id, sizeof(entry->id));
    memcpy(entry->key, key, sizeof(entry->key));
    entry->age = ++g_pendingAge;
}

// Decrypts the span of the message in place. A span that reaches past the
// message (lengths 15, 31, ... 127) is decrypted in a copy, so nothing
// beyond the received bytes is read or written.
void decrypt(unsigned short command, uint8_t* bytes, int length)
{
    if (PoNet_GetEncryptSpan(length) <= length) {
        PoNet_DecryptPacket(command, bytes, length, bytes);
        return;
    }
    // The zero fill gives the bytes past the message a defined value; the copy is wiped afterwards
    // because it holds decrypted data.
    uint8_t copy[PO_CRYPT_SPAN_MAX] = {};
    memcpy(copy, bytes, static_cast<size_t>(length));
    PoNet_DecryptPacket(command, copy, length, copy);
    memcpy(bytes, copy, static_cast<size_t>(length));
    wipe(copy, sizeof(copy));
}

// Copies the bytes because a payload field need not be aligned for its type. The caller guarantees
// that offset plus size lies within the payload.
template <typename T>
T read(const uint8_t* bytes, int offset)
{
    T value;
    memcpy(&value, bytes + offset, sizeof(value));
    return value;
}

// A float truncated to an integer; NaN gives 0, values beyond the range the
// nearest end of it.
int32_t truncate(float value)
{
    if (std::isnan(value))
        return 0;
    // As a float, 2147483647 rounds up to 2147483648, so the test catches the first value that no
    // longer fits; casting such a value would be undefined.
    if (value >= 2147483647.0f)
        return INT32_MAX;
    if (value <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// (a << 16) + (b & 0xFFFF) as an unsigned 32-bit value.
void* pack(int32_t a, int32_t b)
{
    // pack(100, 200) gives 6553800. The mask keeps a negative b out of the upper half: pack(1, -1)
    // is 65536 + 65535 = 131071. Of a, only the low 16 bits survive.
    uint32_t value = (static_cast<uint32_t>(a) << 16) + (static_cast<uint32_t>(b) & 0xFFFF);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

void* asData(int32_t value)
{
    // Sign-extended through intptr_t, so a negative number comes back unchanged when the receiver
    // casts it the same way.
    return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

// A length of 0 goes with data that is null or is itself the value; any other length counts the
// bytes that data points to.
void post(unsigned short command, void* data, int length)
{
    PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(static_cast<uintptr_t>(command)), data, length);
}

void* endpointOf(void* controller)
{
    return g_target.endpoint != nullptr ? g_target.endpoint(controller) : nullptr;
}

void send(void* endpoint, unsigned short command, void* data, int length)
{
    if (g_target.sendData != nullptr)
        g_target.sendData(endpoint, command, data, length, 0);
}

// SESSION: a fresh id and its key. From the authenticated client the key is
// put in force at once; before AUTH it belongs to the client that asked.
void handleSession(void* controller, const PONET_ORIGIN& origin, bool authenticated)
{
    void* endpoint = endpointOf(controller);
    uint8_t id[32];
    if (PoCrypt_CreateSessionId(id) != 0) {
        PoUtils_StrErrorPrint("[NetworkCallback] no random source for a session id; SESSION not answered.");
        return;
    }
    PO_SESSION_REPLY reply;
    PoProtocol_BuildSessionReply(g_fServerVersion, id, &reply);
    char code[PO_SECURITY_CODE_MAX + 1];
    PoAgent_GetSecurityCode(code);
    uint8_t key[32];
    PoCrypt_DeriveSessionKey(id, code, key);
    wipe(code, sizeof(code));
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        memcpy(g_sessionId, id, sizeof(id));
        if (authenticated) {
            PoCrypt_SetSessionKey(key);
            g_sessionEndpoint = endpoint;
            g_sessionOpen = true;
            g_sessionOrigin = origin;
        } else {
            storePending(endpoint, origin, id, key);
        }
    }
    wipe(key, sizeof(key));
    send(endpoint, SESSION_REPLY, &reply, sizeof(reply));
}

void handleAuth(void* controller, const uint8_t* bytes, int length, const PONET_ORIGIN& origin, bool authenticated)
{
    void* endpoint = endpointOf(controller);
    PO_AUTH_REPLY reply;
    {
        std::lock_guard<std::mutex> record(PoAgent_ServerInfoLock());
        PoProtocol_BuildAuthReply(0, &theApp.m_serverInfo, &reply);
    }

    // The session the AUTH is for: the client's own, opened on this endpoint.
    bool sessionHere;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        if (authenticated)
            sessionHere = g_sessionOpen && endpoint != nullptr && g_sessionEndpoint == endpoint &&
                          PoNet_SameOrigin(g_sessionOrigin, origin);
        else
            sessionHere = endpoint != nullptr && pendingOf(endpoint, origin) != nullptr;
    }
    // A blocked address is answered as a wrong code, its AUTH unseen. Only an
    // AUTH on a session of its own counts against an address: nobody else's
    // session makes a client's right code fail and block it.
    bool blocked = PoAuthGuard_IsBlocked(origin.address);
    bool accepted = false;
    if (!blocked && sessionHere) {
        char code[PO_SECURITY_CODE_MAX + 1];
        PoAgent_GetSecurityCode(code);
        accepted = code[0] != 0 && PoProtocol_AuthCodeMatches(bytes, length, code);
        wipe(code, sizeof(code));
        if (accepted)
            PoAuthGuard_NoteSuccess(origin.address);
        else
            PoAuthGuard_NoteFailure(origin.address);
    }

    if (accepted) {
        // The endpoint may have gone over to another client meanwhile (a TCP
        // client taken on during this AUTH): then this one is no longer
        // served and gets nothing.
        if (g_target.authenticate != nullptr && g_target.authenticate(endpoint, &origin) != 1)
            return;
        {
            std::lock_guard<std::mutex> lock(g_sessionLock);
            if (PendingSession* own = authenticated ? nullptr : pendingOf(endpoint, origin)) {
                memcpy(g_sessionId, own->id, sizeof(g_sessionId));
                PoCrypt_SetSessionKey(own->key);
                g_sessionEndpoint = endpoint;
                g_sessionOpen = true;
                g_sessionOrigin = origin;
            }
            clearPending();
            g_authOrigin = origin;
            g_bIsStreaming = 1;
        }
        reply.result = 1;
        if (g_target.wakeDisplay != nullptr)
            g_target.wakeDisplay();
        if (g_target.resetInput != nullptr)
            g_target.resetInput();
        if (g_target.releaseTcpIfUdpConnected != nullptr)
            g_target.releaseTcpIfUdpConnected(endpoint);
    }
    send(endpoint, AUTH_REPLY, &reply, sizeof(reply));
    send(endpoint, AUTH_REPLY, &reply, sizeof(reply));
}

// These commands skip both the login test and the origin test in NetworkCallback, which leaves the
// isHubReply test there as their gate.
bool isHubAck(unsigned short command)
{
    return command == SERVER_FIND_ACK || command == SERVER_DELETE_ACK || command == USER_LOGIN_ACK ||
           command == USER_REGISTER_ACK;
}

// After AUTH: whether the message comes from the authenticated client.
// Hub acknowledgements come through the hub client and are checked there.
bool fromAuthenticatedClient(unsigned short command, const PONET_ORIGIN& origin)
{
    if (isHubAck(command))
        return true;
    std::lock_guard<std::mutex> lock(g_sessionLock);
    return PoNet_SameOrigin(origin, g_authOrigin);
}

// A session-key command that a conforming sender would have padded to 128
// bytes: shorter, it was not encrypted at all.
bool unpadded(unsigned short command, int length)
{
    // An empty payload passes, as it has nothing to encrypt, and so do the commands from
    // PO_NET_COMMAND_MASTER_KEY_FIRST upwards. Below that, a payload of 20 bytes is dropped and
    // one of 128 goes on.
    return command < PO_NET_COMMAND_MASTER_KEY_FIRST && length > 0 && length < PO_CRYPT_SPAN_MAX;
}

void handleControl(void* controller, const uint8_t* bytes, int length)
{
    _PO_STREAM request;
    if (PoProtocol_ParseStream(bytes, length, &request) != 0)
        return;
    // On these channels control type 1 carries a new size. On the desktop channel the same field
    // holds a frame count, so a 1 there says nothing about width and height and must not trigger
    // the check.
    bool helperChannel = request.channel >= PO_CHANNEL_MOVIE && request.channel < PO_CHANNEL_COUNT;
    if (helperChannel && request.controlType == 1 && !PoProtocol_IsValidClientSize(request.width, request.height))
        return;
    if (g_target.controlStream != nullptr)
        g_target.controlStream(controller, &request);
}

void handleStart(const uint8_t* bytes, int length)
{
    PO_STREAMING_START_REQUEST request;
    // Posts the whole parsed record, not the received length, so the receiver gets a terminated
    // path. Channel and size are not checked here, because a bad start is to be answered with a
    // failure reply, not dropped.
    if (PoProtocol_ParseStreamingStart(bytes, length, &request) == 0)
        post(STREAMING_START, &request, sizeof(request));
}

// DIR_LIST and FILE_REMOVE: a private copy with two zero bytes after it that
// the request's thread frees.
void postRequestCopy(unsigned short command, const uint8_t* bytes, int length)
{
    // An odd length gets one more zero byte: the zero unit after a UTF-16
    // text then lies wholly inside the copy.
    auto* copy = static_cast<uint8_t*>(PoUtils_Malloc0(static_cast<size_t>(length) + 2 + (length & 1)));
    if (copy == nullptr)
        return;
    memcpy(copy, bytes, static_cast<size_t>(length));
    if (command == FILE_REMOVE) {
        // The unit count must not claim more path than arrived.
        uint16_t units = read<uint16_t>(copy, 0);
        // The minimum length of 2 for FILE_REMOVE keeps this from going negative. With 9 bytes, 3
        // whole units arrived: a claim of 10 becomes 3, a claim of 2 stays.
        uint16_t present = static_cast<uint16_t>((length - 2) / 2);
        if (units > present)
            memcpy(copy, &present, sizeof(present));
    }
    // Length 0 hands over the pointer itself, and ownership with it; if the queue refuses the
    // message, the copy is still ours to free.
    if (PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(static_cast<uintptr_t>(command)), copy, 0) != 0)
        PoUtils_Free(copy);
}

} // namespace

// Adding a command here opens it to clients that have not passed AUTH; NetworkCallback drops the
// others until then.
bool PoIntake_ActsBeforeAuth(unsigned short command)
{
    switch (command) {
    case AUTH:
    case SESSION:
    case STREAMING_END:
    case STREAMING_TIMEOUT:
    case STREAMING_ERROR:
    case SESSIONLOGOUT:
    case SESSIONLOGOUT_CONFIRM:
    case BROADCAST:
        return true;
    default:
        return isHubAck(command);
    }
}

void PoIntake_SetTarget(const PO_INTAKE_TARGET& target)
{
    g_target = target;
}

void PoIntake_ResetSession()
{
    std::lock_guard<std::mutex> lock(g_sessionLock);
    g_sessionOpen = false;
    g_sessionEndpoint = nullptr;
    g_sessionOrigin = PONET_ORIGIN{};
    g_authOrigin = PONET_ORIGIN{};
    clearPending();
    g_bIsStreaming = 0;
}

// Gives 32 zero bytes before the first session.
void PoIntake_GetSessionId(uint8_t id[32])
{
    std::lock_guard<std::mutex> lock(g_sessionLock);
    memcpy(id, g_sessionId, sizeof(g_sessionId));
}

int NetworkCallback(unsigned short command, void* payload, int length, void*)
{
    void* controller = g_target.controller != nullptr ? g_target.controller() : nullptr;
    if (controller == nullptr || g_bServerStreamingOff == 1)
        return 0;
    auto* bytes = static_cast<uint8_t*>(payload);
    if (bytes == nullptr || length < 0)
        length = 0;
    PONET_ORIGIN origin = PoNet_CurrentOrigin();
    bool authenticated = g_bIsStreaming != 0;
    if (authenticated && (!fromAuthenticatedClient(command, origin) || unpadded(command, length)))
        return 0;
    // Before AUTH a client that opened a session here talks with its own key.
    std::optional<PoCryptSessionScope> ownKey;
    if (!authenticated) {
        void* endpoint = endpointOf(controller);
        std::lock_guard<std::mutex> lock(g_sessionLock);
        if (PendingSession* own = pendingOf(endpoint, origin))
            ownKey.emplace(own->key);
    }
    if (command <= 0xFEFF && length > 0)
        decrypt(command, bytes, length);
    if (length < PoProtocol_MinPayloadLength(command))
        return 0;
    if (!authenticated && !PoIntake_ActsBeforeAuth(command))
        return 0;

    switch (command) {
    case AUTH:
        handleAuth(controller, bytes, length, origin, authenticated);
        break;
    case SESSION:
        handleSession(controller, origin, authenticated);
        break;
    case STREAMING_CONTROL:
        handleControl(controller, bytes, length);
        break;
    case STREAMING_PAUSE:
    case STREAMING_RESUME: {
        bool resume = command == STREAMING_RESUME;
        int32_t channel = read<int32_t>(bytes, 0);
        if (g_target.enableStream != nullptr)
            g_target.enableStream(controller, channel, resume);
        auto action = resume ? g_target.resumeStream : g_target.pauseStream;
        if (action != nullptr)
            action(controller, channel);
        break;
    }
    case SESSIONLOGOUT_CONFIRM:
        if (g_target.setLogoutConfirmed != nullptr)
            g_target.setLogoutConfirmed(controller);
        break;
    case STREAMING_END:
    case STREAMING_TIMEOUT:
    case STREAMING_ERROR:
    case SESSIONLOGOUT: {
        void* endpoint = endpointOf(controller);
        if (endpoint != nullptr && g_target.disableEndpoint != nullptr)
            g_target.disableEndpoint(endpoint);
        post(command, nullptr, 0);
        break;
    }
    case RESET_NETWORK:
    case ROOTLIST:
    case DEVICES:
        post(command, nullptr, 0);
        break;
    case STREAMING_START:
        handleStart(bytes, length);
        break;
    case SCREEN_SIZE_CHANGE:
        if (!PoProtocol_IsValidClientSize(read<int32_t>(bytes, 4), read<int32_t>(bytes, 8)))
            break;
        post(command, bytes, length);
        break;
    case KEY_CHAR:
    case KEY_UP:
    case KEY_DOWN:
    case STREAMING_STOP:
    case SCREEN_COORDINATE:
    case SCREEN_COORDINATE_POINTER:
    case SCREEN_MODE_CHANGE:
    case SUBTITLE:
    case CAPTURE_CURSOR:
        post(command, bytes, length);
        break;
    case DIR_LIST:
    case FILE_REMOVE:
        postRequestCopy(command, bytes, length);
        break;
    case BROADCAST:
        // Answered only while LAN discovery is on (on the server port too),
        // to the requester alone and a few times a second at most.
        if (!authenticated && g_bShowInLan != 0 && PoNet_BroadcastAdmit(bytes, length, origin.address) == 1)
            post(command, bytes, length);
        break;
    case SERVER_FIND_ACK:
    case SERVER_DELETE_ACK:
    case USER_LOGIN_ACK:
    case USER_REGISTER_ACK:
        if (g_target.isHubReply == nullptr || g_target.isHubReply() != 1)
            break;
        PoMessageQueue_Send(MQ_HUB_REPLY, reinterpret_cast<void*>(static_cast<uintptr_t>(command)),
                            asData(read<int32_t>(bytes, 0)), 0);
        break;
    case MOUSE_MOVE:
    case MOUSE_L_DOWN:
    case MOUSE_L_UP:
    case MOUSE_R_DOWN:
    case MOUSE_R_UP:
    case MOUSE_DBLCLICK:
        post(command, pack(truncate(read<float>(bytes, 0)), truncate(read<float>(bytes, 4))), 0);
        break;
    case MOUSE_WHEEL:
        post(command, asData(truncate(read<float>(bytes, 4))), 0);
        break;
    case MONITOR_CHANGE:
        post(command, asData(read<int32_t>(bytes, 4)), 0);
        break;
    case RESOLUTION_CHANGE:
        post(command, pack(read<int32_t>(bytes, 4), read<int32_t>(bytes, 8)), 0);
        break;
    case AUDIO_CONFIG:
        if (g_target.sendAudioConfig != nullptr)
            g_target.sendAudioConfig(controller);
        break;
    default:
        break;
    }
    return 0;
}
