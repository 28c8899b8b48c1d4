// The stream controller: endpoint, channels and the monitor table.
#include "DlgStreamer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "PoConf.h"
#include "PoConvert.h"
#include "PoDebugLog.h"
#include "PoMessageQueue.h"
#include "PoNet_Utils.h"

// Set by Create and cleared by PostNcDestroy; it is null before and after, so users of
// GetStreamControl must test it.
std::atomic<CDlgStreamer*> g_cStreamer{nullptr};

namespace {

// The holders of g_cStreamer. Never destroyed: a detached thread may still
// let go of it while the process ends.
struct Holders {
    std::mutex lock;
    std::condition_variable ended;
    int count = 0;
};
Holders& holders()
{
    static Holders* h = new Holders;
    return *h;
}

// Functions of the neighbouring modules. An entry may be null, so the code below tests each one
// before calling it.
PO_STREAMER_LINKS g_links{};
PO_INPUT_HANDLERS g_input{};

// Settings read at each start and size change ("Option" section).
int encBitrate()
{
    return PoConf_ReadInt("EncBitRate", 2000);
}
int encKeyFrameInterval()
{
    return PoConf_ReadInt("EncKeyFrameInterval", 9999);
}
int expectedFrameRate()
{
    return PoConf_ReadInt("ExpectedFrameRate", 30);
}

bool validChannel(int channel)
{
    return channel >= 0 && channel < PO_CHANNEL_COUNT;
}

uint8_t* allocAligned(size_t bytes)
{
    void* p = nullptr;
    // The alignment is 32 bytes and the memory is returned with free. A size of 0 fails, so a
    // picture without pixels can't be allocated.
    if (bytes == 0 || posix_memalign(&p, 32, bytes) != 0)
        return nullptr;
    return static_cast<uint8_t*>(p);
}

// A YV12 picture of w x h in one block of 2wh bytes: Y, then V at n, then U
// at n + n/4 (chroma rows w/2 apart).
bool allocPicture(PoCodecBuffer* b, int w, int h)
{
    // Clears the record first, so that after a failed allocation freePicture still finds a null
    // pointer. Any earlier picture must have been freed by the caller, or its block is lost.
    memset(b, 0, sizeof *b);
    size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    b->data = allocAligned(2 * n);
    if (!b->data)
        return false;
    memset(b->data, 0, 2 * n);
    b->y = b->data;
    // For 1280 x 720, n is 921600: V at 921600, U at 1152000, length 1382400, in a block of
    // 1843200 bytes.
    b->v = b->data + n;
    b->u = b->data + n + n / 4;
    b->length = static_cast<int32_t>(n + n / 2);
    b->ySize = static_cast<int32_t>(n);
    b->uSize = b->vSize = static_cast<int32_t>(n / 4);
    b->format = PO_CODEC_FORMAT_YV12;
    b->flags = 3;
    return true;
}

void freePicture(PoCodecBuffer* b)
{
    free(b->data);
    // The cleared pointers make a second call harmless, since free accepts null.
    memset(b, 0, sizeof *b);
}

// Locks a channel's mutex for a scope; before Create there is no mutex and it does nothing. The
// set-up methods call their release counterparts before they take the lock, so one thread does not
// lock the same channel twice.
class ChannelLock {
public:
    explicit ChannelLock(_PO_THREAD_MUTEX* m) : m_m(m)
    {
        if (m_m)
            PoThread_MutexLock(m_m);
    }
    ~ChannelLock()
    {
        if (m_m)
            PoThread_MutexUnlock(m_m);
    }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;

private:
    _PO_THREAD_MUTEX* m_m;
};

} // namespace

void DlgStreamer_SetLinks(const PO_STREAMER_LINKS& links)
{
    g_links = links;
}

const PO_STREAMER_LINKS& DlgStreamer_GetLinks()
{
    return g_links;
}

void PoInput_SetHandlers(const PO_INPUT_HANDLERS& handlers)
{
    g_input = handlers;
}

const PO_INPUT_HANDLERS& PoInput_GetHandlers()
{
    return g_input;
}

StreamerUse::StreamerUse()
{
    Holders& h = holders();
    std::lock_guard<std::mutex> lock(h.lock);
    m_controller = g_cStreamer.load();
    if (m_controller)
        h.count++;
}

StreamerUse::~StreamerUse()
{
    if (!m_controller)
        return;
    Holders& h = holders();
    std::lock_guard<std::mutex> lock(h.lock);
    if (--h.count == 0)
        h.ended.notify_all();
}

