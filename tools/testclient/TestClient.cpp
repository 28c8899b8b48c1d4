/*
 * Plays the client's side of the protocol so that a test can send single commands and look at what
 * comes back. The link opened by ConnectTcp or ConnectUdp gets a pointer to the client; outgoing
 * commands pass through Send, and incoming packets enter at Deliver, which decrypts and queues
 * them. Callers take them out by command with WaitFor, so most requests are a Send followed by a
 * WaitFor for the reply. The queue and the record of commands are shared between threads under
 * m_lock. OpenSession has to come before SendAuth if a session key is to be made, because the key
 * is derived from the session id.
 */
#include "TestClient.h"

#include "PoClock.h"
#include "PoCrypt.h"
#include "PoMediaPath.h"
#include "PoNetCommand.h"
#include "PoUtils.h"

#include <algorithm>
#include <chrono>
#include <cstring>

CTestClient::CTestClient() = default;

// The link holds a pointer to this object, so it is closed before the members that Deliver uses
// are destroyed.
CTestClient::~CTestClient()
{
    Vanish();
}

bool CTestClient::ConnectTcp(uint32_t ip, uint16_t port, int timeoutMs)
{
    // The result replaces whatever link was held before, so a failed attempt leaves the client
    // with no link at all.
    m_link = TestClient_OpenTcp(this, ip, port, timeoutMs);
    return m_link != nullptr;
}

bool CTestClient::ConnectUdp(uint32_t ip, uint16_t port)
{
    m_link = TestClient_OpenUdp(this, ip, port);
    return m_link != nullptr;
}

// Closes the link without sending STREAMING_END first. A second call does nothing. Messages
// already queued and the session id stay, so they can still be read afterwards.
void CTestClient::Vanish()
{
    if (m_link)
        m_link->Close();
    m_link.reset();
}

void CTestClient::Freeze()
{
    if (m_link)
        m_link->Freeze();
}

void CTestClient::Flush(int timeoutMs)
{
    if (m_link)
        m_link->Flush(timeoutMs);
}

bool CTestClient::LinkEnded() const
{
    // A client that never connected, or that has vanished, counts as ended.
    return !m_link || m_link->Ended();
}

// Queues one incoming packet. A packet without data is queued too, with an empty body, so a bare
// command can be waited for and counted.
void CTestClient::Deliver(uint16_t command, const uint8_t* data, int length)
{
    TestClientMessage message;
    message.command = command;
    if (data != nullptr && length > 0) {
        message.data.assign(data, data + length);
        // Commands above 0xFEFF skip decryption and are queued as they came.
        if (command <= 0xFEFF) {
            // The span may reach one byte past a short message: work in a copy.
            std::vector<uint8_t> work(std::max<size_t>(message.data.size(), PO_CRYPT_SPAN_MAX), 0);
            memcpy(work.data(), message.data.data(), message.data.size());
            PoNet_DecryptPacket(command, work.data(), length, work.data());
            // Only the message's own bytes are copied back; the zero padding of the work buffer
            // never reaches the reader.
            memcpy(message.data.data(), work.data(), message.data.size());
        }
    }
    // Taken only now, so decryption does not hold up waiting threads. Both lists change under the
    // one lock: a command that WaitFor can find is already in Count.
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(command);
    m_inbox.push_back(std::move(message));
    // Wakes all waiters, as they may be waiting for different commands; each one looks for its
    // own.
    m_changed.notify_all();
}

bool CTestClient::Send(uint16_t command, const void* data, int length)
{
    return m_link && m_link->Send(command, data, length);
}

bool CTestClient::SendUrgent(uint16_t command, const void* data, int length)
{
    return m_link && m_link->SendUrgent(command, data, length);
}

// Takes the oldest message with this command and leaves the others in order: with A, B, A queued,
// waiting for B leaves A, A. A reply left over from an earlier request is therefore found before a
// newer one.
bool CTestClient::WaitFor(uint16_t command, int timeoutMs, TestClientMessage* out)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Fixed once, so a stream of packets with other commands cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto it = std::find_if(m_inbox.begin(), m_inbox.end(),
                               [command](const TestClientMessage& m) { return m.command == command; });
        if (it != m_inbox.end()) {
            // With a null out the message is still taken from the queue and dropped.
            if (out != nullptr)
                *out = std::move(*it);
            m_inbox.erase(it);
            return true;
        }
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A message may arrive between the timeout and the moment the lock is held again, so
            // the queue is searched once more. If it is there, the loop goes round and the search
            // at its top takes it.
            it = std::find_if(m_inbox.begin(), m_inbox.end(),
                              [command](const TestClientMessage& m) { return m.command == command; });
            if (it == m_inbox.end())
                return false;
        }
    }
}

