// The YUV preview view on a real X server with Mesa's software OpenGL: known
// frames drawn and read back against the conversion's arithmetic, the
// sampling choice, the state that is re-applied, and long rows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <vector>

#include "RenderView.h"
#include "support/Xvfb.h"

namespace {

// One X server and one application for the whole program.
class RenderEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_xvfb.Start(1920, 1080));
        setenv("DISPLAY", m_xvfb.Name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("LP_NUM_THREADS", "0", 1);  // llvmpipe draws on the calling thread
        // The GL driver stays mapped to the end, so what it leaves behind at
        // exit is named (and suppressed) by its library.
        for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
            dlopen(lib, RTLD_NOW | RTLD_NODELETE);
        static int argc = 1;
        static char name[] = "test_render";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override
    {
        m_app.reset();
        m_xvfb.Stop();
    }

private:
    XvfbServer m_xvfb;
    std::unique_ptr<QApplication> m_app;
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new RenderEnvironment);

struct Rgb {
    int r, g, b;
};

// The shader's arithmetic for one (Y, U, V) byte triple, clamped as the
// framebuffer stores it.
Rgb expectedRgb(int Y, int U, int V)
{
    double y = 1.1643 * (Y / 255.0 - 0.0625), u = U / 255.0 - 0.5, v = V / 255.0 - 0.5;
    auto byte = [](double c) { return int(std::lround(std::clamp(c, 0.0, 1.0) * 255)); };
    return {byte(y + 1.5958 * v), byte(y - 0.39173 * u - 0.81290 * v), byte(y + 2.017 * u)};
}

// A frame of 16 x 16 luma blocks (8 x 8 chroma), each with its own triple.
struct Frame {
    int pitch, height;
    std::vector<uint8_t> y, u, v;

    static int lumaOf(int bx, int by) { return 40 + 25 * bx + 17 * by; }
    static int cbOf(int bx, int by) { return 60 + 30 * bx - 5 * by; }
    static int crOf(int bx, int by) { return 200 - 35 * bx + 9 * by; }

    Frame(int p, int h) : pitch(p), height(h), y(size_t(p) * h), u(size_t(p / 2) * (h / 2)), v(u.size())
    {
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < p; ++c)
                y[size_t(r) * p + c] = uint8_t(std::clamp(lumaOf(c / 16 % 8, r / 16 % 8), 0, 255));
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < p / 2; ++c) {
                u[size_t(r) * (p / 2) + c] = uint8_t(std::clamp(cbOf(c / 8 % 8, r / 8 % 8), 0, 255));
                v[size_t(r) * (p / 2) + c] = uint8_t(std::clamp(crOf(c / 8 % 8, r / 8 % 8), 0, 255));
            }
    }
    std::vector<uint8_t> contiguous() const
    {
        std::vector<uint8_t> all(y);
        all.insert(all.end(), u.begin(), u.end());
        all.insert(all.end(), v.begin(), v.end());
        return all;
    }
};

// The largest difference of any channel at the centre of each block shown
// in a view of w x h luma pixels.
int worstBlock(const QImage& shot, int w, int h)
{
    int worst = 0;
    for (int by = 0; by < h / 16; ++by)
        for (int bx = 0; bx < w / 16; ++bx) {
            int Y = std::clamp(Frame::lumaOf(bx % 8, by % 8), 0, 255);
            int U = std::clamp(Frame::cbOf(bx % 8, by % 8), 0, 255);
            int V = std::clamp(Frame::crOf(bx % 8, by % 8), 0, 255);
            Rgb want = expectedRgb(Y, U, V);
            QRgb got = shot.pixel(bx * 16 + 8, by * 16 + 8);
            worst = std::max({worst, std::abs(qRed(got) - want.r), std::abs(qGreen(got) - want.g),
                              std::abs(qBlue(got) - want.b)});
        }
    return worst;
}

class RenderViewTest : public ::testing::Test {
protected:
    // A shown view of w x h whose renderer exists.
    void Show(int w, int h)
    {
        m_view = std::make_unique<RenderView>();
        m_view->resize(w, h);
        m_view->show();
        for (int i = 0; i < 200 && !m_view->renderer(); ++i) {
            QApplication::processEvents();
            if (!m_view->renderer())
                m_view->grabFramebuffer();
        }
        ASSERT_NE(m_view->renderer(), nullptr);
        ASSERT_TRUE(m_view->renderer()->valid()) << "the shader program did not build";
    }
    QImage Shot() { return m_view->grabFramebuffer().convertToFormat(QImage::Format_RGB32); }

    std::unique_ptr<RenderView> m_view;
};