CDlgStreamer* DlgStreamer_TakeController(int timeoutMs, bool* idle)
{
    Holders& h = holders();
    std::unique_lock<std::mutex> lock(h.lock);
    CDlgStreamer* controller = g_cStreamer.exchange(nullptr);
    bool ended = h.ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return h.count == 0; });
    if (!ended)
        g_cStreamer = controller;   // still in use: left as it is
    if (idle)
        *idle = ended;
    return controller;
}

StreamControl_Tag* GetStreamControl()
{
    return g_cStreamer.load();
}

// Holds the current endpoint for the life of the object, so that it is not
// released meanwhile; with waitForOpening, the one being opened, once open.
class EndpointUse {
public:
    explicit EndpointUse(CDlgStreamer* c, bool waitForOpening = false)
        : m_c(c), m_e(c->acquireEndpoint(waitForOpening))
    {
    }
    ~EndpointUse()
    {
        if (m_e)
            m_c->dropEndpoint(m_e);
    }
    EndpointUse(const EndpointUse&) = delete;
    EndpointUse& operator=(const EndpointUse&) = delete;
    void* handle() const { return m_e ? m_e->handle : nullptr; }

private:
    CDlgStreamer* m_c;
    CDlgStreamer::Endpoint* m_e;
};

// Holds the audio stream for the life of the object, so that it is not
// released meanwhile. underLock runs under the audio lock as the stream is
// taken, and says whether to take it.
class AudioUse {
public:
    template <class F>
    AudioUse(CDlgStreamer* c, F underLock) : m_c(c), m_s(nullptr)
    {
        std::lock_guard<std::mutex> lock(c->m_audioLock);
        if (underLock() && (m_s = c->m_pAudioStream.load()) != nullptr)
            c->m_nAudioUsers++;
    }
    explicit AudioUse(CDlgStreamer* c) : AudioUse(c, [] { return true; }) {}
    ~AudioUse()
    {
        if (!m_s)
            return;
        std::lock_guard<std::mutex> lock(m_c->m_audioLock);
        if (--m_c->m_nAudioUsers == 0)
            m_c->m_audioIdle.notify_all();
    }
    AudioUse(const AudioUse&) = delete;
    AudioUse& operator=(const AudioUse&) = delete;
    void* handle() const { return m_s; }

private:
    CDlgStreamer* m_c;
    void* m_s;
};

CDlgStreamer::CDlgStreamer()
    : m_hEncoder{},
      m_hChannelMutex{},
      m_nComposingChar(0),
      m_nClientType(0),
      m_pCapture{},
      m_pEndpoint(nullptr),
      m_bOpening(false),
      m_nAudioUsers(0),
      m_bDesktopSound(false),
      m_nMonitorCount(0),
      m_monitorTable{},
      m_savedWidths{},
      m_savedHeights{},
      m_nCurrentMonitor(0),
      m_bLogoutConfirmed(0),
      m_bCreated(false)
{
    m_pAudioStream = nullptr;
    m_nMediaStartTime = 0;
    m_bClosing = 0;
    PoConvert_Init();
    for (int c = 0; c < PO_CHANNEL_COUNT; c++) {
        PO_STREAM_DATA& d = m_streamData[c];
        d.pixelCount = d.captureWidth = d.captureHeight = 0;
        memset(&d.source, 0, sizeof d.source);
        memset(&d.encoded, 0, sizeof d.encoded);
        memset(&d.scaled, 0, sizeof d.scaled);
        d.running = d.forceKeyFrame = d.enabled = 0;
        d.blockPacket = 0;
        PoProtocol_InitMediaFrameHeader(static_cast<uint8_t>(c), &d.header);
        d.sendBuffer = d.realignBuffer = nullptr;
        d.sendBufferSize = d.realignBufferSize = 0;
        d.scaling = 0;
        d.scaledWidth = d.scaledHeight = 0;
        d.pendingBitrate = 0;
        d.timingLog = 0;
        d.framesSent = 0;
    }
}

// Takes no channel locks and frees the mutexes themselves, so captures must have ended before;
// PostNcDestroy sees to that with EndStream.
CDlgStreamer::~CDlgStreamer()
{
    for (int c = 0; c < PO_CHANNEL_COUNT; c++) {
        PoCodec_VideoEncoderRelease(m_hEncoder[c]);
        m_hEncoder[c] = nullptr;
        PO_STREAM_DATA& d = m_streamData[c];
        freePicture(&d.source);
        freePicture(&d.scaled);
        free(d.sendBuffer);
        free(d.realignBuffer);
        d.sendBuffer = d.realignBuffer = nullptr;
        if (m_hChannelMutex[c])
            PoThread_MutexFree(m_hChannelMutex[c]);
        m_hChannelMutex[c] = nullptr;
    }
}