// Empties the queue, moving the messages out in order of arrival. The record behind Count is
// untouched.
std::vector<TestClientMessage> CTestClient::Take()
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<TestClientMessage> all(std::make_move_iterator(m_inbox.begin()),
                                       std::make_move_iterator(m_inbox.end()));
    m_inbox.clear();
    return all;
}

size_t CTestClient::Count(uint16_t command)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Counts in m_seen, which WaitFor and Take do not shorten, so messages already taken are
    // included.
    return static_cast<size_t>(std::count(m_seen.begin(), m_seen.end(), command));
}

bool CTestClient::OpenSession(int timeoutMs, PO_SESSION_REPLY* reply)
{
    if (!Send(SESSION))
        return false;
    TestClientMessage message;
    // A reply too short for the structure counts as a failure and never reaches the memcpy.
    if (!WaitFor(SESSION_REPLY, timeoutMs, &message) || message.data.size() < sizeof(PO_SESSION_REPLY))
        return false;
    PO_SESSION_REPLY parsed;
    memcpy(&parsed, message.data.data(), sizeof(parsed));
    // Kept for SendAuth, which makes the session key from it.
    memcpy(m_sessionId, parsed.sessionId, sizeof(m_sessionId));
    m_haveSession = true;
    if (reply != nullptr)
        *reply = parsed;
    return true;
}

// The code sent and the code used for the key are separate, so a test can make them differ. A null
// keyCode, or no open session, leaves the key as it is.
bool CTestClient::SendAuth(const char* sendCode, const char* keyCode)
{
    // Done before the code is sent, so the key is in place when Deliver decrypts the answer.
    if (m_haveSession && keyCode != nullptr)
        PoCrypt_CreateSessionKey(m_sessionId, keyCode);
    // The array is one longer than the most that is copied, so the text always ends in a zero.
    // "1234" goes out as 5 bytes; a code of 20 characters is cut to 16 and goes out as 17.
    char code[17] = {};
    strncpy(code, sendCode, 16);
    return Send(AUTH, code, static_cast<int>(strlen(code)) + 1);
}

// Waits for up to two replies and judges by the first. A missing second one is no failure and
// shows only in replies, but then the call takes the full timeout again, up to twice timeoutMs in
// all.
int CTestClient::Authenticate(const char* sendCode, const char* keyCode, int timeoutMs, int* replies)
{
    if (replies != nullptr)
        *replies = 0;
    if (!SendAuth(sendCode, keyCode))
        return -1;
    TestClientMessage first, second;
    if (!WaitFor(AUTH_REPLY, timeoutMs, &first))
        return -1;
    bool both = WaitFor(AUTH_REPLY, timeoutMs, &second);
    if (replies != nullptr)
        *replies = both ? 2 : 1;
    if (first.data.size() < sizeof(PO_AUTH_REPLY))
        return -1;
    int32_t result;
    memcpy(&result, first.data.data(), sizeof(result));
    // Only 0 and 1 are passed on. Any other value becomes -1, the same as a failed send, a timeout
    // or a short reply.
    return result == 0 || result == 1 ? result : -1;
}

bool CTestClient::StartStream(int channel, uint32_t width, uint32_t height, PO_STREAMING_START_REPLY* reply,
                              int timeoutMs)
{
    PO_STREAMING_START_REQUEST request;
    // Clears every field not set below, so no leftover stack bytes go out.
    memset(&request, 0, sizeof(request));
    request.clientWidth = width;
    request.clientHeight = height;
    request.screenMode = 1;
    request.stream.channel = channel;
    // Sends only the fixed part of the request; StartMovie is the one that adds a path after it.
    if (!Send(STREAMING_START, &request, PO_STREAMING_START_FIXED_SIZE))
        return false;
    TestClientMessage message;
    if (!WaitFor(STREAMING_START_REPLY, timeoutMs, &message) || message.data.size() < sizeof(*reply))
        return false;
    memcpy(reply, message.data.data(), sizeof(*reply));
    return true;
}

