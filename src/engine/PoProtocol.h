#pragma once
#include <cstdint>

#include "PoCodec.h"
#include "PoHubRecords.h"

// Payloads of the client protocol: what the engine receives from a client and
// what it sends back. Every record is packed, little-endian, IEEE 754 floats.
// Parsers read only the bytes that arrived; builders zero-fill before they set
// fields.

#pragma pack(push, 1)

// Stream request and control record: the payload of STREAMING_CONTROL and the
// tail of STREAMING_START. On the wire the path takes at most 2048 bytes; the
// parsed copy holds one more unit, always zero, so the path is terminated.
constexpr int PO_STREAM_PATH_UNITS = 1024;
constexpr int PO_STREAM_FIXED_SIZE = 36;

struct _PO_STREAM {
    int32_t channel;      // PO_CHANNEL_TYPE
    int32_t index;        // movie: media folder index; channels 3, 4: device number
    int32_t width;        // control type 1
    int32_t height;       // control type 1
    int32_t bitrate;      // kbit/s; 0 leaves it
    int32_t frameRate;    // frames per second; 0 leaves it
    int32_t controlType;  // channels 1 to 4; desktop: received VIDEO_FRAME count
    union {
        float value;          // seconds, rate or bitrate
        int32_t channelNumber; // channels 3 and 4
    };
    union {
        uint32_t pathLength;  // movie: bytes of the path
        struct {
            uint16_t signalType;
            uint16_t countryCode;
        } tuner;              // channels 3 and 4
    };
    uint16_t path[PO_STREAM_PATH_UNITS + 1]; // UTF-16LE, "\dir\file.mp4"
};

// STREAMING_START payload.
struct PO_STREAMING_START_REQUEST {
    int32_t clientType;   // POCLIENT_TYPE
    uint8_t reserved1[8];
    uint32_t clientWidth;
    uint32_t clientHeight;
    int32_t screenMode;   // PO_SCREENMODE, not read at start
    uint32_t set1024;     // desktop: non-zero switches the monitor to 1024 x 768
    uint8_t reserved2[4];
    _PO_STREAM stream;
};
constexpr int PO_STREAMING_START_FIXED_SIZE = 32 + PO_STREAM_FIXED_SIZE;

struct PO_AUTH_REPLY {
    int32_t result;           // 1 accepted, 0 refused
    uint32_t capabilityFlags; // of the server record
    int32_t osVersion;
    uint8_t macAddress[6];
};

struct PO_SESSION_REPLY {
    float serverVersion;
    uint8_t sessionId[32];
};

constexpr int PO_MONITOR_ENTRY_SIZE = 340;
constexpr int PO_MONITOR_TABLE_ENTRIES = 8;

struct PO_STREAMING_START_REPLY {
    int32_t channel;
    int32_t result;   // 1 started, 0 failed
    float value;      // channels 1 to 4: the source's value (movie length)
    int32_t width;    // the source's screen rectangle
    int32_t height;
    uint8_t monitorTable[PO_MONITOR_TABLE_ENTRIES * PO_MONITOR_ENTRY_SIZE]; // desktop only
};

enum PO_DEVICE_KIND : uint16_t {
    PO_DEVICE_KIND_CAPTURE = 3,
    PO_DEVICE_KIND_TUNER = 4,
};

// One record of DEVICES_REPLY, which is a u16 count followed by the records.
constexpr int PO_DEVICE_NAME_MAX = 128;
struct PO_DEVICE_RECORD {
    char name[PO_DEVICE_NAME_MAX + 1]; // UTF-8, NUL-padded, always terminated
    uint16_t index;                    // within its kind
    uint16_t kind;                     // PO_DEVICE_KIND
};

// AUDIO_CONFIG_REPLY and AUDIO_CONFIG_CHANGED.
struct PO_AUDIO_CONFIG_REPLY {
    int32_t sampleRate;
    int32_t channels;
    int32_t bitsPerSample;
    int32_t frameSize;
    int32_t complexity;
    int32_t bitrate;
    uint8_t zero[4];
};

enum PO_MEDIA_FRAME_TYPE : uint16_t {
    PO_MEDIA_FRAME_VP8_KEY = 6,
    PO_MEDIA_FRAME_VP8 = 4,
    PO_MEDIA_FRAME_AUDIO = 8,
};

// The start of every VIDEO_FRAME and AUDIO_FRAME; followed by extraLength
// bytes and then the VP8 frame or the audio packet.
struct PO_MEDIA_FRAME_HEADER {
    float time;
    float capturedRect[4];  // x, y, width, height
    float screenRect[4];
    uint8_t zero1[16];
    uint16_t pictureWidth;
    uint16_t pictureHeight;
    float position;
    float loaded;
    uint16_t frameType;     // PO_MEDIA_FRAME_TYPE
    uint16_t zero2;
    uint8_t channel;
    uint8_t one;            // always 1
    uint32_t extraLength;   // 0 in this system
    uint8_t zero3[32];
};

struct PO_CHANNEL_PAYLOAD {  // STREAMING_STOP, STREAMING_PAUSE, STREAMING_RESUME
    int32_t channel;
};

struct PO_SCREEN_COORDINATE {
    int32_t channel;
    float rect[4];  // x, y, width, height
};

struct PO_SCREEN_COORDINATE_POINTER {
    int32_t flags;  // bit 0: capture rectangle; bit 1: move the pointer
    float rect[4];
    int32_t pointerX;
    int32_t pointerY;
};

struct PO_SCREEN_MODE_CHANGE {
    int32_t channel;
    int32_t mode;   // PO_SCREENMODE
};

