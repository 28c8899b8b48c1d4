// The session intake on client messages cut from the input: any command
// code, any payload of exactly the bytes given, before and after AUTH.
#include "PoAgentApp.h"
#include "PoNetCommand.h"
#include "PoNet_Utils.h"
#include "PoSessionIntake.h"
#include "PoUtils.h"
#include "fuzz/FuzzInput.h"

#include <cstring>
#include <vector>

namespace {

int g_controller;
int g_endpoint;

PO_INTAKE_TARGET target()
{
    PO_INTAKE_TARGET t{};
    t.controller = []() -> void* { return &g_controller; };
    t.endpoint = [](void*) -> void* { return &g_endpoint; };
    t.sendData = [](void* endpoint, unsigned short command, void* data, int length, int) {
        FUZZ_CHECK(endpoint == &g_endpoint && data != nullptr);
        FUZZ_CHECK((command == SESSION_REPLY && length == 36) || (command == AUTH_REPLY && length == 18));
        return 1;
    };
    t.controlStream = [](void*, _PO_STREAM* request) {
        FUZZ_CHECK(request->path[PO_STREAM_PATH_UNITS] == 0);
        if (request->channel == PO_CHANNEL_MOVIE)
            FUZZ_CHECK(request->pathLength <= 2 * PO_STREAM_PATH_UNITS);
        return true;
    };
    t.isHubReply = [] { return 1; };
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        PoIntake_SetTarget(target());
        PoAgent_SetSecurityCode("fuzz-code-1234");
        return true;
    }();
    (void)ready;
    FuzzInput in(data, size);
    PoIntake_ResetSession();
    g_bIsStreaming = in.byte() & 1;
    while (!in.empty()) {
        unsigned short command = in.u16();
        size_t length;
        const uint8_t* payload = in.take(in.u16() % 3000, &length);
        // A private copy of exactly the received bytes, so ASan sees any overread.
        std::vector<uint8_t> copy(payload, payload + length);
        NetworkCallback(command, copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()), nullptr);
    }
    return 0;
}