namespace {

std::vector<uint16_t> toUtf16(const std::string& text)
{
    // One unit per byte is always enough, since UTF-8 needs at least as many bytes as UTF-16 needs
    // units: "é" is 2 bytes and 1 unit. A failed conversion gives an empty result, just like empty
    // text.
    std::vector<uint16_t> units(text.size());
    int n = PoMediaPath_Utf8ToUtf16(text.c_str(), units.data(), static_cast<int>(units.size()));
    units.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return units;
}

bool awaitStartReply(CTestClient* client, PO_STREAMING_START_REPLY* reply, int timeoutMs)
{
    TestClientMessage message;
    if (!client->WaitFor(STREAMING_START_REPLY, timeoutMs, &message) || message.data.size() < sizeof(*reply))
        return false;
    memcpy(reply, message.data.data(), sizeof(*reply));
    return true;
}

} // namespace

bool CTestClient::StartMovie(int folder, const std::string& subpath, float start, uint32_t width, uint32_t height,
                             PO_STREAMING_START_REPLY* reply, int timeoutMs, int clientType, int64_t pathLength)
{
    std::vector<uint16_t> units = toUtf16(subpath);
    units.push_back(0);
    // The fixed part is followed by the path with its ending zero: "ab" is 3 units and adds 6
    // bytes.
    std::vector<uint8_t> wire(PO_STREAMING_START_FIXED_SIZE + units.size() * 2, 0);
    PO_STREAMING_START_REQUEST head;
    memset(&head, 0, sizeof(head));
    head.clientType = clientType;
    head.clientWidth = width;
    head.clientHeight = height;
    head.screenMode = 1;
    head.stream.channel = PO_CHANNEL_MOVIE;
    head.stream.index = folder;
    head.stream.value = start;
    // A negative pathLength means the real length in bytes, ending zero included. Any other value
    // is sent as given while the path itself stays the same, so a test can send a length that does
    // not match.
    head.stream.pathLength = pathLength >= 0 ? static_cast<uint32_t>(pathLength)
                                             : static_cast<uint32_t>(units.size() * 2);
    memcpy(wire.data(), &head, PO_STREAMING_START_FIXED_SIZE);
    memcpy(wire.data() + PO_STREAMING_START_FIXED_SIZE, units.data(), units.size() * 2);
    if (!Send(STREAMING_START, wire.data(), static_cast<int>(wire.size())))
        return false;
    return awaitStartReply(this, reply, timeoutMs);
}

bool CTestClient::StartDevice(int channel, int device, uint32_t width, uint32_t height,
                              PO_STREAMING_START_REPLY* reply, int timeoutMs)
{
    PO_STREAMING_START_REQUEST request;
    memset(&request, 0, sizeof(request));
    request.clientType = 1;
    request.clientWidth = width;
    request.clientHeight = height;
    request.screenMode = 1;
    request.stream.channel = channel;
    request.stream.index = device;
    if (!Send(STREAMING_START, &request, PO_STREAMING_START_FIXED_SIZE))
        return false;
    return awaitStartReply(this, reply, timeoutMs);
}

// Sends a change to a running stream. It does not wait for an answer, so true means only that the
// link took the packet.
bool CTestClient::Control(int channel, int controlType, float value, int width, int height)
{
    _PO_STREAM control;
    memset(&control, 0, sizeof(control));
    control.channel = channel;
    control.width = width;
    control.height = height;
    control.controlType = controlType;
    control.value = value;
    return Send(STREAMING_CONTROL, &control, PO_STREAM_FIXED_SIZE);
}

bool CTestClient::ControlChannelNumber(int channel, int32_t number)
{
    _PO_STREAM control;
    memset(&control, 0, sizeof(control));
    control.channel = channel;
    // For this control type the number travels in channelNumber, and value stays 0.
    control.controlType = 6;
    control.channelNumber = number;
    return Send(STREAMING_CONTROL, &control, PO_STREAM_FIXED_SIZE);
}

bool CTestClient::Stop(int channel)
{
    int32_t payload = channel;
    return Send(STREAMING_STOP, &payload, sizeof(payload));
}

bool CTestClient::Pause(int channel)
{
    int32_t payload = channel;
    return Send(STREAMING_PAUSE, &payload, sizeof(payload));
}