bool CDlgStreamer::Create()
{
    for (int c = 0; c < PO_CHANNEL_COUNT; c++)
        if (!m_hChannelMutex[c])
            m_hChannelMutex[c] = PoThread_MutexCreate();
    m_bCreated = true;
    // Published before the network opens, because a client may be heard during the open and its
    // handlers reach this object through GetStreamControl.
    g_cStreamer = this;
    // With streaming off the object still counts as created, but has neither endpoint nor hub
    // login.
    if (g_bServerStreamingOff)
        return true;
    // A failed open does not fail Create; HubLogin then finds no endpoint and does nothing.
    ResetNetwork();
    if (g_links.app.showHubSettingWindow)
        g_links.app.showHubSettingWindow();
    // The login goes out whatever "UseHub" says; the hub client refuses an
    // empty account.
    HubLogin();
    return true;
}

void CDlgStreamer::HubLogin()
{
    POSERVERINFO_TAG* record = g_links.app.serverRecord ? g_links.app.serverRecord() : nullptr;
    EndpointUse use(this);
    if (use.handle() && record && g_links.network.hubLogin)
        g_links.network.hubLogin(use.handle(), record);
}

void CDlgStreamer::PostNcDestroy()
{
    // The order matters: streams and audio stop first as they send through the endpoint, then the
    // object is withdrawn from g_cStreamer, then the endpoint is released, and the object is
    // deleted last.
    EndStream();
    CDlgStreamer* self = this;
    // Clears the global only if it still points to this object, so a newer streamer is left in
    // place.
    g_cStreamer.compare_exchange_strong(self, nullptr);
    {
        // The inner scope unlocks m_resetLock before the delete, which destroys that mutex.
        std::lock_guard<std::mutex> reset(m_resetLock);
        releaseEndpointNow();
    }
    delete this;
}

// ---- the endpoint ----

CDlgStreamer::Endpoint* CDlgStreamer::acquireEndpoint(bool waitForOpening)
{
    std::unique_lock<std::mutex> lock(m_endpointLock);
    if (waitForOpening)
        m_endpointIdle.wait(lock, [this] { return !m_bOpening; });
    if (m_pEndpoint)
        m_pEndpoint->users++;
    return m_pEndpoint;
}

void CDlgStreamer::dropEndpoint(Endpoint* endpoint)
{
    std::lock_guard<std::mutex> lock(m_endpointLock);
    // The last user wakes retireEndpoint. The endpoint is passed in because m_pEndpoint may have
    // changed since it was acquired.
    if (--endpoint->users == 0)
        m_endpointIdle.notify_all();
}

// The endpoint is no longer current: stop its threads, wait until nobody
// sends through it, then release it.
void CDlgStreamer::retireEndpoint(Endpoint* endpoint)
{
    if (g_links.network.disable)
        g_links.network.disable(endpoint->handle);
    {
        std::unique_lock<std::mutex> lock(m_endpointLock);
        m_endpointIdle.wait(lock, [endpoint] { return endpoint->users == 0; });
    }
    // A stream made on this endpoint by one of its users is installed by
    // now: none sends through it from here on.
    {
        AudioUse audio(this);
        if (audio.handle() && g_links.audio.resetNetwork)
            g_links.audio.resetNetwork(audio.handle(), nullptr);
    }
    if (g_links.network.release)
        g_links.network.release(endpoint->handle, 0);
    delete endpoint;
}

void CDlgStreamer::releaseEndpointNow()
{
    Endpoint* old;
    {
        // The lock covers just the exchange. retireEndpoint takes the same non-recursive mutex, so
        // it has to be called after this scope.
        std::lock_guard<std::mutex> lock(m_endpointLock);
        old = m_pEndpoint;
        m_pEndpoint = nullptr;
    }
    if (old)
        retireEndpoint(old);
}

