#pragma once
// A test client that the real RavlonMac's current endpoint answers.
#include "TestClient.h"

#include <functional>
#include <memory>

// Connects a new client to the loopback port by UDP or TCP, retried until its
// first exchange (a SESSION, or probe when given) succeeds: the server may
// still be opening its endpoint. NULL when deadlineMs passed first.
std::unique_ptr<CTestClient> E2E_ConnectClient(int port, bool udp, int deadlineMs,
                                               const std::function<bool(CTestClient&)>& probe = nullptr);

// STREAMING_START for a channel the server has not got: answered at once
// with result 0 by the dispatcher, in the order of the commands.
void E2E_StartNoChannel(CTestClient& client, int channel);
// Waits for that answer: true when it names the channel with result 0.
bool E2E_StartReplyFor(CTestClient& client, int channel, int timeoutMs);
