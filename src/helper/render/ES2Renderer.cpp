/*
 * Draws a decoded YUV 4:2:0 picture as one textured rectangle, with a fragment shader turning the
 * three planes into RGB. The constructor builds the program and three luminance textures,
 * updateTexture copies a frame into them, and render draws. The setViewRect calls and
 * setRenderSmooth merely store values and raise objectChanged; prepareRender passes these on to
 * OpenGL at the next draw. The constructor, the destructor, the texture updates and render need
 * the renderer's OpenGL context to be current.
 */
#include "ES2Renderer.h"

#include <QOpenGLContext>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "PoDebugLog.h"

namespace {

#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif

// The full quad has coordinates from -0.5 to 0.5; doubling them fills clip space from -1 to 1.
const char kVertexShader[] = "attribute vec4 position;\n"
                             "attribute vec2 texcoord;\n"
                             "varying vec2 v_texcoord;\n"
                             "void main()\n"
                             "{\n"
                             "    gl_Position = vec4(position.x * 2.0, position.y * 2.0, position.z, 1.0);\n"
                             "    v_texcoord = texcoord;\n"
                             "}\n";

// Every variant starts from the same conversion to R, G, B.
#define PIXEL_SHADER_HEAD                                                                                         \
    "#ifdef GL_ES\n"                                                                                              \
    "precision mediump float;\n"                                                                                  \
    "#endif\n"                                                                                                    \
    "varying vec2 v_texcoord;\n"                                                                                  \
    "uniform sampler2D Y_texture;\n"                                                                              \
    "uniform sampler2D U_texture;\n"                                                                              \
    "uniform sampler2D V_texture;\n"                                                                              \
    "void main()\n"                                                                                               \
    "{\n"                                                                                                         \
    "    float y = 1.1643 * (texture2D(Y_texture, v_texcoord).r - 0.0625);\n"                                     \
    "    float u = texture2D(U_texture, v_texcoord).r - 0.5;\n"                                                   \
    "    float v = texture2D(V_texture, v_texcoord).r - 0.5;\n"                                                   \
    "    float r = y + 1.5958 * v;\n"                                                                             \
    "    float g = y - 0.39173 * u - 0.81290 * v;\n"                                                              \
    "    float b = y + 2.017 * u;\n"

// Plain colour. The shared conversion maps luma 16 of 255 to about 0 and 235 to about 1, and a
// chroma value of 128 adds next to nothing.
const char kShader1[] = PIXEL_SHADER_HEAD "    gl_FragColor = vec4(r, g, b, 1.0);\n"
                                          "}\n";
// Grey from the mean of the three colours, darker in the middle tones: 0.5 becomes 0.15 + 0.25 =
// 0.4, while 1 gives 1.3 and is cut to 1.
const char kShader2[] = PIXEL_SHADER_HEAD "    float k = (r + g + b) / 3.0;\n"
                                          "    k = 0.3 * k + k * k;\n"
                                          "    gl_FragColor = vec4(k, k, k, k);\n"
                                          "}\n";
// Built from luma alone, squared and with more red: y = 0.5 gives k of about 0.33, so red 0.66 and
// green and blue 0.40.
const char kShader3[] = PIXEL_SHADER_HEAD "    float k = (1.15 * y) * (1.15 * y);\n"
                                          "    gl_FragColor = vec4(2.0 * k, 1.2 * k, 1.2 * k, 1.2 * k);\n"
                                          "}\n";
// Raises the contrast, with some extra blue: a value of 0.5 in c becomes 0.2 + 0.275 = 0.475, and
// 1 becomes 1.5, cut to 1.
const char kShader4[] = PIXEL_SHADER_HEAD "    vec4 c = vec4(r * 1.05, g * 1.05, b * 1.20, 1.0);\n"
                                          "    gl_FragColor = 0.4 * c + 1.1 * c * c;\n"
                                          "}\n";

// Placeholder that getBackBuffer hands out; nothing fills it.
unsigned char g_backBuffer[4];

// GL_UNPACK_ROW_LENGTH exists on desktop GL and from OpenGL ES 3 on.
bool hasRowLength()
{
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    return ctx && (!ctx->isOpenGLES() || ctx->format().majorVersion() >= 3);
}

} // namespace

const char* vertexShaderSource()
{
    return kVertexShader;
}

const char* pixelShaderSource(int variant)
{
    switch (variant) {
    case 1:
        return kShader2;
    case 2:
        return kShader3;
    case 3:
        return kShader4;
    default:
        return kShader1;
    }
}