bool CDlgStreamer::ResetNetwork()
{
    std::lock_guard<std::mutex> reset(m_resetLock);
    releaseEndpointNow();
    // Nothing authenticated on the old endpoint counts on the next one.
    g_bIsStreaming = 0;
    if (g_links.network.resetSession)
        g_links.network.resetSession();
    if (g_bServerStreamingOff || !g_links.network.open)
        return false;
    // A client can be heard before open returns: its transport threads wait
    // in GetEndpoint until the endpoint is known.
    {
        std::lock_guard<std::mutex> lock(m_endpointLock);
        m_bOpening = true;
    }
    void* handle = g_links.network.open(g_links.network.sink, this);
    {
        std::lock_guard<std::mutex> lock(m_endpointLock);
        m_pEndpoint = handle ? new Endpoint{handle, 0} : nullptr;
        m_bOpening = false;
    }
    m_endpointIdle.notify_all();
    if (!handle)
        return false;
    bool haveStream;
    {
        AudioUse audio(this);
        haveStream = audio.handle() != nullptr;
        if (haveStream && g_links.audio.resetNetwork)
            g_links.audio.resetNetwork(audio.handle(), handle);
    }
    // The endpoint stays current while this holds the reset lock. A client
    // may start the desktop before the new stream is there: it joins then.
    if (!haveStream && g_links.audio.init) {
        int autoFix = g_links.app.autoFixConfig ? g_links.app.autoFixConfig() : 1;
        installAudioStream(g_links.audio.init(handle, RestartAudioCpatureAndStreaming, autoFix), false);
    }
    return true;
}

// ---- the audio stream ----

void CDlgStreamer::SendAudioConfig()
{
    AudioUse audio(this);
    if (audio.handle() && g_links.audio.headerSend)
        g_links.audio.headerSend(audio.handle(), 0);
}

// Taken away first, then released once no call on it is running (users of
// a stream installed meanwhile are waited for too; their calls are short).
void CDlgStreamer::releaseAudioStream()
{
    void* stream;
    {
        std::unique_lock<std::mutex> lock(m_audioLock);
        stream = m_pAudioStream.exchange(nullptr);
        m_audioIdle.wait(lock, [this] { return m_nAudioUsers == 0; });
    }
    if (stream && g_links.audio.release)
        g_links.audio.release(stream);
}

// A new stream becomes the controller's, unless another one came first.
// When asked to, or when the desktop streams already, it starts at once;
// the client first learns its configuration, which an AUDIO_CONFIG before
// the stream could not tell it.
void CDlgStreamer::installAudioStream(void* stream, bool start)
{
    if (!stream)
        return;
    bool installed = false;
    AudioUse audio(this, [&] {
        if (m_pAudioStream.load())
            return false;
        m_pAudioStream = stream;
        installed = true;
        return start || m_bDesktopSound;
    });
    if (!installed) {
        if (g_links.audio.release)
            g_links.audio.release(stream);
        return;
    }
    if (!audio.handle())
        return;
    if (g_links.audio.headerSend)
        g_links.audio.headerSend(audio.handle(), 1);
    if (g_links.audio.start)
        g_links.audio.start(audio.handle(), g_links.app.autoMute ? g_links.app.autoMute() : 1);
}

void CDlgStreamer::RestartAudioStream()
{
    releaseAudioStream();
    // Held until the new stream is installed: an endpoint retired meanwhile
    // then moves the stream off it before it is released.
    EndpointUse use(this, true);
    if (!use.handle() || !g_links.audio.init)
        return;
    int autoFix = g_links.app.autoFixConfig ? g_links.app.autoFixConfig() : 1;
    installAudioStream(g_links.audio.init(use.handle(), RestartAudioCpatureAndStreaming, autoFix),
                       g_bIsStreaming == 1);
}

int CDlgStreamer::SendData(unsigned short command, void* data, int length, int threshold)
{
    // The use is held for the whole send, so a reset that comes meanwhile waits until the call is
    // back. Without an endpoint the result is 0.
    EndpointUse use(this);
    if (!use.handle() || !g_links.network.send)
        return 0;
    return g_links.network.send(use.handle(), command, data, length, threshold);
}

void CDlgStreamer::DisableEndpoint()
{
    // The endpoint stays current after this, so HasEndpoint remains true until a reset or the end.
    EndpointUse use(this);
    if (use.handle() && g_links.network.disable)
        g_links.network.disable(use.handle());
}

uint32_t CDlgStreamer::GetClientAddr()
{
    EndpointUse use(this);
    if (!use.handle() || !g_links.network.clientAddr)
        return 0;
    return g_links.network.clientAddr(use.handle());
}

bool CDlgStreamer::UseEndpoint(void (*use)(void* endpoint, void* context), void* context)
{
    // The endpoint can't be released while the callback runs; for the same reason the callback
    // must not call ResetNetwork, which would wait for it.
    EndpointUse held(this);
    if (!held.handle() || !use)
        return false;
    use(held.handle(), context);
    return true;
}

