// The test client watches the desktop of the real RavlonMac on a private
// Xvfb: stream start, VP8 frames that decode, control and input, end.
#include "RavlonMacProcess.h"
#include "ServedClient.h"
#include "TestClient.h"
#include "Vp8Decoder.h"

#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "PoUtils.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>

namespace {

constexpr const char* kCode = "e2e-desktop-code";

// The parameter picks the transport: true connects over TCP, false over UDP. The fixture holds no
// state, so each run builds its own display, server and client as locals, destroyed in reverse
// order: client, then server, then display.
class DesktopStream : public ::testing::TestWithParam<bool> {};

} // namespace

TEST_P(DesktopStream, FramesDecodeAtTheClientSize)
{
    bool tcp = GetParam();
    XvfbServer display;
    ASSERT_TRUE(display.Start(1280, 720));
    ASSERT_TRUE(display.Fill(0, 0, 1280, 720, XvfbRgb(40, 160, 90)));

    CRavlonMacProcess server;
    int port = Support_FreeLoopbackPort();
    server.Prepare(port, kCode);
    server.SetDisplay(display.Name());
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("RavlonMac build:", 10000));

    // The second argument asks for UDP, hence the negated flag.
    std::unique_ptr<CTestClient> client = E2E_ConnectClient(port, !tcp, 10000);
    ASSERT_TRUE(client) << server.Log();
    ASSERT_EQ(client->Authenticate(kCode, 5000), 1);

    PO_STREAMING_START_REPLY reply;
    ASSERT_TRUE(client->StartStream(PO_CHANNEL_DESKTOP, 640, 360, &reply, 10000)) << server.Log();
    EXPECT_EQ(+reply.result, 1);
    // The reply reports the screen's size, not the 640 x 360 asked for; the decoded pictures below
    // have the client's size, half the screen in each direction.
    EXPECT_EQ(+reply.width, 1280);
    EXPECT_EQ(+reply.height, 720);

    // One decoder takes all the frames in order, since a VP8 delta frame is predicted from
    // pictures decoded before it.
    CVp8Decoder decoder;
    ASSERT_TRUE(decoder.Ok());
    int decoded = 0;
    for (int n = 0; n < 5; ++n) {
        TestClientMessage frame;
        ASSERT_TRUE(client->WaitFor(VIDEO_FRAME, 10000, &frame)) << "frame " << n << "\n" << server.Log();
        ASSERT_GE(frame.data.size(), sizeof(PO_MEDIA_FRAME_HEADER));
        PO_MEDIA_FRAME_HEADER header;
        memcpy(&header, frame.data.data(), sizeof(header));
        EXPECT_EQ(+header.channel, PO_CHANNEL_DESKTOP);
        EXPECT_EQ(+header.one, 1);
        // The VP8 data follows the fixed header and extraLength further bytes, so both are skipped
        // here and subtracted from the length.
        const uint8_t* vp8 = frame.data.data() + sizeof(header) + header.extraLength;
        size_t length = frame.data.size() - sizeof(header) - header.extraLength;
        if (n == 0) {
            EXPECT_EQ(+header.frameType, PO_MEDIA_FRAME_VP8_KEY);
            EXPECT_TRUE(Vp8_IsKeyFrame(vp8, length));
        }
        TestClientPicture picture;
        // A frame that fails to decode does not stop the loop; the count after it catches the
        // failure.
        if (decoder.Decode(vp8, length, &picture)) {
            ++decoded;
            EXPECT_EQ(picture.width, 640);
            EXPECT_EQ(picture.height, 360);
        }
        // The desktop control carries the count of frames received so far.
        _PO_STREAM control;
        memset(&control, 0, sizeof(control));
        control.channel = PO_CHANNEL_DESKTOP;
        // Runs from 1 after the first frame to 5 after the last.
        control.controlType = n + 1;
        client->Send(STREAMING_CONTROL, &control, PO_STREAM_FIXED_SIZE);
    }
    EXPECT_EQ(decoded, 5);

    // The middle of the 640 x 360 client picture; only the sending is checked, not where the
    // pointer lands.
    float pointer[2] = {320.0f, 180.0f};
    EXPECT_TRUE(client->Send(MOUSE_MOVE, pointer, sizeof(pointer)));
    EXPECT_TRUE(client->End());
    client->Flush(2000);
    EXPECT_TRUE(server.Running());
}

INSTANTIATE_TEST_SUITE_P(Loopback, DesktopStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Udp"; });