bool CTestClient::Resume(int channel)
{
    int32_t payload = channel;
    return Send(STREAMING_RESUME, &payload, sizeof(payload));
}

bool CTestClient::Devices(std::vector<uint8_t>* reply, int timeoutMs)
{
    if (!Send(DEVICES))
        return false;
    TestClientMessage message;
    if (!WaitFor(DEVICES_REPLY, timeoutMs, &message))
        return false;
    *reply = message.data;
    return true;
}

bool CTestClient::RootList(std::vector<uint8_t>* reply, int timeoutMs)
{
    if (!Send(ROOTLIST))
        return false;
    TestClientMessage message;
    // Anything shorter than 6 bytes is refused, so callers may read that many without a check.
    // Devices makes no such promise.
    if (!WaitFor(ROOTLIST_REPLY, timeoutMs, &message) || message.data.size() < 6)
        return false;
    *reply = message.data;
    return true;
}

bool CTestClient::DirList(uint16_t tag, int folder, const std::string* subpath, std::vector<uint8_t>* reply,
                          int timeoutMs)
{
    // The request is a row of 16-bit units: tag, folder, a flag for a path, the path, a zero. Tag
    // 7, folder 2 and "ab" give 7, 2, 1, 'a', 'b', 0, which is 12 bytes; a null subpath gives 7,
    // 2, 0, 0. An empty subpath is not the same as null, as it sets the flag.
    std::vector<uint16_t> request{tag, static_cast<uint16_t>(folder), static_cast<uint16_t>(subpath ? 1 : 0)};
    if (subpath) {
        std::vector<uint16_t> units = toUtf16(*subpath);
        request.insert(request.end(), units.begin(), units.end());
    }
    request.push_back(0);
    // The server drops a request that comes while its last listing still
    // ends (even just after that one's reply went out): asked again each
    // second, as a client would.
    constexpr uint64_t kResendMs = 1000;
    uint64_t deadline = PoClock_NowMs() + static_cast<uint64_t>(timeoutMs);
    // Zero is already past, so the first round sends at once.
    uint64_t resend = 0;
    TestClientMessage message;
    while (PoClock_NowMs() < deadline) {
        uint64_t now = PoClock_NowMs();
        if (now >= resend) {
            if (!Send(DIR_LIST, request.data(), static_cast<int>(request.size() * 2)))
                return false;
            resend = now + kResendMs;
        }
        // Waits no longer than the next resend or the deadline, whichever is nearer.
        uint64_t until = std::min(deadline, resend);
        if (!WaitFor(DIR_LIST_REPLY, static_cast<int>(until - PoClock_NowMs()) + 1, &message))
            continue;
        // A reply with another tag, such as a late one to an earlier request, is dropped and the
        // wait goes on. The tag is read low byte first.
        if (message.data.size() < 8 || (message.data[0] | message.data[1] << 8) != tag)
            continue;
        // The length field holds the low 16 bits of the list's length: the
        // list is the longest that agrees with them and fits the message
        // (only short messages carry padding, less than 64 KB of it).
        size_t length = static_cast<size_t>(message.data[4] | message.data[5] << 8);
        if (message.data.size() < 8 + length)
            return false;
        // With 70008 bytes and a length field of 4464, one step gives 70000, and 8 + 70000 just
        // fits. Another step would pass the end, so the loop stops there.
        while (8 + length + 0x10000 <= message.data.size())
            length += 0x10000;
        // Keeps the 8 bytes of header and the list, and cuts off any padding behind it.
        reply->assign(message.data.begin(), message.data.begin() + static_cast<long>(8 + length));
        return true;
    }
    return false;
}

bool CTestClient::FileRemove(const std::string& path)
{
    std::vector<uint16_t> units = toUtf16(path);
    // Here the path has its count of units in front and no zero at the end: "ab" is sent as 2,
    // 'a', 'b', 6 bytes in all.
    units.insert(units.begin(), static_cast<uint16_t>(units.size()));
    return Send(FILE_REMOVE, units.data(), static_cast<int>(units.size() * 2));
}

bool CTestClient::Subtitle(bool on)
{
    uint16_t value = on ? 1 : 0;
    return Send(SUBTITLE, &value, sizeof(value));
}

bool CTestClient::End()
{
    return Send(STREAMING_END);
}