bool CDlgStreamer::HasEndpoint()
{
    std::lock_guard<std::mutex> lock(m_endpointLock);
    return m_pEndpoint != nullptr;
}

void* CDlgStreamer::GetEndpoint()
{
    std::unique_lock<std::mutex> lock(m_endpointLock);
    // Waits while ResetNetwork is opening. The handle is returned without a counted use, so it is
    // not protected from a later reset; UseEndpoint gives that protection.
    m_endpointIdle.wait(lock, [this] { return !m_bOpening; });
    return m_pEndpoint ? m_pEndpoint->handle : nullptr;
}

int CDlgStreamer::PostCommand(uint32_t id, void* param, void* data, int length)
{
    PoMessageQueue_Send(id, param, data, length);
    return 1;
}

// ---- channels ----

bool CDlgStreamer::IsStarted(int channel)
{
    return validChannel(channel) && m_pCapture[channel].load() != nullptr;
}

CPoCapture* CDlgStreamer::GetCapture(int channel)
{
    // The pointer is handed out without a lock and is valid only until StopStream deletes the
    // capture.
    return validChannel(channel) ? m_pCapture[channel].load() : nullptr;
}

bool CDlgStreamer::StartStream(_PO_STREAM* request, uint32_t clientWidth, uint32_t clientHeight, PO_SCREENMODE,
                               uint32_t set1024)
{
    if (!request || !validChannel(request->channel))
        return false;
    if (!PoProtocol_IsValidClientSize(clientWidth, clientHeight) || m_bClosing)
        return false;
    const int channel = request->channel;
    std::lock_guard<std::recursive_mutex> control(m_controlLock);
    if (m_pCapture[channel])
        StopStream(channel);

    if (channel == PO_CHANNEL_DESKTOP && set1024) {
        int current = m_nCurrentMonitor;
        setResolution(current, 1024, 768);
        std::lock_guard<std::mutex> lock(m_monitorLock);
        if (current >= 0 && current < PO_MAX_MONITORS)
            m_monitorTable[current].changed = 1;
    }

    const int bitrate = encBitrate();
    const int keyInterval = encKeyFrameInterval();
    PoConf_ReadInt("UseMirrorDriver", 0);
    const int frameRate = expectedFrameRate();

    _PO_STREAM stream = *request;
    if (channel == PO_CHANNEL_CAMERA_TV || channel == PO_CHANNEL_HDTV) {
        stream.channelNumber = channel == PO_CHANNEL_CAMERA_TV ? PoConf_ReadInt("TVChannel", 11)
                                                               : PoConf_ReadInt("HdtvChannel", 120);
        stream.tuner.signalType = static_cast<uint16_t>(PoConf_ReadInt("Signal", 1));
        stream.tuner.countryCode = static_cast<uint16_t>(PoConf_ReadInt("CountryCode", 82));
    }

    auto* capture = new CPoCapture();
    PO_CAPTURE_CALLBACK callback = channel == PO_CHANNEL_DESKTOP ? CaptureCallback : ExternalCaptureCallback;
    unsigned rate = channel == PO_CHANNEL_DESKTOP ? static_cast<unsigned>(frameRate) : 100;
    // The channel's frames stay dropped until the stream data is set up.
    m_streamData[channel].running = 0;
    if (!capture->Init(&stream, static_cast<int>(clientWidth), static_cast<int>(clientHeight), rate, callback, this,
                       1, m_nClientType)) {
        capture->Release();
        delete capture;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_captureLock);
        m_pCapture[channel] = capture;
    }
    if (channel == PO_CHANNEL_MOVIE && stream.value > 50.0f && capture->m_source)
        capture->m_source->SeekRequest(stream.value);
    if (channel == PO_CHANNEL_DESKTOP && set1024)
        capture->SetScreenSize(1024, 768);

    if (!VideoEncoderScalerInit(channel, static_cast<int>(clientWidth), static_cast<int>(clientHeight), keyInterval,
                                bitrate))
        return false;
    m_streamData[channel].enabled = 1;
    ResumeStream(channel);

    if (channel == PO_CHANNEL_DESKTOP) {
        // A stream that comes up later starts as it is installed.
        AudioUse audio(this, [this] {
            m_bDesktopSound = true;
            return true;
        });
        if (audio.handle() && g_links.audio.start)
            g_links.audio.start(audio.handle(), g_links.app.autoMute ? g_links.app.autoMute() : 1);
    } else if (g_links.audio.setSilentDataFill) {
        g_links.audio.setSilentDataFill(1);
    }
    return true;
}

