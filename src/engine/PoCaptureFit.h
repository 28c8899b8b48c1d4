#pragma once
#include "PoCaptureSource.h"

// How the screen source places the grabbed desktop area in the client's
// frame, and the way back: the pointer input maps a point of the client's
// frame through the same fit, so a click lands on the pixel shown there.
struct PO_CAPTURE_FIT {
    int grabX, grabY;   // desktop area grabbed, global display coordinates
    int grabW, grabH;
    int dstX, dstY;     // where that area lands in the client's frame
    int dstW, dstH;
    bool direct;        // copied 1:1 (grab and destination sizes are equal)
};

// The fit for a display (screen, global coordinates), a capture rectangle
// relative to its origin and a client frame of clientW x clientH. False when
// there is nothing to grab or no frame (a size of 0); *fit is then zeroed.
bool PoCaptureFit_Compute(const __PORECT_TAG& screen, const __PORECT_TAG& capture, int clientW, int clientH,
                          PO_CAPTURE_FIT* fit);

// The desktop pixel shown at pixel (x, y) of the client's frame: the centre
// of the area the scaler averaged into that pixel. Points on the black
// borders or outside the frame go to the nearest edge of the picture.
void PoCaptureFit_ClientToDesktop(const PO_CAPTURE_FIT& fit, int x, int y, int* desktopX, int* desktopY);
