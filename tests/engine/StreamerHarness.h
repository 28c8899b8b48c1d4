#pragma once
// In-process harness of the stream controller: a fake endpoint facade that
// records what is sent (and any use of a released endpoint), the real
// message queue with a handler that plays the shell's part, and a VP8
// decoder for the frames.
#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DlgStreamer.h"
#include "PoMessageQueue.h"
#include "PoNetCommand.h"
#include "PoNet_Utils.h"

namespace streamer_test {

struct Sent {
    int endpoint;               // which endpoint carried it (1 = the first opened)
    uint16_t command;
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point when;
};

struct FakeEndpoint {
    int id;
    std::atomic<bool> disabled{false};
    std::atomic<bool> released{false};
};

// The endpoint facade as the controller sees it. One instance at a time.
class FakeNetwork {
public:
    FakeNetwork()
    {
        instance() = this;
    }
    ~FakeNetwork()
    {
        instance() = nullptr;
    }

    PO_STREAMER_NETWORK Table()
    {
        PO_STREAMER_NETWORK t{};
        t.open = open;
        t.release = release;
        t.disable = disable;
        t.send = send;
        t.clientAddr = [](void*) -> uint32_t { return htonl(0x7F000001); };
        t.sendBroadcastReply = [](const void*, void* data, int length) {
            FakeNetwork* self = instance();
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_broadcast.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
            return 0;
        };
        t.sink = [](unsigned short, void*, int, void*) { return 0; };
        t.resetSession = [] { instance()->m_resets++; };
        return t;
    }

    // Messages of one command, in order.
    std::vector<Sent> Of(uint16_t command)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Sent> out;
        for (const Sent& s : m_sent)
            if (s.command == command)
                out.push_back(s);
        return out;
    }
    size_t Count(uint16_t command) { return Of(command).size(); }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.clear();
    }

    // Polls until pred() holds or ms pass.
    static bool WaitFor(const std::function<bool()>& pred, int ms = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pred();
    }
    // Waits until n messages of the command have arrived in total.
    bool WaitCount(uint16_t command, size_t n, int ms = 10000)
    {
        return WaitFor([&] { return Count(command) >= n; }, ms);
    }

    int Opened() { return m_opened.load(); }
    int Released() { return m_released.load(); }
    int Resets() { return m_resets.load(); }
    int UseAfterRelease() { return m_useAfterRelease.load(); }
    std::vector<uint8_t> Broadcast()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_broadcast;
    }

    std::atomic<bool> connected{true};
    std::atomic<bool> openFails{false};
    // Runs at the start of every open, on the opening thread.
    std::function<void()> beforeOpen;
    // Sends fail (as for a client that has not been heard) this many times.
    std::atomic<int> failSends{0};

private:
    static FakeNetwork*& instance()
    {
        static FakeNetwork* p = nullptr;
        return p;
    }
    static void* open(PO_STREAMER_SINK, void*)
    {
        FakeNetwork* self = instance();
        if (self->beforeOpen)
            self->beforeOpen();
        if (self->openFails)
            return nullptr;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_endpoints.push_back(std::make_unique<FakeEndpoint>());
        self->m_endpoints.back()->id = ++self->m_opened;
        return self->m_endpoints.back().get();
    }
    static void release(void* e, int)
    {
        auto* ep = static_cast<FakeEndpoint*>(e);
        if (ep->released.exchange(true))
            instance()->m_useAfterRelease++;
        instance()->m_released++;
    }
    static void disable(void* e)
    {
        auto* ep = static_cast<FakeEndpoint*>(e);
        if (ep->released)
            instance()->m_useAfterRelease++;
        ep->disabled = true;
    }
    static int send(void* e, unsigned short command, void* data, int length, int)
    {
        FakeNetwork* self = instance();
        auto* ep = static_cast<FakeEndpoint*>(e);
        if (ep->released) {
            self->m_useAfterRelease++;
            return 0;
        }
        if (ep->disabled || !self->connected)
            return 0;
        if (self->failSends > 0) {
            self->failSends--;
            return 0;
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        Sent s{ep->id, command, {}, std::chrono::steady_clock::now()};
        s.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
        self->m_sent.push_back(std::move(s));
        return 1;
    }

    std::mutex m_mutex;
    std::vector<Sent> m_sent;
    std::vector<std::unique_ptr<FakeEndpoint>> m_endpoints;
    std::vector<uint8_t> m_broadcast;
    std::atomic<int> m_opened{0}, m_released{0}, m_resets{0}, m_useAfterRelease{0};
};

// Tray messages and closes seen by the queue handler.
struct TrayLog {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> messages;
    std::atomic<int> closes{0};
};

inline TrayLog& trayLog()
{
    static TrayLog log;
    return log;
}