void CDlgStreamer::StopStream(int channel)
{
    if (!validChannel(channel))
        return;
    std::lock_guard<std::recursive_mutex> control(m_controlLock);
    CPoCapture* capture = m_pCapture[channel];
    if (!capture)
        return;
    PauseStream(channel);
    CPoCaptureSource* source = capture->m_source;
    const float value = source ? source->m_sourceValue : 0.0f;
    if (channel == PO_CHANNEL_DESKTOP) {
        std::lock_guard<std::mutex> lock(m_audioLock);
        m_bDesktopSound = false;
    }
    switch (channel) {
    case PO_CHANNEL_DESKTOP:
        restoreChangedMonitors();
        break;
    case PO_CHANNEL_MOVIE: {
        float time = 0, position = 0;
        if (source)
            source->GetTimeInfo(&time, &position);
        if (position >= value - 50.0f)
            position = 0;
        if (g_links.media.setMediaInfo && source)
            g_links.media.setMediaInfo(source, static_cast<int>(position), static_cast<int>(value));
        DEBUGLOG_OSX("[StopStream] Movie Channel Save Position, position:%f duration:%f", position, value);
        break;
    }
    case PO_CHANNEL_CAMERA_TV:
        PoConf_WriteInt("TVChannel", static_cast<int>(value));
        break;
    case PO_CHANNEL_HDTV:
        PoConf_WriteInt("HdtvChannel", static_cast<int>(value));
        break;
    default:
        break;
    }
    {
        std::lock_guard<std::mutex> lock(m_captureLock);
        m_pCapture[channel] = nullptr;
    }
    capture->Release();
    delete capture;
    VideoEncoderRelease(channel);
    if (channel != PO_CHANNEL_DESKTOP && g_links.audio.setSilentDataFill)
        g_links.audio.setSilentDataFill(0);
    if (g_links.media.killHelper)
        g_links.media.killHelper();
}

void CDlgStreamer::EndStream()
{
    std::lock_guard<std::recursive_mutex> control(m_controlLock);
    for (int c = 0; c < PO_CHANNEL_COUNT; c++)
        if (m_pCapture[c])
            StopStream(c);
    releaseAudioStream();
    if (g_links.audio.setSilentDataFill)
        g_links.audio.setSilentDataFill(0);
    if (g_input.reset)
        g_input.reset();
    if (g_links.media.killHelper)
        g_links.media.killHelper();
}

// Pause, resume and enable only change flags: they run on transport threads,
// which must never wait for a frame.
void CDlgStreamer::PauseStream(int channel)
{
    // Also rejects a channel number out of range, so the array access below needs no test of its
    // own.
    if (!IsStarted(channel))
        return;
    m_streamData[channel].running = 0;
    if (channel != PO_CHANNEL_DESKTOP && g_links.audio.setSilentDataFill)
        g_links.audio.setSilentDataFill(0);
}

void CDlgStreamer::ResumeStream(int channel)
{
    if (!IsStarted(channel))
        return;
    // A disabled channel stays stopped here, whoever asks for the resume.
    if (m_streamData[channel].enabled == 1)
        m_streamData[channel].running = 1;
    if (channel != PO_CHANNEL_DESKTOP && g_links.audio.setSilentDataFill)
        g_links.audio.setSilentDataFill(1);
}

void CDlgStreamer::EnableStream(int channel, bool value)
{
    // Changes the permission alone, not the running flag: after enabling, ResumeStream is still
    // needed to start the frames.
    if (validChannel(channel))
        m_streamData[channel].enabled = value ? 1 : 0;
}

void CDlgStreamer::SetEncBitrate(int channel, int kbps)
{
    if (!IsStarted(channel))
        return;
    // A value out of range selects the configured rate: 0 or 100000 becomes 2000 if "EncBitRate"
    // is not set.
    if (kbps < 1 || kbps > 99999)
        kbps = encBitrate();
    // Applied by the frame callback before the next encode.
    m_streamData[channel].pendingBitrate = kbps;
}

void CDlgStreamer::SetCaptureRate(int channel, int fps)
{
    if (!validChannel(channel))
        return;
    if (fps < 1 || fps > 999)
        fps = expectedFrameRate();
    // Keeps StopStream from deleting the capture during the call.
    std::lock_guard<std::mutex> lock(m_captureLock);
    if (CPoCapture* capture = m_pCapture[channel])
        capture->SetCaptureRate(fps);
}