// Returns nonzero on success. The shader name is stored before compiling, so after a failure the
// caller still has it to delete; with a null source it is not written, so the caller must start it
// at 0. A single string pointer is passed on, so count has to be 1.
int compileShaderWithChar(QOpenGLFunctions* gl, GLuint* shader, GLenum type, int count, const char* source)
{
    if (!source) {
        DEBUGLOG_OSX("Failed to load vertex shader");
        return 0;
    }
    *shader = gl->glCreateShader(type);
    gl->glShaderSource(*shader, count, &source, nullptr);
    gl->glCompileShader(*shader);
    GLint logLength = 0;
    gl->glGetShaderiv(*shader, GL_INFO_LOG_LENGTH, &logLength);
    if (logLength > 1) {
        std::vector<char> log(size_t(logLength) + 1, '\0');
        gl->glGetShaderInfoLog(*shader, logLength, &logLength, log.data());
        DEBUGLOG_OSX("Shader compile log:\n%s", log.data());
    }
    GLint status = 0;
    gl->glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
    return status;
}

int linkProgram(QOpenGLFunctions* gl, GLuint program)
{
    gl->glLinkProgram(program);
    GLint status = 0;
    gl->glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (!status)
        DEBUGLOG_OSX("Failed to link program %d", int(program));
    return status;
}

void destroyShaders(QOpenGLFunctions* gl, GLuint vertShader, GLuint fragShader, GLuint program)
{
    if (vertShader)
        gl->glDeleteShader(vertShader);
    if (fragShader)
        gl->glDeleteShader(fragShader);
    if (program)
        gl->glDeleteProgram(program);
}

// Resolves the OpenGL functions first, as the later calls go through them. If the shaders fail, it
// returns with program[0] at -1 and no textures created.
ES2Renderer::ES2Renderer()
{
    initializeOpenGLFunctions();
    program[0] = loadShaders(0);
    if (program[0] <= 0)
        return;
    GLuint prog = GLuint(program[0]);
    positionLoc[0] = glGetAttribLocation(prog, "position");
    texcoordLoc[0] = glGetAttribLocation(prog, "texcoord");
    Y_texture[0] = glGetUniformLocation(prog, "Y_texture");
    U_texture[0] = glGetUniformLocation(prog, "U_texture");
    V_texture[0] = glGetUniformLocation(prog, "V_texture");

    // Rows are packed; with the default alignment of 4, a chroma row of 159 bytes would be read as
    // 160 and the picture would shear.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glGenTextures(3, textureId);
    // Luma 0 with chroma 128 is black, while chroma 0 would show as green until the first frame.
    // The buffer has the luma size and more than covers the smaller chroma textures.
    std::vector<uint8_t> fill(size_t(kTextureWidth) * kTextureHeight, 0);
    for (int i = 0; i < 3; ++i) {
        int w = i == 0 ? kTextureWidth : kTextureWidth / 2;
        int h = i == 0 ? kTextureHeight : kTextureHeight / 2;
        if (i == 1)
            std::fill(fill.begin(), fill.end(), uint8_t(128));
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, fill.data());
        // The default minifying filter expects mipmaps; without them the texture would be
        // incomplete and sample as black.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glUseProgram(prog);
    glUniform1i(Y_texture[0], 0);
    glUniform1i(U_texture[0], 1);
    glUniform1i(V_texture[0], 2);
    filterMode = 0;
    objectChanged = 1;
}

ES2Renderer::~ES2Renderer()
{
    if (defaultFramebuffer)
        glDeleteFramebuffers(1, &defaultFramebuffer);
    if (colorRenderbuffer)
        glDeleteRenderbuffers(1, &colorRenderbuffer);
    if (textureId[0])
        glDeleteTextures(3, textureId);
    if (program[0] > 0)
        glDeleteProgram(GLuint(program[0]));
}

int ES2Renderer::loadShaders(int index)
{
    GLuint prog = glCreateProgram();
    GLuint vert = 0, frag = 0;
    if (!compileShaderWithChar(this, &vert, GL_VERTEX_SHADER, 1, vertexShaderSource()) ||
        !compileShaderWithChar(this, &frag, GL_FRAGMENT_SHADER, 1, pixelShaderSource(index))) {
        destroyShaders(this, vert, frag, prog);
        return -1;
    }
    glAttachShader(prog, vert);
    glAttachShader(prog, frag);
    // Desktop OpenGL in its compatibility profile may draw nothing without an array on attribute
    // 0, so position is put there.
    glBindAttribLocation(prog, 0, "position");
    if (!linkProgram(this, prog)) {
        destroyShaders(this, vert, frag, prog);
        return -1;
    }
    glGetUniformLocation(prog, "modelViewProjectionMatrix");
    destroyShaders(this, vert, frag, 0);
    return int(prog);
}