// Holds the queue's delivery thread at the place where it was posted
// (PostGate) until it is opened; opened at the latest when it goes.
class QueueGate {
public:
    QueueGate() = default;
    QueueGate(const QueueGate&) = delete;
    QueueGate& operator=(const QueueGate&) = delete;
    ~QueueGate()
    {
        Open();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_holding; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // The delivery thread has come to the gate.
    bool WaitReached(int ms = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_until(lock, deadline, [this] { return m_reached; });
    }
    // On the delivery thread.
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_reached = m_holding = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        m_holding = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false, m_reached = false, m_holding = false;
};

// The message id of a gate; no message of the program has it.
constexpr uint32_t kQueueGateId = 0x6A7E;

// Plays the shell's message-queue handler: display changes reach the
// desktop source, tray messages are recorded, the rest goes to the
// dispatcher.
inline int testQueueHandler(uint32_t id, void* param, void* data)
{
    if (id == kQueueGateId) {
        static_cast<QueueGate*>(param)->Pass();
        return 0;
    }
    CDlgStreamer* c = g_cStreamer.load();
    if (id == MQ_TRAY_MESSAGE) {
        std::lock_guard<std::mutex> lock(trayLog().mutex);
        trayLog().messages.emplace_back(static_cast<int>(reinterpret_cast<uintptr_t>(param)),
                                        data ? static_cast<const char*>(data) : "");
        return 0;
    }
    if (id == MQ_CLOSE_TRAY_MESSAGE) {
        trayLog().closes++;
        return 0;
    }
    if (id == MQ_DISPLAY_CHANGED) {
        if (!c)
            return 0;
        uint32_t size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param));
        c->LockChannels();
        if (CPoCapture* capture = c->GetCapture(PO_CHANNEL_DESKTOP))
            capture->SetScreenSize(size & 0xFFFF, size >> 16);
        c->UnlockChannels();
        return 0;
    }
    if (id == MQ_HUB_REPLY)
        return 0;
    if (c)
        c->OnPostNetworkCallback(param, data);
    return 0;
}

// Posts a client command as the session intake does.
inline void Post(uint16_t command, const void* payload = nullptr, int length = 0)
{
    PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{command}), const_cast<void*>(payload),
                        length);
}
inline void PostGate(QueueGate* gate)
{
    PoMessageQueue_Send(kQueueGateId, gate, nullptr, 0);
}
inline void PostValue(uint16_t command, uint32_t value)
{
    PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{command}),
                        reinterpret_cast<void*>(uintptr_t{value}), 0);
}

inline PO_STREAMING_START_REQUEST StartRequest(int channel, int width, int height, uint32_t set1024 = 0)
{
    PO_STREAMING_START_REQUEST r{};
    r.clientWidth = static_cast<uint32_t>(width);
    r.clientHeight = static_cast<uint32_t>(height);
    r.screenMode = PO_SCREENMODE_SCALE;
    r.set1024 = set1024;
    r.stream.channel = channel;
    return r;
}

inline PO_MEDIA_FRAME_HEADER HeaderOf(const Sent& frame)
{
    PO_MEDIA_FRAME_HEADER h{};
    if (frame.bytes.size() >= sizeof h)
        memcpy(&h, frame.bytes.data(), sizeof h);
    return h;
}

inline PO_STREAMING_START_REPLY ReplyOf(const Sent& s)
{
    PO_STREAMING_START_REPLY r{};
    memcpy(&r, s.bytes.data(), std::min(s.bytes.size(), sizeof r));
    return r;
}

// A decoded picture: I420 planes, tightly packed.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
};