bool CDlgStreamer::SetCaptureSize(int channel, int width, int height)
{
    if (!validChannel(channel) || !PoProtocol_IsValidClientSize(width, height))
        return false;
    std::lock_guard<std::recursive_mutex> control(m_controlLock);
    CPoCapture* capture = m_pCapture[channel];
    if (!capture)
        return false;
    // Frames stop before the size changes, as encoder, scaler and buffers are all replaced; the
    // capture itself is kept and ResumeStream follows once the new set is complete.
    PauseStream(channel);
    capture->SetClientSize(static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!VideoEncoderScalerInit(channel, width, height, encKeyFrameInterval(), encBitrate()))
        return false;
    ResumeStream(channel);
    return true;
}

bool CDlgStreamer::ControlStream(_PO_STREAM* request)
{
    if (!request || !validChannel(request->channel))
        return false;
    const int channel = request->channel;
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(m_captureLock);
        CPoCapture* capture = m_pCapture[channel];
        if (!capture)
            return false;
        accepted = capture->Control(request) == 1;
    }
    // Outside the block above, because SetCaptureRate takes m_captureLock itself and would
    // deadlock on it. A zero rate or bitrate means no change.
    if (request->frameRate != 0)
        SetCaptureRate(channel, request->frameRate);
    if (request->bitrate != 0)
        SetEncBitrate(channel, request->bitrate);
    return accepted;
}

// ---- set-up steps ----

void CDlgStreamer::VideoScalerRelease(int channel)
{
    ChannelLock lock(m_hChannelMutex[channel]);
    PO_STREAM_DATA& d = m_streamData[channel];
    freePicture(&d.scaled);
    d.scaling = 0;
    d.scaledWidth = d.scaledHeight = 0;
}

bool CDlgStreamer::VideoScalerInit(int channel, int width, int height)
{
    // Clears the old scaler first, so that equal sizes leave scaling off with no buffer held.
    VideoScalerRelease(channel);
    CPoCapture* capture = m_pCapture[channel];
    if (!capture)
        return false;
    tagSIZE size = capture->GetCaptureSize();
    // A 1920 x 1080 capture for a 1280 x 720 client gets a scaled picture; a 1280 x 720 capture
    // goes to the encoder as it is.
    if (size.cx == width && size.cy == height)
        return true;
    ChannelLock lock(m_hChannelMutex[channel]);
    PO_STREAM_DATA& d = m_streamData[channel];
    if (!allocPicture(&d.scaled, width, height))
        return false;
    d.scaling = 1;
    d.scaledWidth = width;
    d.scaledHeight = height;
    return true;
}

void CDlgStreamer::VideoEncoderRelease(int channel)
{
    ChannelLock lock(m_hChannelMutex[channel]);
    PoCodec_VideoEncoderRelease(m_hEncoder[channel]);
    m_hEncoder[channel] = nullptr;
    // Cleared without a free, unlike source and scaled, whose blocks come from allocPicture.
    memset(&m_streamData[channel].encoded, 0, sizeof m_streamData[channel].encoded);
}

bool CDlgStreamer::VideoEncoderInit(int channel, int width, int height, int keyInterval, int kbps)
{
    VideoEncoderRelease(channel);
    _PoCodecVideoConfig config{width, height, keyInterval, kbps, 2, channel};
    // Created before the lock is taken, so a frame that needs the channel's mutex does not wait
    // for it.
    void* encoder = PoCodec_VideoEncoderInit(&config);
    ChannelLock lock(m_hChannelMutex[channel]);
    m_hEncoder[channel] = encoder;
    // The new encoder already has its bitrate; a request left from the old one would override it
    // at the next frame.
    m_streamData[channel].pendingBitrate = 0;
    return encoder != nullptr;
}

void CDlgStreamer::ReleaseStreamData(int channel)
{
    ChannelLock lock(m_hChannelMutex[channel]);
    PO_STREAM_DATA& d = m_streamData[channel];
    // The scaled picture is left alone: VideoScalerInit has just made it when InitStreamData calls
    // this.
    freePicture(&d.source);
    free(d.sendBuffer);
    free(d.realignBuffer);
    d.sendBuffer = d.realignBuffer = nullptr;
    d.sendBufferSize = d.realignBufferSize = 0;
    d.pixelCount = d.captureWidth = d.captureHeight = 0;
}

