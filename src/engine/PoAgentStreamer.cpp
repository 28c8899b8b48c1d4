#include "PoAgentStreamer.h"

#include <new>

#include "DlgStreamer.h"
#include "DlgStreamerInput.h"
#include "PoAgentApp.h"
#include "PoAgentSettings.h"
#include "PoCaptureSource_Device.h"
#include "PoFramesmith.h"
#include "PoMediaLibrary.h"
#include "PoMediaPath.h"
#include "PoAudioStream.h"
#include "PoNet.h"
#include "PoNet_Rendezvous.h"
#include "PoUtils.h"
#include "PoMessageQueue.h"
#include "PoNetCommand.h"
#include "PoSessionIntake.h"
#include "PoShellLink.h"

namespace {

// The cast checks nothing: the pointer must be the one that the target's controller entry
// returned, and not null, because the callbacks call members through it.
CDlgStreamer* controllerOf(void* c)
{
    return static_cast<CDlgStreamer*>(c);
}

CPoStream* audioStream(void* s)
{
    return static_cast<CPoStream*>(s);
}

// The desktop audio stream, sending through the endpoint facade.
PO_STREAMER_AUDIO audioLinks()
{
    PO_AUDIO_LINKS sends{};
    sends.send = PoNetwork_SendData;
    sends.sendUrgent = PoNetwork_SendUrgentData;
    // The controller is looked up at each call because a plain function pointer cannot capture it.
    // Without one the result is 0, which the audio stream takes as no media time yet.
    sends.mediaStartTime = [] {
        CDlgStreamer* controller = g_cStreamer.load();
        return controller ? controller->m_nMediaStartTime.load() : 0u;
    };
    // Building the table also installs the stream's send functions. They are copied without a
    // lock, so this has to happen before an audio thread runs.
    PoAudio_SetLinks(sends);
    PO_STREAMER_AUDIO audio{};
    audio.init = [](void* endpoint, void (*restart)(void*), int autoFix) -> void* {
        return PoAudio_StreamingInit(endpoint, restart, autoFix);
    };
    audio.resetNetwork = [](void* s, void* endpoint) { PoAudio_StreamingResetNetwork(audioStream(s), endpoint); };
    audio.start = [](void* s, int autoMute) { PoAudio_StreamingStart(audioStream(s), autoMute != 0); };
    audio.release = [](void* s) { PoAudio_StreamingRelease(audioStream(s)); };
    audio.setSilentDataFill = PoAudio_SetSilentDataFill;
    audio.headerSend = [](void* s, int changed) { PoAudio_StreamingHeaderSend(audioStream(s), changed != 0); };
    return audio;
}

PO_STREAMER_LINKS streamerLinks()
{
    // Starts from the links already in place, so an entry not assigned below keeps its present
    // value.
    PO_STREAMER_LINKS links = DlgStreamer_GetLinks();
    links.app.serverRecord = [] { return &theApp.m_serverInfo; };
    links.app.localIp = [] { return g_nServerLocalIP.load(); };
    links.app.listenPort = [] { return g_nServerPort.load(); };
    links.app.autoMute = [] { return int{g_bAutoMute.load()}; };
    links.app.autoFixConfig = [] { return int{g_bAutoFixConfig.load()}; };
    links.app.showHubSettingWindow = OSX_ShowHubSettingWindow;
    links.network.sink = NetworkCallback;
    links.network.resetSession = PoIntake_ResetSession;
    // The endpoint facade: a server endpoint on the listen port, registered
    // at the hub that the settings name.
    links.network.open = [](PO_STREAMER_SINK sink, void* user) {
        // The host string belongs to this lambda, which frees it once the endpoint is made or has
        // failed. Host and port are read at each open, so a changed setting takes effect with the
        // next endpoint.
        char* hubHost = PoSettings_ReadString(PO_SETTING_HUB_HOST);
        void* endpoint = PoNetwork_Init(&theApp.m_serverInfo, hubHost, g_hubPort, 1, g_nServerPort, sink, user);
        PoUtils_Free(hubHost);
        return endpoint;
    };
    links.network.release = PoNetwork_Release;
    links.network.disable = PoNetwork_Disable;
    links.network.send = PoNetwork_SendData;
    links.network.clientAddr = PoNet_GetClientAddr;
    links.network.sendBroadcastReply = [](const void* head, void* data, int length) {
        return PoNet_SendBroadcastReply(static_cast<const PO_NET_CMD_BROADCAST_HEADER*>(head), data, length);
    };
    links.network.hubLogin = [](void* endpoint, POSERVERINFO_TAG* record) {
        PoRendezvous_UserLogin(endpoint, PoServerInfo_Account(record));
    };
    links.media.killHelper = KillFramesmith;
    links.media.setMediaInfo = [](CPoCaptureSource* source, int position, int length) {
        // Only a device source has a movie path; for another kind of source, or a null one, the
        // cast gives null and nothing is reported.
        if (auto* device = dynamic_cast<CPoCaptureSourceDevice*>(source))
            OSX_SetMediaInfo(device->MoviePath(), device->MoviePathUnits(), position, length);
    };
    links.audio = audioLinks();
    links.media.rootList = HandleProtocol_RootList;
    links.media.dirListThread = GetDirectoryListThread;
    links.media.fileRemoveThread = FileRemoveThread;
    links.media.setSubtitle = OSX_SetPerianSubtitle;
    return links;
}

// The intake runs on the endpoint's own transport threads, which end before
// the endpoint is released: it may use the endpoint itself.
PO_INTAKE_TARGET intakeTarget()
{
    const PO_STREAMER_NETWORK& network = DlgStreamer_GetLinks().network;
    PO_INTAKE_TARGET t{};
    t.controller = []() -> void* { return g_cStreamer.load(); };
    t.endpoint = [](void* c) { return controllerOf(c)->GetEndpoint(); };
    t.sendData = network.send;
    t.disableEndpoint = network.disable;
    t.releaseTcpIfUdpConnected = PoNetwork_ReleaseTcpIfUDPConnected;
    t.authenticate = PoNetwork_Authenticate;
    t.isHubReply = PoRendezvous_IsHubReply;
    t.controlStream = [](void* c, _PO_STREAM* request) { return controllerOf(c)->ControlStream(request); };
    t.enableStream = [](void* c, int channel, bool enable) { controllerOf(c)->EnableStream(channel, enable); };
    t.pauseStream = [](void* c, int channel) { controllerOf(c)->PauseStream(channel); };
    t.resumeStream = [](void* c, int channel) { controllerOf(c)->ResumeStream(channel); };
    t.setLogoutConfirmed = [](void* c) { controllerOf(c)->SetLogoutConfirmed(); };
    t.sendAudioConfig = [](void* c) { controllerOf(c)->SendAudioConfig(); };
    t.wakeDisplay = [] {
        if (PoInput_GetHandlers().wakeDisplay)
            PoInput_GetHandlers().wakeDisplay();
    };
    t.resetInput = [] {
        if (PoInput_GetHandlers().reset)
            PoInput_GetHandlers().reset();
    };
    return t;
}

} // namespace

void PoAgent_InstallStreamerLinks()
{
    DlgStreamer_SetLinks(streamerLinks());
    PoIntake_SetTarget(intakeTarget());
    PoInput_SetHandlers(PoInput_Handlers());
    PoCapture_SetDeviceSourceFactory(PoCaptureSourceDevice_Create);
}

bool PoAgent_CreateStreamController(CPoAgentApp* app)
{
    auto* controller = new (std::nothrow) CDlgStreamer();
    if (!controller)
        return false;
    app->m_pStreamer = controller;
    return controller->Create();
}

void PoAgent_RestartController(CDlgStreamer* controller)
{
    if (!controller)
        return;
    // The endpoint is disabled at once on the caller's thread, while the teardown waits until the
    // dispatcher takes the message.
    controller->DisableEndpoint();
    // The command code itself travels in the pointer argument. It is not an address and must not
    // be dereferenced or freed.
    controller->PostCommand(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{STREAMING_END}), nullptr, 0);
}
