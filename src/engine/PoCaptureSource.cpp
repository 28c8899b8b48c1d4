#include "PoCaptureSource.h"

CPoCaptureSource::CPoCaptureSource()
    : m_captureMode(PO_SCREENMODE_SCALE),
      m_captureRect{},
      m_screenRect{},
      m_capturedRect{},
      m_clientWidth(0),
      m_clientHeight(0),
      m_sourceValue(0),
      m_pixelFormat(PO_FOURCC_RGBA),
      m_mutex(nullptr),
      m_frameBuffer(nullptr),
      m_frameConsumed(nullptr)
{
}

CPoCaptureSource::~CPoCaptureSource() = default;

void CPoCaptureSource::RequestFrame()
{
}

void CPoCaptureSource::RequestFrameIn(int)
{
    RequestFrame();
}

void CPoCaptureSource::GetTimeInfo(float* time, float* position)
{
    if (time)
        *time = 0;
    if (position)
        *position = 0;
}

void CPoCaptureSource::GetResolution(int* width, int* height)
{
    if (width)
        *width = static_cast<int>(m_screenRect.width);
    if (height)
        *height = static_cast<int>(m_screenRect.height);
}