bool CDlgStreamer::InitStreamData(int channel, int width, int height)
{
    ReleaseStreamData(channel);
    ChannelLock lock(m_hChannelMutex[channel]);
    PO_STREAM_DATA& d = m_streamData[channel];
    d.running = 0;
    d.forceKeyFrame = 0;
    d.blockPacket = PoConf_ReadInt("BlockPacket", 50);
    d.timingLog = PoConf_ReadInt("FrameTimingLog", 0) > 0 ? 1 : 0;
    d.framesSent = 0;
    // Sizes are tested before allocPicture, which converts them to size_t, where a negative value
    // would become huge.
    if (width <= 0 || height <= 0 || !allocPicture(&d.source, width, height))
        return false;
    d.pixelCount = width * height;
    d.captureWidth = width;
    d.captureHeight = height;
    if (channel == PO_CHANNEL_DESKTOP) {
        // Room for the header and a frame of the larger of the two sizes.
        size_t pixels = static_cast<size_t>(d.pixelCount);
        // Relies on VideoScalerInit having run. Capturing 1920 x 1080 for 1280 x 720 takes the
        // larger 2073600 pixels, so the buffer has 4147200 bytes plus the extra.
        if (d.scaling)
            pixels = std::max(pixels, static_cast<size_t>(d.scaledWidth) * static_cast<size_t>(d.scaledHeight));
        d.sendBufferSize = 2 * pixels + PO_STREAMER_SEND_EXTRA;
        d.sendBuffer = static_cast<uint8_t*>(malloc(d.sendBufferSize));
        if (!d.sendBuffer) {
            d.sendBufferSize = 0;
            return false;
        }
    }
    return true;
}

// The whole set-up of a channel's encoder, scaler and buffers. A frame that
// waits for the channel's mutex meanwhile finds the channel not running.
bool CDlgStreamer::VideoEncoderScalerInit(int channel, int width, int height, int keyInterval, int kbps)
{
    // Stays 0 on return; the caller resumes the channel. The steps run in a fixed order, as the
    // send buffer's size depends on the scaler.
    m_streamData[channel].running = 0;
    if (!VideoScalerInit(channel, width, height))
        return false;
    if (!VideoEncoderInit(channel, width, height, keyInterval, kbps))
        return false;
    CPoCapture* capture = m_pCapture[channel];
    if (!capture)
        return false;
    // Encoder and scaler output have the client's size, but the source picture has the capture's.
    tagSIZE size = capture->GetCaptureSize();
    return InitStreamData(channel, size.cx, size.cy);
}

// ---- monitors ----

void CDlgStreamer::RefreshMonitorInfo()
{
    std::lock_guard<std::mutex> lock(m_monitorLock);
    m_nCurrentMonitor = 0;
    // The current modes go into local arrays first, so that the loop below can choose which of
    // them replace saved ones.
    int widths[PO_MAX_MONITORS] = {}, heights[PO_MAX_MONITORS] = {};
    int n = PoMonitorTable_Refresh(m_monitorTable, widths, heights);
    // A monitor that this server switched keeps the mode saved before the
    // switch, so that the stop still switches it back to where it was.
    for (int i = 0; i < PO_MAX_MONITORS; i++) {
        if (m_monitorTable[i].changed == 1)
            continue;
        m_savedWidths[i] = widths[i];
        m_savedHeights[i] = heights[i];
    }
    m_nMonitorCount = n;
}

void CDlgStreamer::restoreChangedMonitors()
{
    // The lock keeps the table and the saved modes consistent while the modes are switched back.
    std::lock_guard<std::mutex> lock(m_monitorLock);
    PoMonitorTable_RestoreChanged(m_monitorTable, m_nMonitorCount, m_savedWidths, m_savedHeights);
}

void CDlgStreamer::GetMonitorTable(PO_MONITOR_ENTRY out[PO_MAX_MONITORS])
{
    std::lock_guard<std::mutex> lock(m_monitorLock);
    // The size is taken from the member, since out is a plain pointer here and its sizeof would be
    // that of a pointer.
    memcpy(out, m_monitorTable, sizeof m_monitorTable);
}

// ---- input handlers ----

int CDlgStreamer::handleKbdEventDown(PO_NET_CMD_INPUTKEY* key)
{
    return g_input.keyDown ? g_input.keyDown(this, key) : 0;
}

int CDlgStreamer::handleKbdEventWithChar(PO_NET_CMD_INPUTKEY* key)
{
    // Without a handler a character returns 1, whereas key and mouse events return 0.
    return g_input.keyChar ? g_input.keyChar(this, key) : 1;
}

int CDlgStreamer::handleMouseEvent(unsigned command, int x, int y)
{
    return g_input.mouseEvent ? g_input.mouseEvent(this, command, x, y) : 0;
}
