/*
 * Checks what a capture source gets from its abstract base when the derived class adds no
 * behaviour. BareSource fills the pure slots with stubs, so what GetResolution, GetTimeInfo and
 * the fresh fields yield comes from CPoCaptureSource itself. Each test builds its own source, so
 * no state passes between them.
 */
#include "PoCaptureSource.h"

#include <gtest/gtest.h>

namespace {

// The smallest concrete source: every pure slot does nothing.
class BareSource : public CPoCaptureSource {
public:
    signed char Init(_PO_STREAM*, int, int) override { return 1; }
    void Release() override {}
    void* CaptureScreen(unsigned int*, signed char*) override { return nullptr; }
    void* CaptureExtra(unsigned int*) override { return nullptr; }
    void ReleaseScreen() override {}
    signed char CaptureControl(_PO_STREAM*) override { return 1; }
    void SeekRequest(float) override {}
    signed char SetCaptureCoordinate(__PORECT_TAG*) override { return 0; }
    __PORECT_TAG GetCaptureCoordinate() override { return m_captureRect; }
    __PORECT_TAG GetScreenCoordinate() override { return m_screenRect; }
    signed char SetCaptureMode(PO_SCREENMODE) override { return 1; }
    signed char SetScreenSize(int, int) override { return 1; }
    signed char SetClientSize(int, int) override { return 1; }
};

TEST(CaptureSource, FreshSourceDefaults)
{
    BareSource s;
    EXPECT_EQ(s.m_captureMode, 1);
    EXPECT_EQ(s.m_pixelFormat, 0x41424752u);
    for (const __PORECT_TAG& r : {s.m_captureRect, s.m_screenRect}) {
        EXPECT_EQ(r.x, 0);
        EXPECT_EQ(r.y, 0);
        EXPECT_EQ(r.width, 0);
        EXPECT_EQ(r.height, 0);
    }
    EXPECT_EQ(s.m_clientWidth, 0);
    EXPECT_EQ(s.m_clientHeight, 0);
    EXPECT_EQ(s.m_frameBuffer, nullptr);
    EXPECT_EQ(s.m_frameConsumed, nullptr);
    int w = -1, h = -1;
    s.GetResolution(&w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

TEST(CaptureSource, ResolutionTruncatesAndSkipsNullOutputs)
{
    BareSource s;
    // The width shows the cut: 1439.7 gives 1439, where rounding would give 1440. The offsets 10
    // and 20 must not enter the result.
    s.m_screenRect = {10, 20, 1439.7f, 899.2f};
    int w = 0, h = 0;
    s.GetResolution(&w, &h);
    EXPECT_EQ(w, 1439);
    EXPECT_EQ(h, 899);
    int only = 0;
    s.GetResolution(nullptr, &only);
    EXPECT_EQ(only, 899);
    // Reusing the variable that holds 899 proves that this call wrote the width.
    s.GetResolution(&only, nullptr);
    EXPECT_EQ(only, 1439);
}

TEST(CaptureSource, BaseTimeInfoIsZero)
{
    BareSource s;
    // Nonzero starting values, so the zeros must have been written by the call.
    float t = 5, p = 7;
    s.GetTimeInfo(&t, &p);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(p, 0);
}

TEST(CaptureSource, DeletedThroughBasePointer)
{
    CPoCaptureSource* s = new BareSource;
    s->Release();
    // Deleting through the base pointer needs a virtual destructor there.
    delete s;
}

} // namespace