class Vp8Decoder {
public:
    Vp8Decoder() { m_ok = vpx_codec_dec_init(&m_codec, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK; }
    ~Vp8Decoder()
    {
        if (m_ok)
            vpx_codec_destroy(&m_codec);
    }
    Vp8Decoder(const Vp8Decoder&) = delete;
    Vp8Decoder& operator=(const Vp8Decoder&) = delete;

    // Decodes the VP8 part of a VIDEO_FRAME message.
    bool Decode(const Sent& frame, Picture* out)
    {
        if (!m_ok || frame.bytes.size() <= sizeof(PO_MEDIA_FRAME_HEADER))
            return false;
        PO_MEDIA_FRAME_HEADER h = HeaderOf(frame);
        size_t offset = sizeof h + h.extraLength;
        if (offset >= frame.bytes.size())
            return false;
        if (vpx_codec_decode(&m_codec, frame.bytes.data() + offset,
                             static_cast<unsigned>(frame.bytes.size() - offset), nullptr, 0) != VPX_CODEC_OK)
            return false;
        vpx_codec_iter_t iter = nullptr;
        vpx_image_t* img = vpx_codec_get_frame(&m_codec, &iter);
        if (!img)
            return false;
        out->width = static_cast<int>(img->d_w);
        out->height = static_cast<int>(img->d_h);
        auto plane = [img](int p, int w, int h, std::vector<uint8_t>& dst) {
            dst.resize(static_cast<size_t>(w) * h);
            for (int row = 0; row < h; row++)
                memcpy(&dst[static_cast<size_t>(row) * w], img->planes[p] + row * img->stride[p], w);
        };
        plane(VPX_PLANE_Y, out->width, out->height, out->y);
        plane(VPX_PLANE_U, (out->width + 1) / 2, (out->height + 1) / 2, out->u);
        plane(VPX_PLANE_V, (out->width + 1) / 2, (out->height + 1) / 2, out->v);
        return true;
    }

private:
    vpx_codec_ctx_t m_codec{};
    bool m_ok = false;
};

inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; i++) {
        double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

// PSNR of a decoded picture's luma against the studio-range luma of the
// 32-bit pixels it shows (what the server's converter feeds the encoder).
inline double LumaPsnr(const Picture& pic, const std::vector<uint32_t>& pixels)
{
    std::vector<uint8_t> expected(pixels.size());
    for (size_t i = 0; i < pixels.size(); i++) {
        int r = (pixels[i] >> 16) & 0xFF, g = (pixels[i] >> 8) & 0xFF, b = pixels[i] & 0xFF;
        int y = ((66 * r + 129 * g + 25 * b) >> 8) + 16;
        expected[i] = static_cast<uint8_t>(std::min(std::max(y, 0), 255));
    }
    if (pic.y.size() != expected.size())
        return 0;
    return Psnr(pic.y.data(), expected.data(), expected.size());
}

// The controller with the fake network, the real queue and a settings home.
class StreamerFixture {
public:
    explicit StreamerFixture(FakeNetwork& net)
    {
        g_bIsNetworkRelease = 0;
        {
            std::lock_guard<std::mutex> lock(trayLog().mutex);
            trayLog().messages.clear();
        }
        trayLog().closes = 0;
        PO_STREAMER_LINKS links{};
        links.network = net.Table();
        DlgStreamer_SetLinks(links);
        PoMessageQueue_Init(testQueueHandler);
    }
    ~StreamerFixture()
    {
        Destroy();
        DlgStreamer_SetLinks(PO_STREAMER_LINKS{});
        PoInput_SetHandlers(PO_INPUT_HANDLERS{});
    }

    CDlgStreamer* Create()
    {
        controller = new CDlgStreamer();
        controller->Create();
        return controller;
    }
    // Lets a restart under way finish, stops the queue (so nothing is
    // delivered to the controller any more), then destroys the controller.
    void Destroy()
    {
        FakeNetwork::WaitFor([] { return g_bIsNetworkRelease.load() == 0; }, 15000);
        PoMessageQueue_Release();
        if (controller) {
            controller->PostNcDestroy();
            controller = nullptr;
        }
    }

    CDlgStreamer* controller = nullptr;
};

} // namespace streamer_test

namespace streamer_test {

// A desktop source that produces no frames of its own and delivers a fixed
// frame size whatever the client asks for, so the tests drive the frame
// callback themselves (and can make the capture size differ from the encode
// size).
class FixedSizeSource : public CPoCaptureSource {
public:
    static int& width()
    {
        static int w = 64;
        return w;
    }
    static int& height()
    {
        static int h = 48;
        return h;
    }
    static CPoCaptureSource* Make(int, int) { return new FixedSizeSource(); }
    // Sources made so far, and those of them initialised and not released.
    static std::atomic<int>& made()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int>& live()
    {
        static std::atomic<int> n{0};
        return n;
    }
    FixedSizeSource() { made()++; }

    signed char Init(_PO_STREAM*, int, int) override
    {
        live()++;
        m_mutex = PoThread_MutexCreate();
        m_clientWidth = width();
        m_clientHeight = height();
        m_screenRect = {0, 0, float(width()), float(height())};
        m_captureRect = m_screenRect;
        return m_mutex ? 1 : 0;
    }
    void Release() override
    {
        if (m_mutex) {
            PoThread_MutexFree(m_mutex);
            live()--;
        }
        m_mutex = nullptr;
    }
    void* CaptureScreen(unsigned int*, signed char*) override { return nullptr; }
    void* CaptureExtra(unsigned int*) override { return nullptr; }
    void ReleaseScreen() override {}
    signed char CaptureControl(_PO_STREAM*) override { return 1; }
    void SeekRequest(float) override {}
    signed char SetCaptureCoordinate(__PORECT_TAG* rect) override
    {
        m_captureRect = *rect;
        coordinateSets++;
        return 1;
    }
    __PORECT_TAG GetCaptureCoordinate() override { return m_captureRect; }
    __PORECT_TAG GetScreenCoordinate() override { return m_screenRect; }
    signed char SetCaptureMode(PO_SCREENMODE mode) override
    {
        m_captureMode = mode;
        return 1;
    }
    signed char SetScreenSize(int, int) override { return 1; }
    signed char SetClientSize(int, int) override { return 1; }

    std::atomic<int> coordinateSets{0};
};

} // namespace streamer_test
