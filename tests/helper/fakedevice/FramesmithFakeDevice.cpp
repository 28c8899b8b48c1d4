/*
 * Installs one fake camera at /dev/video0, then hands control to FramesmithMain.
 */
#include "FakeV4l2.h"
#include "FramesmithMain.h"

int main(int argc, char** argv)
{
    FakeV4l2_Install({FakeV4l2_Camera("/dev/video0", "Fake camera")});
    return FramesmithMain(argc, argv);
}