// Works in device pixels: a widget 640 wide at a ratio of 1.5 gives a viewport of 960. A tx_end of
// 0 means that no view rectangle has been set yet, and the whole view is taken.
bool ES2Renderer::resizeView()
{
    if (parent) {
        qreal ratio = parent->devicePixelRatioF();
        viewPortWidth = float(parent->width() * ratio);
        viewPortHeight = float(parent->height() * ratio);
    }
    backingWidth = int(viewPortWidth);
    backingHeight = int(viewPortHeight);
    if (tx_end == 0)
        setViewRect(0, 0, viewPortWidth, viewPortHeight);
    return true;
}

// Moves the edges in by half a texel, onto the centres of the outermost texels: 0 to 640 becomes
// 0.5 to 639.5 before the division. Otherwise linear filtering would blend in texels from outside
// the picture.
void ES2Renderer::setTextureCoordinates(float x1, float y1, float x2, float y2)
{
    tx_start = (x1 + 0.5f) / kTextureWidth;
    ty_start = (y1 + 0.5f) / kTextureHeight;
    tx_end = (x2 - 0.5f) / kTextureWidth;
    ty_end = (y2 - 0.5f) / kTextureHeight;
}

// Picks nearest sampling when the source rectangle is as large as the viewport and linear
// otherwise: 640 x 480 in a 1280 x 960 view gives 1. As both rectangle setters end here, a new
// rectangle overrides what setRenderSmooth had chosen.
void ES2Renderer::chooseFilter(float x1, float y1, float x2, float y2)
{
    bool sameSize = int(std::abs(x2 - x1)) == int(viewPortWidth) && int(std::abs(y2 - y1)) == int(viewPortHeight);
    filterMode = sameSize ? 0 : 1;
}

// Corners top-left, bottom-left, bottom-right, top-right as (x, y, z, s, t).
static void setQuad(float* v, float left, float top, float right, float bottom, float s0, float t0, float s1,
                    float t1)
{
    const float quad[20] = {left,  top,    0, s0, t0, left,  bottom, 0, s0, t1,
                            right, bottom, 0, s1, t1, right, top,    0, s1, t0};
    std::copy(quad, quad + 20, v);
}

void ES2Renderer::setViewRect(float x1, float y1, float x2, float y2)
{
    if (x1 == render_x1 && y1 == render_y1 && x2 == render_x2 && y2 == render_y2 && tx_end != 0)
        return;
    render_x1 = x1, render_y1 = y1, render_x2 = x2, render_y2 = y2;
    objectChanged = 1;
    setTextureCoordinates(x1, y1, x2, y2);
    setQuad(squareVertices, -0.5f, 0.5f, 0.5f, -0.5f, tx_start, ty_start, tx_end, ty_end);
    chooseFilter(x1, y1, x2, y2);
}

// Shows the source rectangle (x1, y1, x2, y2) at a target rectangle in view pixels counted from
// the top left. In a view of 800 x 600, dx = 200 gives 200 / 800 - 0.5 = -0.25, and dy = 0 gives
// 0.5, the top. The viewport size is part of the comparison because the same target has other
// coordinates in a view of another size.
void ES2Renderer::setViewRect2(float x1, float y1, float x2, float y2, float dx, float dy, float dx2, float dy2)
{
    if (x1 == render_x1 && y1 == render_y1 && x2 == render_x2 && y2 == render_y2 && dx == view_x1 &&
        dy == view_y1 && dx2 == view_x2 && dy2 == view_y2 && viewPortWidth == lastViewPortWidth &&
        viewPortHeight == lastViewPortHeight && tx_end != 0)
        return;
    render_x1 = x1, render_y1 = y1, render_x2 = x2, render_y2 = y2;
    view_x1 = dx, view_y1 = dy, view_x2 = dx2, view_y2 = dy2;
    lastViewPortWidth = viewPortWidth, lastViewPortHeight = viewPortHeight;
    objectChanged = 1;
    setTextureCoordinates(x1, y1, x2, y2);
    float w = viewPortWidth > 0 ? viewPortWidth : 1, h = viewPortHeight > 0 ? viewPortHeight : 1;
    setQuad(squareVertices, dx / w - 0.5f, 0.5f - dy / h, dx2 / w - 0.5f, 0.5f - dy2 / h, tx_start, ty_start,
            tx_end, ty_end);
    chooseFilter(x1, y1, x2, y2);
}