struct PO_SCREEN_SIZE_CHANGE {
    int32_t channel;
    int32_t width;
    int32_t height;
};

struct PO_MONITOR_CHANGE {
    int32_t unused;
    int32_t index;
};

struct PO_RESOLUTION_CHANGE {
    int32_t unused;
    int32_t width;
    int32_t height;
};

// Pointer commands (MOUSE_MOVE ... MOUSE_DBLCLICK, MOUSE_WHEEL): two floats.
struct PO_POINTER_PAYLOAD {
    float x;   // MOUSE_WHEEL: not read
    float y;   // MOUSE_WHEEL: the delta
};

#pragma pack(pop)

static_assert(sizeof(_PO_STREAM) == PO_STREAM_FIXED_SIZE + 2 * (PO_STREAM_PATH_UNITS + 1));
static_assert(sizeof(PO_STREAMING_START_REQUEST) == 32 + sizeof(_PO_STREAM));
static_assert(sizeof(PO_AUTH_REPLY) == 18);
static_assert(sizeof(PO_SESSION_REPLY) == 36);
static_assert(sizeof(PO_STREAMING_START_REPLY) == 2740);
static_assert(sizeof(PO_DEVICE_RECORD) == 133);
static_assert(sizeof(PO_AUDIO_CONFIG_REPLY) == 28);
static_assert(sizeof(PO_MEDIA_FRAME_HEADER) == 106);
static_assert(sizeof(PO_SCREEN_COORDINATE) == 20);
static_assert(sizeof(PO_SCREEN_COORDINATE_POINTER) == 28);
static_assert(sizeof(PO_SCREEN_SIZE_CHANGE) == 12);
static_assert(sizeof(PO_RESOLUTION_CHANGE) == 12);
static_assert(sizeof(PO_POINTER_PAYLOAD) == 8);

// Sizes a client may ask for (client size of a start, a size change or a
// helper size control): each side 16 to 4096 pixels. Larger values would size
// buffers of gigabytes; smaller ones are no picture.
constexpr int PO_CLIENT_SIZE_MIN = 16;
constexpr int PO_CLIENT_SIZE_MAX = 4096;
int PoProtocol_IsValidClientSize(int64_t width, int64_t height);
// A start the server may act on: a channel of 0 to 4 and a valid client size.
// Any other start is answered with a failed STREAMING_START_REPLY.
int PoProtocol_IsValidStartRequest(const PO_STREAMING_START_REQUEST* request);

// The number of payload bytes that the engine reads for a client command, 0
// for commands that read none. A shorter payload is not acted on.
int PoProtocol_MinPayloadLength(uint16_t command);

// STREAMING_START: 0 with *out filled (the bytes that arrived, zeros after
// them, the path cut to 1024 units and terminated; for a movie the path
// length cut to the bytes kept); -1 when fewer than the fixed 68 bytes
// arrived. Validating the client size is the caller's (the failure reply).
int PoProtocol_ParseStreamingStart(const void* payload, int length, PO_STREAMING_START_REQUEST* out);

// STREAMING_CONTROL: the same for a bare _PO_STREAM (at least 36 bytes).
int PoProtocol_ParseStream(const void* payload, int length, _PO_STREAM* out);

// Fixed-size payloads: copies sizeof(*out) bytes when that many arrived.
template <typename T>
int PoProtocol_ParseFixed(const void* payload, int length, T* out);

// AUTH: whether the code in the payload equals the configured code compared
// as C strings over at most 16 bytes. The end of the payload counts as the
// end of its text; nothing past it is read.
int PoProtocol_AuthCodeMatches(const void* payload, int length, const char* code);

void PoProtocol_BuildSessionReply(float serverVersion, const uint8_t sessionId[32], PO_SESSION_REPLY* out);
// capabilityFlags, osVersion and macAddress come from the server record.
void PoProtocol_BuildAuthReply(int accepted, const POSERVERINFO_TAG* record, PO_AUTH_REPLY* out);
// BROADCAST_REPLY: a copy of the server record without the hub password and
// bytes 103 to 106, with the local address (network order) and the listen
// port (host order) filled in.
void PoProtocol_BuildBroadcastReply(const POSERVERINFO_TAG* record, uint32_t localIp, uint16_t port,
                                    POSERVERINFO_TAG* out);
void PoProtocol_BuildAudioConfigReply(const PO_CODEC_AUDIO_CONFIG* config, PO_AUDIO_CONFIG_REPLY* out);

// Zero-filled reply for a channel: result 0 and no sizes until the caller
// sets them.
void PoProtocol_InitStreamingStartReply(int32_t channel, PO_STREAMING_START_REPLY* out);

// Zero-filled header with the channel and the constant byte set.
void PoProtocol_InitMediaFrameHeader(uint8_t channel, PO_MEDIA_FRAME_HEADER* out);

// DEVICES_REPLY into out (capacity bytes): the u16 count, then one record per
// name (names cut to 128 bytes), capture devices then tuners, each numbered
// from 0 within its kind. Returns the reply length, or -1 when it does not fit.
int PoProtocol_BuildDevicesReply(const char* const* captureNames, int captureCount,
                                 const char* const* tunerNames, int tunerCount,
                                 uint8_t* out, int capacity);
constexpr int PoProtocol_DevicesReplyLength(int count) { return 2 + count * 133; }

template <typename T>
int PoProtocol_ParseFixed(const void* payload, int length, T* out)
{
    if (payload == nullptr || out == nullptr || length < static_cast<int>(sizeof(T)))
        return -1;
    __builtin_memcpy(out, payload, sizeof(T));
    return 0;
}
