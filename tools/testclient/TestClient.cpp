#include "TestClient.h"

#include "PoCrypt.h"
#include "PoNetCommand.h"

#include <algorithm>
#include <chrono>
#include <cstring>

CTestClient::CTestClient() = default;

CTestClient::~CTestClient()
{
    Vanish();
}

bool CTestClient::ConnectTcp(uint32_t ip, uint16_t port, int timeoutMs)
{
    m_link = TestClient_OpenTcp(this, ip, port, timeoutMs);
    return m_link != nullptr;
}

bool CTestClient::ConnectUdp(uint32_t ip, uint16_t port)
{
    m_link = TestClient_OpenUdp(this, ip, port);
    return m_link != nullptr;
}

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
    return !m_link || m_link->Ended();
}

void CTestClient::Deliver(uint16_t command, const uint8_t* data, int length)
{
    TestClientMessage message;
    message.command = command;
    if (data != nullptr && length > 0) {
        message.data.assign(data, data + length);
        if (command <= 0xFEFF) {
            // The span may reach one byte past a short message: work in a copy.
            std::vector<uint8_t> work(std::max<size_t>(message.data.size(), PO_CRYPT_SPAN_MAX), 0);
            memcpy(work.data(), message.data.data(), message.data.size());
            PoNet_DecryptPacket(command, work.data(), length, work.data());
            memcpy(message.data.data(), work.data(), message.data.size());
        }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(command);
    m_inbox.push_back(std::move(message));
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

bool CTestClient::WaitFor(uint16_t command, int timeoutMs, TestClientMessage* out)
{
    std::unique_lock<std::mutex> lock(m_lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto it = std::find_if(m_inbox.begin(), m_inbox.end(),
                               [command](const TestClientMessage& m) { return m.command == command; });
        if (it != m_inbox.end()) {
            if (out != nullptr)
                *out = std::move(*it);
            m_inbox.erase(it);
            return true;
        }
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            it = std::find_if(m_inbox.begin(), m_inbox.end(),
                              [command](const TestClientMessage& m) { return m.command == command; });
            if (it == m_inbox.end())
                return false;
        }
    }
}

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
    return static_cast<size_t>(std::count(m_seen.begin(), m_seen.end(), command));
}

bool CTestClient::OpenSession(int timeoutMs, PO_SESSION_REPLY* reply)
{
    if (!Send(SESSION))
        return false;
    TestClientMessage message;
    if (!WaitFor(SESSION_REPLY, timeoutMs, &message) || message.data.size() < sizeof(PO_SESSION_REPLY))
        return false;
    PO_SESSION_REPLY parsed;
    memcpy(&parsed, message.data.data(), sizeof(parsed));
    memcpy(m_sessionId, parsed.sessionId, sizeof(m_sessionId));
    m_haveSession = true;
    if (reply != nullptr)
        *reply = parsed;
    return true;
}

int CTestClient::Authenticate(const char* sendCode, const char* keyCode, int timeoutMs, int* replies)
{
    if (replies != nullptr)
        *replies = 0;
    if (m_haveSession && keyCode != nullptr)
        PoCrypt_CreateSessionKey(m_sessionId, keyCode);
    char code[17] = {};
    strncpy(code, sendCode, 16);
    if (!Send(AUTH, code, static_cast<int>(strlen(code)) + 1))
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
    return result == 0 || result == 1 ? result : -1;
}

bool CTestClient::StartStream(int channel, uint32_t width, uint32_t height, PO_STREAMING_START_REPLY* reply,
                              int timeoutMs)
{
    PO_STREAMING_START_REQUEST request;
    memset(&request, 0, sizeof(request));
    request.clientWidth = width;
    request.clientHeight = height;
    request.screenMode = 1;
    request.stream.channel = channel;
    if (!Send(STREAMING_START, &request, PO_STREAMING_START_FIXED_SIZE))
        return false;
    TestClientMessage message;
    if (!WaitFor(STREAMING_START_REPLY, timeoutMs, &message) || message.data.size() < sizeof(*reply))
        return false;
    memcpy(reply, message.data.data(), sizeof(*reply));
    return true;
}

bool CTestClient::End()
{
    return Send(STREAMING_END);
}