void ES2Renderer::setRenderSmooth(int smooth)
{
    if (smooth == filterMode)
        return;
    filterMode = smooth;
    objectChanged = 1;
}

void ES2Renderer::uploadPlane(GLuint texture, const uint8_t* plane, int width, int height, int rowLength)
{
    if (!plane || width <= 0 || height <= 0)
        return;
    glBindTexture(GL_TEXTURE_2D, texture);
    // Rows are read at the frame's own length, also when the texture holds
    // only their left part.
    bool longRows = rowLength > width && hasRowLength();
    if (longRows)
        glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_LUMINANCE, GL_UNSIGNED_BYTE, plane);
    // The row length is state of the whole context and would distort later uploads.
    if (longRows)
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void ES2Renderer::updateYUV12(const uint8_t* y, const uint8_t* u, const uint8_t* v)
{
    if (!valid())
        return;
    // A frame larger than the textures is cut at the right and the bottom; chroma takes half of
    // the cut size.
    int w = std::min(decode_pitch, kTextureWidth), h = std::min(decode_height, kTextureHeight);
    glActiveTexture(GL_TEXTURE0);
    uploadPlane(textureId[0], y, w, h, decode_pitch);
    glActiveTexture(GL_TEXTURE1);
    uploadPlane(textureId[1], u, w / 2, h / 2, decode_pitch / 2);
    glActiveTexture(GL_TEXTURE2);
    uploadPlane(textureId[2], v, w / 2, h / 2, decode_pitch / 2);
}

// The planes must follow each other without gaps in the order Y, U, V. With a pitch of 640 and a
// height of 480, U starts at 307200 and V at 384000, and the frame must hold 460800 bytes.
void ES2Renderer::updateTexture(const uint8_t* frame)
{
    if (!frame)
        return;
    size_t luma = size_t(std::max(decode_pitch, 0)) * size_t(std::max(decode_height, 0));
    size_t chroma = size_t(std::max(decode_pitch, 0) / 2) * size_t(std::max(decode_height, 0) / 2);
    updateYUV12(frame, frame + luma, frame + luma + chroma);
}

// Uploads a black frame, luma 0 and chroma 128, by the same path as a decoded one; without a frame
// size nothing is done.
void ES2Renderer::clearTexture()
{
    if (decode_pitch <= 0 || decode_height <= 0)
        return;
    size_t luma = size_t(decode_pitch) * size_t(decode_height);
    std::vector<uint8_t> black(luma + 2 * size_t(decode_pitch / 2) * size_t(decode_height / 2), 128);
    std::fill(black.begin(), black.begin() + long(luma), uint8_t(0));
    updateTexture(black.data());
}

void ES2Renderer::prepareRender()
{
    // objectChanged stays up when the renderer is not valid, so the change is not lost.
    if (!objectChanged || !valid())
        return;
    glViewport(0, 0, GLsizei(viewPortWidth), GLsizei(viewPortHeight));
    GLint filter = filterMode ? GL_LINEAR : GL_NEAREST;
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
    objectChanged = 0;
}

void ES2Renderer::render()
{
    // Cleared before the check, so the view is blank rather than stale when there is nothing to
    // draw with.
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (!valid())
        return;
    prepareRender();
    // The program, samplers and vertex arrays are bound for every draw: the
    // toolkit may use the context between draws.
    glUseProgram(GLuint(program[0]));
    glUniform1i(Y_texture[0], 0);
    glUniform1i(U_texture[0], 1);
    glUniform1i(V_texture[0], 2);
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textureId[i]);
    }
    // With a buffer bound, the pointers below would be taken as offsets into it and not as
    // addresses in squareVertices.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glVertexAttribPointer(GLuint(positionLoc[0]), 3, GL_FLOAT, GL_FALSE, 20, squareVertices);
    glVertexAttribPointer(GLuint(texcoordLoc[0]), 2, GL_FLOAT, GL_FALSE, 20, squareVertices + 3);
    glEnableVertexAttribArray(GLuint(positionLoc[0]));
    glEnableVertexAttribArray(GLuint(texcoordLoc[0]));
    // Two triangles over the corners of setQuad, sharing the diagonal from top left to bottom
    // right.
    static const GLubyte indices[6] = {0, 1, 2, 0, 2, 3};
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, indices);
    glFlush();
}

void* ES2Renderer::getBackBuffer()
{
    return g_backBuffer;
}
