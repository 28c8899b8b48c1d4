// testclient: talks to a RavlonMac server as a phone client would.
//   testclient --host 127.0.0.1 --port 2500 --code CODE [--tcp]   (UDP by default)
//              [--master-key KEY] [--stream WIDTHxHEIGHT --frames N]
// Prints one line per step; exits 0 when every step asked for succeeded.
#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "PoNet_Utils.h"
#include "TestClient.h"
#include "Vp8Decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage()
{
    fprintf(stderr, "usage: testclient --host HOST --port PORT --code CODE [--tcp] [--master-key KEY]\n"
                    "                  [--stream WIDTHxHEIGHT --frames N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1", code;
    int port = 0, frames = 0;
    bool tcp = false;
    unsigned width = 0, height = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Steps i onto the option's value, so the loop's own increment then passes it; at the end
        // of the arguments i stays put and null comes back.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* value = nullptr;
        if (arg == "--tcp") {
            tcp = true;
            continue;
        }
        // Every option but --tcp takes a value, fetched before the name is looked at, so a
        // trailing option without one ends in the usage text.
        if ((value = next()) == nullptr)
            return usage();
        if (arg == "--host")
            host = value;
        else if (arg == "--port")
            port = atoi(value);
        else if (arg == "--code")
            code = value;
        else if (arg == "--master-key") {
            if (PoCrypt_SetMasterKey(value) != 0) {
                fprintf(stderr, "testclient: the master key must be 32 printable ASCII characters\n");
                return 2;
            }
        } else if (arg == "--stream") {
            if (sscanf(value, "%ux%u", &width, &height) != 2)
                return usage();
        } else if (arg == "--frames")
            frames = atoi(value);
        else
            return usage();
    }
    // port starts at 0 and code empty, so leaving out either option is caught here as well.
    if (port <= 0 || port > 65535 || code.empty())
        return usage();

    uint32_t ip = PoNet_GetIPfromDomain(host.c_str());
    // The server may still be opening its endpoint (or opening a fresh one
    // after the last session): try for up to 10 s.
    CTestClient client;
    PO_SESSION_REPLY session;
    bool connected = false, answered = false;
    // Each round drops the previous attempt and connects afresh. Only a session reply ends the
    // loop early, since opening a UDP socket alone does not show that a server is there.
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
        client.Vanish();
        connected = tcp ? client.ConnectTcp(ip, static_cast<uint16_t>(port), 2000)
                        : client.ConnectUdp(ip, static_cast<uint16_t>(port));
        answered = connected && client.OpenSession(2000, &session);
    }
    // Holds the result of the last attempt only; session is read further down only once answered
    // is true.
    if (!connected) {
        printf("connect: failed\n");
        return 1;
    }
    printf("connect: %s %s:%d\n", tcp ? "tcp" : "udp", host.c_str(), port);
    if (!answered) {
        printf("session: no reply\n");
        return 1;
    }
    printf("session: version %.2f\n", static_cast<double>(session.serverVersion));

    int replies = 0;
    int auth = client.Authenticate(code.c_str(), code.c_str(), 5000, &replies);
    printf("auth: %s (%d replies)\n", auth == 1 ? "accepted" : auth == 0 ? "refused" : "no reply", replies);
    if (auth != 1)
        return 1;

    int status = 0;
    // Without --stream both sizes stay 0 and the run ends after the login with status 0.
    if (width > 0 && height > 0) {
        PO_STREAMING_START_REPLY reply;
        if (!client.StartStream(0, width, height, &reply, 10000) || reply.result != 1) {
            printf("stream: not started\n");
            status = 1;
        } else {
            printf("stream: started, screen %dx%d\n", reply.width, reply.height);
            CVp8Decoder decoder;
            int decoded = 0;
            for (int n = 0; n < frames; ++n) {
                TestClientMessage frame;
                // The size test comes before the header is copied, so the copy never reads past a
                // short message. A timeout or a short message ends the loop, and the missing
                // frames then count as failures.
                if (!client.WaitFor(VIDEO_FRAME, 10000, &frame) || frame.data.size() < sizeof(PO_MEDIA_FRAME_HEADER))
                    break;
                PO_MEDIA_FRAME_HEADER header;
                memcpy(&header, frame.data.data(), sizeof(header));
                // The VP8 data starts behind the header and extraLength further bytes. If those
                // use up the whole message, offset equals its size and the frame is passed over
                // without being counted.
                size_t offset = sizeof(header) + header.extraLength;
                TestClientPicture picture;
                if (offset < frame.data.size() &&
                    decoder.Decode(frame.data.data() + offset, frame.data.size() - offset, &picture))
                    ++decoded;
            }
            printf("frames: %d of %d decoded\n", decoded, frames);
            // With --frames left at 0 this holds back nothing: a started stream is then enough for
            // success.
            if (decoded < frames)
                status = 1;
        }
    }
    // Reached after a failed stream too, so an accepted session is ended in either case before the
    // program returns its status.
    client.End();
    client.Flush(2000);
    printf("end\n");
    return status;
}
