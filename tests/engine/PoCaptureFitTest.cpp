// The screen source's fit and its inverse for the pointer: a point of the
// client's frame maps to the desktop pixel that the frame shows there,
// checked against the real scaler, for capture rectangles of the client's
// shape and of others.
#include <gtest/gtest.h>

#include <vector>

#include "PoCaptureFit.h"
#include "PoConvert.h"

namespace {

struct Case {
    const char* name;
    __PORECT_TAG screen;   // global
    __PORECT_TAG capture;  // relative to the screen; width 0: the source's default
    int clientW, clientH;
    PO_CAPTURE_FIT expect; // the fit's rectangles
};

// The capture rectangle the source sets up by itself: the larger of the
// screen and the client frame on each side.
__PORECT_TAG defaultCapture(const Case& c)
{
    if (c.capture.width > 0)
        return c.capture;
    return {0, 0, std::max(c.screen.width, static_cast<float>(c.clientW)),
            std::max(c.screen.height, static_cast<float>(c.clientH))};
}

const Case kCases[] = {
    {"narrower client", {0, 0, 1440, 900}, {}, 1024, 768, {0, 0, 1440, 900, 0, 64, 1024, 640, false}},
    {"same shape, half size", {0, 0, 1440, 900}, {}, 720, 450, {0, 0, 1440, 900, 0, 0, 720, 450, false}},
    {"client the screen's size", {0, 0, 1440, 900}, {}, 1440, 900, {0, 0, 1440, 900, 0, 0, 1440, 900, true}},
    {"client larger: centred 1:1", {0, 0, 1440, 900}, {}, 2048, 1536, {0, 0, 1440, 900, 304, 318, 1440, 900, true}},
    {"larger, same shape", {0, 0, 1440, 900}, {}, 1600, 1000, {0, 0, 1440, 900, 80, 50, 1440, 900, true}},
    {"zoomed rectangle", {0, 0, 1440, 900}, {100, 100, 720, 450}, 480, 320,
     {100, 100, 720, 450, 0, 10, 480, 300, false}},
    {"tall rectangle, wide client", {0, 0, 1440, 900}, {0, 0, 400, 900}, 480, 320,
     {0, 0, 400, 900, 169, 0, 142, 320, false}},
    {"flat rectangle, squarish client", {0, 0, 1440, 900}, {200, 300, 1000, 200}, 640, 480,
     {200, 300, 1000, 200, 0, 176, 640, 128, false}},
    {"small rectangle enlarged", {0, 0, 1440, 900}, {50, 60, 160, 120}, 640, 480,
     {50, 60, 160, 120, 0, 0, 640, 480, false}},
    {"second monitor, tall", {1920, 0, 1280, 1024}, {}, 800, 480, {1920, 0, 1280, 1024, 100, 0, 600, 480, false}},
    {"rectangle past the screen's edge", {0, 0, 1024, 768}, {900, 700, 400, 300}, 320, 240,
     {900, 700, 400, 300, 0, 0, 320, 240, false}},
};

// One axis of the scaler: a source line of `src` pixels, black but for a
// white pixel at `lit`, scaled to `dst` pixels. Rows are 64 deep so that the
// other axis keeps its full weight.
std::vector<uint8_t> scaledLine(int src, int dst, int lit, bool horizontal)
{
    const int depth = 64;
    int sw = horizontal ? src : depth, sh = horizontal ? depth : src;
    int dw = horizontal ? dst : depth, dh = horizontal ? depth : dst;
    std::vector<uint8_t> in(static_cast<size_t>(sw) * sh * 4, 0), out(static_cast<size_t>(dw) * dh * 4, 0);
    for (int i = 0; i < depth; i++) {
        int x = horizontal ? lit : i, y = horizontal ? i : lit;
        uint8_t* p = &in[(static_cast<size_t>(y) * sw + x) * 4];
        p[0] = p[1] = p[2] = 255;
    }
    PoConvert_Scale_FullRGB(in.data(), out.data(), sw, sh, dw, dh, sw, dw);
    std::vector<uint8_t> line(static_cast<size_t>(dst));
    for (int i = 0; i < dst; i++) {
        int x = horizontal ? i : depth / 2, y = horizontal ? depth / 2 : i;
        line[static_cast<size_t>(i)] = out[(static_cast<size_t>(y) * dw + x) * 4 + 1];
    }
    return line;
}

// The client pixel shows the desktop pixel it maps to: of the source
// pixels around it, that one weighs most in the client pixel.
void expectShown(int src, int dst, int clientPixel, int sourcePixel, bool horizontal, const char* name)
{
    if (src == dst) {
        EXPECT_EQ(sourcePixel, clientPixel) << name;
        return;
    }
    auto weight = [&](int lit) { return scaledLine(src, dst, lit, horizontal)[static_cast<size_t>(clientPixel)]; };
    uint8_t shown = weight(sourcePixel);
    EXPECT_GT(shown, 0) << name << (horizontal ? " x " : " y ") << clientPixel << " -> " << sourcePixel;
    for (int other = std::max(sourcePixel - 2, 0); other <= std::min(sourcePixel + 2, src - 1); other++)
        EXPECT_LE(weight(other), shown) << name << (horizontal ? " x " : " y ") << clientPixel << " -> "
                                        << sourcePixel << ": " << other << " weighs more";
}

TEST(CaptureFit, TableOfRectanglesAndClientSizes)
{
    for (const Case& c : kCases) {
        PO_CAPTURE_FIT fit;
        ASSERT_TRUE(PoCaptureFit_Compute(c.screen, defaultCapture(c), c.clientW, c.clientH, &fit)) << c.name;
        const PO_CAPTURE_FIT& e = c.expect;
        EXPECT_EQ(fit.grabX, e.grabX) << c.name;
        EXPECT_EQ(fit.grabY, e.grabY) << c.name;
        EXPECT_EQ(fit.grabW, e.grabW) << c.name;
        EXPECT_EQ(fit.grabH, e.grabH) << c.name;
        EXPECT_EQ(fit.dstX, e.dstX) << c.name;
        EXPECT_EQ(fit.dstY, e.dstY) << c.name;
        EXPECT_EQ(fit.dstW, e.dstW) << c.name;
        EXPECT_EQ(fit.dstH, e.dstH) << c.name;
        EXPECT_EQ(fit.direct, e.direct) << c.name;

        // Corners, centre and a few odd places of the picture.
        const int xs[] = {fit.dstX, fit.dstX + fit.dstW - 1, fit.dstX + fit.dstW / 2, fit.dstX + fit.dstW / 3,
                          fit.dstX + 7 * fit.dstW / 9};
        const int ys[] = {fit.dstY, fit.dstY + fit.dstH - 1, fit.dstY + fit.dstH / 2, fit.dstY + fit.dstH / 5,
                          fit.dstY + 5 * fit.dstH / 6};
        for (int x : xs) {
            int dx, dy;
            PoCaptureFit_ClientToDesktop(fit, x, fit.dstY, &dx, &dy);
            ASSERT_GE(dx, fit.grabX) << c.name;
            ASSERT_LT(dx, fit.grabX + fit.grabW) << c.name;
            expectShown(fit.grabW, fit.dstW, x - fit.dstX, dx - fit.grabX, true, c.name);
        }
        for (int y : ys) {
            int dx, dy;
            PoCaptureFit_ClientToDesktop(fit, fit.dstX, y, &dx, &dy);
            ASSERT_GE(dy, fit.grabY) << c.name;
            ASSERT_LT(dy, fit.grabY + fit.grabH) << c.name;
            expectShown(fit.grabH, fit.dstH, y - fit.dstY, dy - fit.grabY, false, c.name);
        }

        // The black borders and points beyond the frame go where the
        // nearest pixel of the picture goes.
        int dx, dy, ex, ey;
        PoCaptureFit_ClientToDesktop(fit, -5, -5, &dx, &dy);
        PoCaptureFit_ClientToDesktop(fit, fit.dstX, fit.dstY, &ex, &ey);
        EXPECT_EQ(dx, ex) << c.name;
        EXPECT_EQ(dy, ey) << c.name;
        PoCaptureFit_ClientToDesktop(fit, c.clientW + 100, c.clientH - 1, &dx, &dy);
        PoCaptureFit_ClientToDesktop(fit, fit.dstX + fit.dstW - 1, fit.dstY + fit.dstH - 1, &ex, &ey);
        EXPECT_EQ(dx, ex) << c.name;
        EXPECT_EQ(dy, ey) << c.name;
    }
}

TEST(CaptureFit, DirectFitsMapOneToOne)
{
    PO_CAPTURE_FIT fit;
    ASSERT_TRUE(PoCaptureFit_Compute({0, 0, 1440, 900}, {0, 0, 2048, 1536}, 2048, 1536, &fit));
    int dx, dy;
    PoCaptureFit_ClientToDesktop(fit, 304 + 17, 318 + 400, &dx, &dy);
    EXPECT_EQ(dx, 17);
    EXPECT_EQ(dy, 400);
    ASSERT_TRUE(PoCaptureFit_Compute({1920, 100, 1280, 1024}, {0, 0, 1280, 1024}, 1280, 1024, &fit));
    PoCaptureFit_ClientToDesktop(fit, 640, 512, &dx, &dy);
    EXPECT_EQ(dx, 1920 + 640);
    EXPECT_EQ(dy, 100 + 512);
}

TEST(CaptureFit, NothingToGrabIsNoFit)
{
    PO_CAPTURE_FIT fit;
    EXPECT_FALSE(PoCaptureFit_Compute({0, 0, 1440, 900}, {0, 0, 0, 450}, 480, 320, &fit));
    EXPECT_FALSE(PoCaptureFit_Compute({0, 0, 1440, 900}, {0, 0, 720, 450}, 0, 320, &fit));
    EXPECT_FALSE(PoCaptureFit_Compute({0, 0, 0, 0}, {0, 0, 720, 450}, 480, 320, &fit));
    EXPECT_EQ(fit.dstW, 0);
}

} // namespace
