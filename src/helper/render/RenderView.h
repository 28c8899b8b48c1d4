#pragma once
// A view that shows planar YUV 4:2:0 frames through ES2Renderer. Its methods
// make the view's context current themselves, except updateTexture, which
// needs it current already.
#include <QOpenGLWidget>
#include <cstdint>
#include <memory>

#include "ES2Renderer.h"

class RenderView : public QOpenGLWidget {
public:
    explicit RenderView(QWidget* parent = nullptr);
    ~RenderView() override;

    void setSourceSize(int width, int height);
    void updateYUV12(const uint8_t* y, const uint8_t* u, const uint8_t* v);
    void updateTexture(const uint8_t* frame);
    void clearTexture();
    // Asks for a redraw.
    void render();
    void setViewRect(float x1, float y1, float x2, float y2);
    void setViewRect2(float x1, float y1, float x2, float y2, float dx, float dy, float dx2, float dy2);
    void setRenderSmooth(int smooth);
    void* getBackBuffer();
    void releaseRenderer();

    // Reserved for a class-wide render lock; they do nothing.
    static void BeginRender() {}
    static void EndRender() {}

    // NULL until the view's context exists, or after releaseRenderer.
    ES2Renderer* renderer() const { return m_renderer.get(); }

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    void initRenderer();

    std::unique_ptr<ES2Renderer> m_renderer;
};
