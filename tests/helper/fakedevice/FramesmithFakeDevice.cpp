// Framesmith with a fake V4L2 camera as capture device 0. FAKE_CAMERA_FAIL_AFTER
// (pictures) makes the camera fail after that many, as an unplugged one does,
// or with read errors when FAKE_CAMERA_FAILURE is "errors".
#include <cstdlib>
#include <cstring>

#include "FakeV4l2.h"
#include "FramesmithMain.h"

int main(int argc, char** argv)
{
    FakeV4l2Device camera = FakeV4l2_Camera("/dev/video0", "Fake camera");
    if (const char* after = getenv("FAKE_CAMERA_FAIL_AFTER"))
        camera.failAfter = atoi(after);
    const char* failure = getenv("FAKE_CAMERA_FAILURE");
    if (failure && strcmp(failure, "errors") == 0)
        camera.failure = FakeV4l2Failure::ReadErrors;
    FakeV4l2_Install({camera});
    return FramesmithMain(argc, argv);
}
