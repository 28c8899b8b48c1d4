// Server registration: the endpoint's server record goes to the hub when the
// endpoint opens and about every 30 s after that, until a client is
// connected. Each SERVER_REGISTER from the endpoint's own socket refreshes
// the hub's view of that socket's public address, which hole punching needs.
#include "PoClock.h"
#include "PoHub_PortChecker.h"
#include "PoNetCommand.h"
#include "PoNet_Rendezvous.h"
#include "PoNet_UdpSocket.h"
#include "PoNet_Utils.h"
#include "PoTime.h"

#include <cstring>
#include <mutex>

namespace {

constexpr int kStepMs = 100;

// Guards every endpoint's server record copy and the start of its register thread.
std::mutex g_registerLock;

bool stopped(UDPSOCKET* endpoint)
{
    return endpoint->bStop.load() != 0;
}

// Sleeps ms in short steps while the endpoint runs.
void sleepWhileRunning(UDPSOCKET* endpoint, int ms)
{
    uint64_t end = PoClock_NowMs() + static_cast<uint64_t>(ms);
    while (!stopped(endpoint)) {
        uint64_t now = PoClock_NowMs();
        if (now >= end)
            break;
        PoTime_Delay(static_cast<int>(end - now < kStepMs ? end - now : kStepMs));
    }
}

// Sends the endpoint's record when its account is valid: the send's result,
// or 1 when nothing was sent.
int registerOnce(UDPSOCKET* endpoint)
{
    POSERVERINFO_TAG record;
    {
        std::lock_guard<std::mutex> hold(g_registerLock);
        memcpy(&record, &endpoint->serverInfo, sizeof record);
    }
    if (!validateHubAccount(record.userId, record.userPw))
        return 1;
    return PoRendezvous_SendCommand(endpoint, SERVER_REGISTER, &record, sizeof record, 0);
}

}  // namespace

int PoRendezvous_ServerRegister(UDPSOCKET* endpoint, const POSERVERINFO_TAG* info)
{
    if (!endpoint)
        return 0;
    if (info) {
        std::lock_guard<std::mutex> hold(g_registerLock);
        memcpy(&endpoint->serverInfo, info, sizeof endpoint->serverInfo);
    }
    // The first registration depends on the account alone, not on hub use.
    registerOnce(endpoint);
    std::lock_guard<std::mutex> hold(g_registerLock);
    if (!endpoint->hRegisterThread.load() && !stopped(endpoint))
        endpoint->hRegisterThread = PoThread_Create(registerThread, endpoint, "UDP HUB Register");
    return 1;
}

void registerThread(void* arg)
{
    auto* endpoint = static_cast<UDPSOCKET*>(arg);
    while (!stopped(endpoint)) {
        PO_HUB_TIMING timing = PoHub_GetTiming();
        uint64_t start = PoClock_NowMs();
        while (PoClock_NowMs() - start < static_cast<uint64_t>(timing.registerIntervalMs) && !stopped(endpoint)) {
            sleepWhileRunning(endpoint, timing.registerStepMs);
            if (stopped(endpoint) || isConnected(endpoint))
                return;
        }
        if (stopped(endpoint))
            return;
        if (g_bHubLogin.load() == 0) {
            sleepWhileRunning(endpoint, timing.registerStepMs);
            continue;
        }
        if (registerOnce(endpoint) != -1 && (stopped(endpoint) || isConnected(endpoint)))
            return;
    }
}
