/*
 * Turns received client payloads into packed records and fills in the records that are sent back,
 * with no I/O and no state of its own. The intended order is to hold a payload against the minimum
 * for its command, parse it, and then validate its values, because the parsers check only pointers
 * and lengths. Both stream parsers share one copy routine that bounds and terminates the path. The
 * builders overwrite a whole record before they set its fields, so stale memory does not leave
 * with a reply.
 */
#include "PoProtocol.h"

#include "PoNetCommand.h"
#include "PoUtils.h"

#include <cstring>
#include <openssl/crypto.h>

// The 64-bit parameters take the uint32_t sizes of a start and the int32_t sizes of a control
// without wrapping: 0xFFFFFFFF arrives as 4294967295 and fails the upper bound, -1 fails the lower
// one.
int PoProtocol_IsValidClientSize(int64_t width, int64_t height)
{
    return width >= PO_CLIENT_SIZE_MIN && width <= PO_CLIENT_SIZE_MAX &&
           height >= PO_CLIENT_SIZE_MIN && height <= PO_CLIENT_SIZE_MAX;
}

int PoProtocol_IsValidStartRequest(const PO_STREAMING_START_REQUEST* request)
{
    return request != nullptr && request->stream.channel >= 0 && request->stream.channel < PO_CHANNEL_COUNT &&
           PoProtocol_IsValidClientSize(request->clientWidth, request->clientHeight);
}

// These are floors, not exact sizes, and longer payloads pass. NetworkCallback reads fields at
// fixed offsets on the strength of this table, so a command whose handler reads payload bytes
// needs a case here; the default of 0 protects nothing.
int PoProtocol_MinPayloadLength(uint16_t command)
{
    switch (command) {
    case AUTH:
        return 1;
    case SUBTITLE:
    case CAPTURE_CURSOR:
        return 2;
    case KEY_CHAR:
    case KEY_UP:
    case KEY_DOWN:
        return 8;                                   // PO_NET_CMD_INPUTKEY
    // Only the fixed 32 + 36 = 68 bytes are required, because the path may be short or absent;
    // sizeof the request would also count the path array.
    case STREAMING_START:
        return PO_STREAMING_START_FIXED_SIZE;
    case STREAMING_CONTROL:
        return PO_STREAM_FIXED_SIZE;
    case STREAMING_STOP:
    case STREAMING_PAUSE:
    case STREAMING_RESUME:
        return sizeof(PO_CHANNEL_PAYLOAD);
    case DIR_LIST:
        return 6;                                   // tag, folder, subpath flag
    case FILE_REMOVE:
        return 2;                                   // unit count
    case BROADCAST:
        return 6;                                   // reply address and port
    case SERVER_FIND_ACK:
    case SERVER_DELETE_ACK:
    case USER_LOGIN_ACK:
    case USER_REGISTER_ACK:
        return 4;                                   // i32 result
    case MOUSE_MOVE:
    case MOUSE_L_DOWN:
    case MOUSE_L_UP:
    case MOUSE_R_DOWN:
    case MOUSE_R_UP:
    case MOUSE_DBLCLICK:
    case MOUSE_WHEEL:
        return sizeof(PO_POINTER_PAYLOAD);
    case SCREEN_COORDINATE:
        return sizeof(PO_SCREEN_COORDINATE);
    case SCREEN_COORDINATE_POINTER:
        return sizeof(PO_SCREEN_COORDINATE_POINTER);
    case SCREEN_MODE_CHANGE:
        return sizeof(PO_SCREEN_MODE_CHANGE);
    case SCREEN_SIZE_CHANGE:
        return sizeof(PO_SCREEN_SIZE_CHANGE);
    case MONITOR_CHANGE:
        return sizeof(PO_MONITOR_CHANGE);
    case RESOLUTION_CHANGE:
        return sizeof(PO_RESOLUTION_CHANGE);
    default:
        return 0;
    }
}

namespace {

// Copies the stream record that begins at `payload` with `length` bytes.
void copyStream(const uint8_t* payload, int length, _PO_STREAM* out)
{
    memset(out, 0, sizeof(*out));
    // Copied without a length check, so callers must have made sure of at least 36 bytes.
    memcpy(out, payload, PO_STREAM_FIXED_SIZE);
    int pathBytes = length - PO_STREAM_FIXED_SIZE;
    if (pathBytes > 2 * PO_STREAM_PATH_UNITS)
        pathBytes = 2 * PO_STREAM_PATH_UNITS;
    // Keeps whole UTF-16 units: a length of 41 leaves 5 path bytes, of which 4 are copied.
    pathBytes &= ~1;
    if (pathBytes > 0)
        memcpy(out->path, payload + PO_STREAM_FIXED_SIZE, pathBytes);
    out->path[PO_STREAM_PATH_UNITS] = 0;
    // Only a movie uses these four bytes as a path length; channels 3 and 4 keep the tuner fields
    // in the same union, which must stay untouched. A claim of 500 with 40 bytes kept becomes 40,
    // while a smaller claim stands.
    if (out->channel == PO_CHANNEL_MOVIE && out->pathLength > static_cast<uint32_t>(pathBytes))
        out->pathLength = static_cast<uint32_t>(pathBytes);
}

} // namespace

int PoProtocol_ParseStream(const void* payload, int length, _PO_STREAM* out)
{
    if (payload == nullptr || out == nullptr || length < PO_STREAM_FIXED_SIZE)
        return -1;
    copyStream(static_cast<const uint8_t*>(payload), length, out);
    return 0;
}

