/*
 * Connects a Qt OpenGL widget to an ES2Renderer that holds the GL state. Qt creates the renderer
 * through initializeGL, then drives it through resizeGL and paintGL. The other methods forward to
 * it from outside those callbacks, and calls made while no renderer exists are dropped, not
 * queued.
 */
#include "RenderView.h"

#include <QSurfaceFormat>

RenderView::RenderView(QWidget* parent) : QOpenGLWidget(parent)
{
    QSurfaceFormat fmt = format();
    fmt.setSwapInterval(1);
    setFormat(fmt);
}

RenderView::~RenderView()
{
    // Done here because the base class, which owns the context, is still whole; the member's own
    // destructor would run without making the context current.
    releaseRenderer();
}

void RenderView::initializeGL()
{
    initRenderer();
}

void RenderView::initRenderer()
{
    QOpenGLFunctions* gl = context()->functions();
    gl->glEnable(GL_DEPTH_TEST);
    gl->glClearColor(0, 0, 0, 0);
    m_renderer = std::make_unique<ES2Renderer>();
    m_renderer->setParentView(this);
}

void RenderView::resizeGL(int, int)
{
    if (m_renderer)
        m_renderer->resizeView();
}

void RenderView::paintGL()
{
    if (m_renderer)
        m_renderer->render();
}

// A size given before initializeGL has run is lost, so the caller has to give it again once
// renderer() is non-null.
void RenderView::setSourceSize(int width, int height)
{
    if (!m_renderer)
        return;
    m_renderer->setDecode_height(height);
    m_renderer->setDecode_pitch(width);
    makeCurrent();
    m_renderer->resizeView();
    doneCurrent();
}

void RenderView::updateYUV12(const uint8_t* y, const uint8_t* u, const uint8_t* v)
{
    if (!m_renderer)
        return;
    makeCurrent();
    m_renderer->updateYUV12(y, u, v);
    doneCurrent();
}

void RenderView::updateTexture(const uint8_t* frame)
{
    if (m_renderer)
        m_renderer->updateTexture(frame);
}

void RenderView::clearTexture()
{
    if (!m_renderer)
        return;
    makeCurrent();
    qreal ratio = devicePixelRatioF();
    // GL counts device pixels while the widget's size is in logical ones: 800 x 600 at ratio 2
    // gives 1600 x 1200.
    context()->functions()->glViewport(0, 0, GLsizei(width() * ratio), GLsizei(height() * ratio));
    m_renderer->clearTexture();
    m_renderer->render();
    doneCurrent();
}

void RenderView::render()
{
    // Only schedules paintGL through the event loop, so several calls in a row may end in one
    // draw.
    update();
}

void RenderView::setViewRect(float x1, float y1, float x2, float y2)
{
    if (m_renderer)
        m_renderer->setViewRect(x1, y1, x2, y2);
}

void RenderView::setViewRect2(float x1, float y1, float x2, float y2, float dx, float dy, float dx2, float dy2)
{
    if (m_renderer)
        m_renderer->setViewRect2(x1, y1, x2, y2, dx, dy, dx2, dy2);
}

void RenderView::setRenderSmooth(int smooth)
{
    if (m_renderer)
        m_renderer->setRenderSmooth(smooth);
}

void* RenderView::getBackBuffer()
{
    return m_renderer ? m_renderer->getBackBuffer() : nullptr;
}

void RenderView::releaseRenderer()
{
    if (!m_renderer)
        return;
    // Its GL objects go with the context they were made in.
    if (context()) {
        makeCurrent();
        m_renderer.reset();
        doneCurrent();
    } else {
        m_renderer.reset();
    }
}