TEST_F(RenderViewTest, FramesShowTheConversionOfTheirPlanesInOrder)
{
    const int W = 128, H = 64;
    Show(W, H);
    Frame frame(W, H);
    m_view->setSourceSize(W, H);
    m_view->setViewRect(0, 0, W, H);

    m_view->updateYUV12(frame.y.data(), frame.u.data(), frame.v.data());
    QImage shot = Shot();
    shot.save("render-blocks.png");
    EXPECT_LE(worstBlock(shot, W, H), 4);
    EXPECT_EQ(m_view->renderer()->filter(), 0) << "a frame of the view's size is sampled nearest";

    // The same frame as one buffer, planes one after the other.
    m_view->updateYUV12(frame.y.data(), frame.y.data(), frame.y.data());
    ASSERT_GT(worstBlock(Shot(), W, H), 20);
    std::vector<uint8_t> all = frame.contiguous();
    m_view->makeCurrent();
    m_view->updateTexture(all.data());
    m_view->doneCurrent();
    EXPECT_LE(worstBlock(Shot(), W, H), 4);

    // Chroma planes the wrong way round are seen.
    m_view->updateYUV12(frame.y.data(), frame.v.data(), frame.u.data());
    EXPECT_GT(worstBlock(Shot(), W, H), 40);
}

TEST_F(RenderViewTest, ClearedTextureIsBlack)
{
    const int W = 64, H = 32;
    Show(W, H);
    Frame frame(W, H);
    m_view->setSourceSize(W, H);
    m_view->updateYUV12(frame.y.data(), frame.u.data(), frame.v.data());
    m_view->clearTexture();
    QImage shot = Shot();
    int brightest = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            QRgb p = shot.pixel(x, y);
            brightest = std::max({brightest, qRed(p), qGreen(p), qBlue(p)});
        }
    EXPECT_LE(brightest, 1);
}

TEST_F(RenderViewTest, SamplingFollowsTheScaleAndChangesOnlyOnRequest)
{
    Show(640, 360);
    ES2Renderer* r = m_view->renderer();
    m_view->setSourceSize(1280, 720);
    m_view->setViewRect(0, 0, 1280, 720);
    EXPECT_EQ(r->filter(), 1) << "a 1280 x 720 frame in a 640 x 360 view is sampled linearly";
    Shot();
    EXPECT_FALSE(r->changed());

    // The same rectangle again, and the current smoothing again: nothing to re-apply.
    m_view->setViewRect(0, 0, 1280, 720);
    m_view->setRenderSmooth(1);
    EXPECT_FALSE(r->changed());

    m_view->setRenderSmooth(0);
    EXPECT_TRUE(r->changed());
    EXPECT_EQ(r->filter(), 0);
    Shot();
    EXPECT_FALSE(r->changed()) << "the draw applies the new filters";

    // A destination rectangle: the frame drawn into the view's left half only.
    Frame frame(1280, 720);
    m_view->updateYUV12(frame.y.data(), frame.u.data(), frame.v.data());
    m_view->setViewRect2(0, 0, 1280, 720, 0, 0, 320, 360);
    QImage shot = Shot();
    QRgb right = shot.pixel(480, 180);
    EXPECT_LE(std::max({qRed(right), qGreen(right), qBlue(right)}), 1) << "outside the destination stays black";
    EXPECT_GT(qRed(shot.pixel(160, 180)) + qGreen(shot.pixel(160, 180)) + qBlue(shot.pixel(160, 180)), 30);
}

TEST_F(RenderViewTest, RowsLongerThanTheTextureAreReadAtTheirLength)
{
    const int W = 128, H = 64, pitch = 2560;
    Show(W, H);
    Frame frame(pitch, H);
    m_view->setSourceSize(pitch, H);
    m_view->setViewRect(0, 0, W, H);
    m_view->updateYUV12(frame.y.data(), frame.u.data(), frame.v.data());
    EXPECT_LE(worstBlock(Shot(), W, H), 4);
}

TEST(RenderShaders, VariantsAndTheirFallback)
{
    EXPECT_STREQ(pixelShaderSource(7), pixelShaderSource(0));
    EXPECT_STREQ(pixelShaderSource(-1), pixelShaderSource(0));
    for (int v = 1; v <= 3; ++v)
        EXPECT_STRNE(pixelShaderSource(v), pixelShaderSource(0)) << v;
    RenderView view;
    view.resize(16, 16);
    view.show();
    view.grabFramebuffer();
    ASSERT_NE(view.renderer(), nullptr);
    view.makeCurrent();
    for (int v = 0; v <= 3; ++v) {
        int program = view.renderer()->loadShaders(v);
        EXPECT_GT(program, 0) << "variant " << v << " did not build";
        if (program > 0)
            view.context()->functions()->glDeleteProgram(GLuint(program));
    }
    view.doneCurrent();
}

} // namespace
