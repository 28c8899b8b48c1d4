#include "PoCaptureFit.h"

#include <algorithm>
#include <cstdint>

#include "PoScale.h"

bool PoCaptureFit_Compute(const __PORECT_TAG& screen, const __PORECT_TAG& capture, int clientW, int clientH,
                          PO_CAPTURE_FIT* fit)
{
    *fit = PO_CAPTURE_FIT{};
    const int sW = static_cast<int>(screen.width), sH = static_cast<int>(screen.height);
    const int gW = std::min(static_cast<int>(capture.width), sW);
    const int gH = std::min(static_cast<int>(capture.height), sH);
    const int cW = clientW, cH = clientH;
    if (cW <= 0 || cH <= 0 || gW <= 0 || gH <= 0)
        return false;

    // The picture keeps its shape: fitted by height when the client frame is
    // relatively wider, else by width, and centred across the other side.
    int dstW, dstH, offX = 0, offY = 0;
    bool direct;
    float clientAspect = static_cast<float>(cW) / static_cast<float>(cH);
    float grabAspect = static_cast<float>(gW) / static_cast<float>(gH);
    if (clientAspect >= grabAspect) {
        dstH = cH;
        dstW = static_cast<int>(static_cast<float>(gW) * (static_cast<float>(cH) / static_cast<float>(gH)));
        offX = cW > dstW ? (cW - dstW) / 2 : 0;
        direct = static_cast<float>(cH) == capture.height;
    } else {
        dstW = cW;
        dstH = static_cast<int>(static_cast<float>(gH) * (static_cast<float>(cW) / static_cast<float>(gW)));
        offY = cH > dstH ? (cH - dstH) / 2 : 0;
        direct = static_cast<float>(cW) == capture.width;
    }
    dstW = std::min(dstW, cW - offX);
    dstH = std::min(dstH, cH - offY);

    fit->grabX = static_cast<int>(capture.x) + static_cast<int>(screen.x);
    fit->grabY = static_cast<int>(capture.y) + static_cast<int>(screen.y);
    fit->direct = direct;
    if (direct) {
        // 1:1, centred against the display's size when the frame is larger.
        fit->dstX = cW > sW ? (cW - sW) / 2 : 0;
        fit->dstY = cH > sH ? (cH - sH) / 2 : 0;
        fit->grabW = fit->dstW = std::min(cW > sW ? sW : gW, cW - fit->dstX);
        fit->grabH = fit->dstH = std::min(cH > sH ? sH : gH, cH - fit->dstY);
    } else {
        fit->grabW = gW;
        fit->grabH = gH;
        fit->dstX = offX;
        fit->dstY = offY;
        fit->dstW = dstW;
        fit->dstH = dstH;
    }
    return fit->grabW > 0 && fit->grabH > 0 && fit->dstW > 0 && fit->dstH > 0;
}

namespace {

// One axis: destination pixel c of dst pixels to the source pixel at the
// centre of its footprint in the area-averaging scaler (16.16 steps).
int toSource(int c, int src, int dst)
{
    c = std::clamp(c, 0, dst - 1);
    if (src == dst)
        return c;
    int64_t step = po_scale::step(src, dst);
    int64_t centre = static_cast<int64_t>(c) * step + step / 2;
    return std::clamp(static_cast<int>(centre >> 16), 0, src - 1);
}

} // namespace

void PoCaptureFit_ClientToDesktop(const PO_CAPTURE_FIT& fit, int x, int y, int* desktopX, int* desktopY)
{
    if (fit.dstW <= 0 || fit.dstH <= 0 || fit.grabW <= 0 || fit.grabH <= 0) {
        *desktopX = fit.grabX;
        *desktopY = fit.grabY;
        return;
    }
    *desktopX = fit.grabX + toSource(x - fit.dstX, fit.grabW, fit.dstW);
    *desktopY = fit.grabY + toSource(y - fit.dstY, fit.grabH, fit.dstH);
}
