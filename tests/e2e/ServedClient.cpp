/*
 * Connects test clients to a running server and offers a cheap round trip through its dispatcher.
 * E2E_StartNoChannel sends a start request, and E2E_StartReplyFor then checks the reply to it, so
 * a matching answer shows that the server processes the client's commands.
 */
#include "ServedClient.h"

#include "PoNetCommand.h"
#include "support/WaitFor.h"

#include <arpa/inet.h>
#include <cstring>

std::unique_ptr<CTestClient> E2E_ConnectClient(int port, bool udp, int deadlineMs,
                                               const std::function<bool(CTestClient&)>& probe)
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::unique_ptr<CTestClient> client;
    bool ok = Support_WaitFor(
        [&] {
            // Replaces the client of the failed try, so each attempt starts from a clean
            // connection.
            client = std::make_unique<CTestClient>();
            bool linked = udp ? client->ConnectUdp(loopback, static_cast<uint16_t>(port))
                              : client->ConnectTcp(loopback, static_cast<uint16_t>(port), 1000);
            return linked && (probe ? probe(*client) : client->OpenSession(1000));
        },
        deadlineMs);
    return ok ? std::move(client) : nullptr;
}

void E2E_StartNoChannel(CTestClient& client, int channel)
{
    PO_STREAMING_START_REQUEST request;
    // Zeroed first, so fields not set below go out as 0 and not as stack contents.
    memset(&request, 0, sizeof(request));
    request.clientWidth = 640;
    request.clientHeight = 360;
    request.stream.channel = channel;
    client.Send(STREAMING_START, &request, PO_STREAMING_START_FIXED_SIZE);
}

bool E2E_StartReplyFor(CTestClient& client, int channel, int timeoutMs)
{
    TestClientMessage reply;
    // The two 32-bit fields read below, channel and result, need 8 bytes.
    if (!client.WaitFor(STREAMING_START_REPLY, timeoutMs, &reply) || reply.data.size() < 8)
        return false;
    int32_t fields[2];
    memcpy(fields, reply.data.data(), sizeof(fields));
    return fields[0] == channel && fields[1] == 0;
}