int PoProtocol_ParseStreamingStart(const void* payload, int length, PO_STREAMING_START_REQUEST* out)
{
    if (payload == nullptr || out == nullptr || length < PO_STREAMING_START_FIXED_SIZE)
        return -1;
    const auto* bytes = static_cast<const uint8_t*>(payload);
    // The 32 bytes before the nested stream; packing puts the stream at offset 32 on the wire and
    // in the struct alike. The minimum of 68 leaves copyStream the 36 bytes it needs.
    memcpy(out, bytes, 32);
    copyStream(bytes + 32, length - 32, &out->stream);
    return 0;
}

// An empty code equals a payload that starts with a zero byte, so the caller has to refuse an
// empty code itself, as handleAuth does.
int PoProtocol_AuthCodeMatches(const void* payload, int length, const char* code)
{
    if (payload == nullptr || code == nullptr || length <= 0)
        return 0;
    // Both as C strings over at most 16 bytes, zero-filled, compared in
    // constant time.
    unsigned char sent[16] = {};
    unsigned char mine[16] = {};
    const auto* bytes = static_cast<const unsigned char*>(payload);
    // Stopping at the first zero makes "12" without a terminator and "12" followed by a zero and
    // other bytes fill the same 16 bytes.
    for (int i = 0; i < 16 && i < length && bytes[i] != 0; ++i)
        sent[i] = bytes[i];
    memcpy(mine, code, strnlen(code, sizeof(mine)));
    int equal = CRYPTO_memcmp(sent, mine, sizeof(sent)) == 0 ? 1 : 0;
    // A plain memset on buffers about to go out of scope could be optimised away; this call is
    // not.
    OPENSSL_cleanse(mine, sizeof(mine));
    OPENSSL_cleanse(sent, sizeof(sent));
    return equal;
}

void PoProtocol_BuildSessionReply(float serverVersion, const uint8_t sessionId[32], PO_SESSION_REPLY* out)
{
    memset(out, 0, sizeof(*out));
    out->serverVersion = serverVersion;
    memcpy(out->sessionId, sessionId, sizeof(out->sessionId));
}

// Reads the record without locking, so the caller holds the server record's lock if it can change
// meanwhile.
void PoProtocol_BuildAuthReply(int accepted, const POSERVERINFO_TAG* record, PO_AUTH_REPLY* out)
{
    memset(out, 0, sizeof(*out));
    out->result = accepted ? 1 : 0;
    out->capabilityFlags = record->capabilityFlags;
    out->osVersion = record->osVersion;
    memcpy(out->macAddress, record->macAddress, sizeof(out->macAddress));
}

void PoProtocol_BuildBroadcastReply(const POSERVERINFO_TAG* record, uint32_t localIp, uint16_t port,
                                    POSERVERINFO_TAG* out)
{
    memcpy(out, record, sizeof(*out));
    memset(out->userPw, 0, sizeof(out->userPw));
    // Cleared by byte offset, so a change to the layout of POSERVERINFO_TAG has to be followed
    // here.
    memset(reinterpret_cast<uint8_t*>(out) + 103, 0, 4);
    PoServerInfo_SetAddress(out, localIp);
    PoServerInfo_SetPort(out, port);
}

void PoProtocol_BuildAudioConfigReply(const PO_CODEC_AUDIO_CONFIG* config, PO_AUDIO_CONFIG_REPLY* out)
{
    memset(out, 0, sizeof(*out));
    out->sampleRate = config->sampleRate;
    out->channels = config->channels;
    out->bitsPerSample = config->bitsPerSample;
    out->frameSize = config->frameSize;
    out->complexity = config->complexity;
    out->bitrate = config->bitrate;
}

void PoProtocol_InitStreamingStartReply(int32_t channel, PO_STREAMING_START_REPLY* out)
{
    memset(out, 0, sizeof(*out));
    out->channel = channel;
}

void PoProtocol_InitMediaFrameHeader(uint8_t channel, PO_MEDIA_FRAME_HEADER* out)
{
    memset(out, 0, sizeof(*out));
    out->channel = channel;
    out->one = 1;
}

int PoProtocol_BuildDevicesReply(const char* const* captureNames, int captureCount,
                                 const char* const* tunerNames, int tunerCount,
                                 uint8_t* out, int capacity)
{
    if (captureCount < 0 || tunerCount < 0 || out == nullptr)
        return -1;
    int count = captureCount + tunerCount;
    // The count travels as 16 bits, so a larger total is refused instead of truncated. Two capture
    // devices and one tuner need 2 + 3 * 133 = 401 bytes.
    if (count > 0xFFFF || capacity < PoProtocol_DevicesReplyLength(count))
        return -1;
    uint16_t n = static_cast<uint16_t>(count);
    memcpy(out, &n, sizeof(n));
    for (int i = 0; i < count; ++i) {
        bool capture = i < captureCount;
        const char* name = capture ? captureNames[i] : tunerNames[i - captureCount];
        PO_DEVICE_RECORD record;
        memset(&record, 0, sizeof(record));
        // A null name still gets its record, with an empty name, so the count and the numbering
        // hold. At most 128 bytes are copied, which leaves the last byte of the zeroed field as
        // terminator.
        if (name != nullptr)
            strncpy(record.name, name, PO_DEVICE_NAME_MAX);
        // With two capture devices, i = 2 is the first tuner and gets index 0.
        record.index = static_cast<uint16_t>(capture ? i : i - captureCount);
        record.kind = capture ? PO_DEVICE_KIND_CAPTURE : PO_DEVICE_KIND_TUNER;
        memcpy(out + 2 + i * sizeof(record), &record, sizeof(record));
    }
    return PoProtocol_DevicesReplyLength(count);
}
