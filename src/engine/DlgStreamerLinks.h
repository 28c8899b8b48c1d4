#pragma once
// What the stream controller calls outside itself: the network endpoint
// facade, the session intake, the application's settings and server record,
// the audio stream, the media library, the helper launch and the shell.
// Each entry names the call it stands for. Start-up (and tests) fill the
// tables; an entry left NULL is skipped, and what it would have produced is
// absent (no endpoint, no audio stream, no listing), never invented.
#include <cstdint>

struct POSERVERINFO_TAG;
class CPoCaptureSource;

// The message sink of an endpoint: (command, data, length, user).
typedef int (*PO_STREAMER_SINK)(unsigned short command, void* data, int length, void* user);

struct PO_STREAMER_NETWORK {
    // PoNetwork_Init(server record, hub host, hub port, server mode 1,
    // listen port, sink, user): the endpoint, or NULL.
    void* (*open)(PO_STREAMER_SINK sink, void* user);
    // PoNetwork_Release(endpoint, notify).
    void (*release)(void* endpoint, int notify);
    // PoNetwork_Disable: every thread of the endpoint ends; the handle stays
    // valid until released.
    void (*disable)(void* endpoint);
    // PoNetwork_SendData: 1 queued, 0 not.
    int (*send)(void* endpoint, unsigned short command, void* data, int length, int threshold);
    // PoNet_GetClientAddr: network order, 0 when unknown.
    uint32_t (*clientAddr)(void* endpoint);
    // PoNet_SendBroadcastReply(request head, data, length): 0 sent, -1 not.
    int (*sendBroadcastReply)(const void* requestHead, void* data, int length);
    // PoRendezvous_UserLogin(endpoint, the record's account).
    void (*hubLogin)(void* endpoint, POSERVERINFO_TAG* record);
    // NetworkCallback, handed to every new endpoint.
    PO_STREAMER_SINK sink;
    // PoIntake_ResetSession: forgets the session and the authenticated flag;
    // called before every new endpoint opens.
    void (*resetSession)();
};

struct PO_STREAMER_APP {
    // theApp's server record (129 bytes), or NULL.
    POSERVERINFO_TAG* (*serverRecord)();
    // g_nServerLocalIP (network order) and g_nServerPort (host order).
    uint32_t (*localIp)();
    uint16_t (*listenPort)();
    // g_bAutoMute, g_bAutoFixConfig.
    int (*autoMute)();
    int (*autoFixConfig)();
    // OSX_ShowHubSettingWindow: the hub join window on a first start.
    void (*showHubSettingWindow)();
};

// The desktop audio stream (CPoStream): an opaque handle.
struct PO_STREAMER_AUDIO {
    // PoAudio_StreamingInit(endpoint, restart callback, autoFixConfig).
    void* (*init)(void* endpoint, void (*restart)(void*), int autoFixConfig);
    // PoAudio_StreamingResetNetwork(stream, endpoint). The controller calls it
    // with NULL before it releases an endpoint: from its return on, the
    // stream no longer uses the old one.
    void (*resetNetwork)(void* stream, void* endpoint);
    // PoAudio_StreamingStart(stream, autoMute).
    void (*start)(void* stream, int autoMute);
    // PoAudio_StreamingRelease(stream).
    void (*release)(void* stream);
    // PoAudio_SetSilentDataFill(on).
    void (*setSilentDataFill)(int on);
    // PoAudio_StreamingHeaderSend(stream, changed): AUDIO_CONFIG_REPLY (0) or
    // AUDIO_CONFIG_CHANGED (1).
    void (*headerSend)(void* stream, int changed);
};

struct PO_STREAMER_MEDIA {
    // KillFramesmith: ends the helper program and removes its segment.
    void (*killHelper)();
    // OSX_SetMediaInfo for the movie that the source plays (its copy of the
    // path): the position and length in whole seconds.
    void (*setMediaInfo)(CPoCaptureSource* source, int position, int length);
    // HandleProtocol_RootList(controller): ROOTLIST_REPLY.
    void (*rootList)(void* controller);
    // Bodies of "GetDirectoryListThread (DETACH)" and "FileRemoveThread
    // (DETACH)": each frees the request copy it is given.
    void (*dirListThread)(void* request);
    void (*fileRemoveThread)(void* request);
    // OSX_SetPerianSubtitle(on).
    void (*setSubtitle)(uint16_t on);
};

struct PO_STREAMER_LINKS {
    PO_STREAMER_NETWORK network;
    PO_STREAMER_APP app;
    PO_STREAMER_AUDIO audio;
    PO_STREAMER_MEDIA media;
};

// Copies the tables; call before the controller is created (tests: between
// cases, with no controller alive).
void DlgStreamer_SetLinks(const PO_STREAMER_LINKS& links);
const PO_STREAMER_LINKS& DlgStreamer_GetLinks();
