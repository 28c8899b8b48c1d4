#pragma once
// Draws planar YUV 4:2:0 frames (Y, then U (Cb), then V (Cr)) as RGB through
// one shader program and three luminance textures: Y 2048 x 1024, U and V
// 1024 x 512. Every call needs the view's GL context current.
#include <QOpenGLFunctions>
#include <cstdint>

class QWidget;

// GLSL sources: the vertex shader and fragment variant 0 to 3 (0 for any
// other number).
const char* vertexShaderSource();
const char* pixelShaderSource(int variant);
// Compile, link and clean-up helpers; the status GL reports (1 good, 0 not).
int compileShaderWithChar(QOpenGLFunctions* gl, GLuint* shader, GLenum type, int count, const char* source);
int linkProgram(QOpenGLFunctions* gl, GLuint program);
void destroyShaders(QOpenGLFunctions* gl, GLuint vertShader, GLuint fragShader, GLuint program);

class ES2Renderer : protected QOpenGLFunctions {
public:
    static constexpr int kTextureWidth = 2048;
    static constexpr int kTextureHeight = 1024;

    ES2Renderer();
    ~ES2Renderer();
    ES2Renderer(const ES2Renderer&) = delete;
    ES2Renderer& operator=(const ES2Renderer&) = delete;

    // False when the shader program did not build; nothing is drawn then.
    bool valid() const { return program[0] > 0; }

    void setParentView(QWidget* view) { parent = view; }
    void setDecode_pitch(int pitch) { decode_pitch = pitch; }
    int getDecode_pitch() const { return decode_pitch; }
    void setDecode_height(int height) { decode_height = height; }
    int getDecode_height() const { return decode_height; }

    // Takes the parent's size as the viewport; a source rectangle that was
    // never set becomes the whole viewport.
    bool resizeView();
    // The source rectangle in luma pixels, drawn over the whole view.
    void setViewRect(float x1, float y1, float x2, float y2);
    // The source rectangle drawn into the destination rectangle (view pixels).
    void setViewRect2(float x1, float y1, float x2, float y2, float dx, float dy, float dx2, float dy2);
    // 0 nearest, 1 linear; applied at the next draw when it changes.
    void setRenderSmooth(int smooth);

    void updateYUV12(const uint8_t* y, const uint8_t* u, const uint8_t* v);
    // A frame whose U and V planes follow its Y plane.
    void updateTexture(const uint8_t* frame);
    // Black: Y 0, U and V 128, over pitch x height.
    void clearTexture();

    void prepareRender();
    void render();
    void* getBackBuffer();

    int filter() const { return filterMode; }
    bool changed() const { return objectChanged != 0; }
    int loadShaders(int index);

private:
    void setTextureCoordinates(float x1, float y1, float x2, float y2);
    void chooseFilter(float x1, float y1, float x2, float y2);
    void uploadPlane(GLuint texture, const uint8_t* plane, int width, int height, int rowLength);

    QWidget* parent = nullptr;
    int backingWidth = 0, backingHeight = 0;
    GLuint defaultFramebuffer = 0, colorRenderbuffer = 0;
    GLint program[1] = {-1};
    GLuint textureId[3] = {0, 0, 0};
    GLint positionLoc[1] = {-1}, texcoordLoc[1] = {-1};
    GLint Y_texture[1] = {-1}, U_texture[1] = {-1}, V_texture[1] = {-1};
    int decode_pitch = 0, decode_height = 0;
    float render_x1 = 0, render_y1 = 0, render_x2 = 0, render_y2 = 0;
    float view_x1 = 0, view_y1 = 0, view_x2 = 0, view_y2 = 0;
    float tx_end = 0, ty_end = 0, tx_start = 0, ty_start = 0;
    int filterMode = 0;
    float viewPortWidth = 0, viewPortHeight = 0;
    float lastViewPortWidth = 0, lastViewPortHeight = 0;
    float squareVertices[20] = {};
    int objectChanged = 0;
};
