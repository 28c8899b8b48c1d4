#pragma once
// A synthetic desktop picture in 32-bit pixels (bytes blue, green, red,
// unused): a gradient background, windows with title bars, lines of
// text-like glyphs and a soft photo area. Deterministic for a given frame
// number; the frame number moves a "cursor" block.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

inline void desktopImage(std::vector<uint8_t>& px, int w, int h, int frame = 0)
{
    px.assign(size_t(w) * h * 4, 0);
    auto put = [&](int x, int y, int b, int g, int r) {
        if (x < 0 || y < 0 || x >= w || y >= h)
            return;
        uint8_t* p = &px[(size_t(y) * w + x) * 4];
        p[0] = uint8_t(b);
        p[1] = uint8_t(g);
        p[2] = uint8_t(r);
        p[3] = 0xFF;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            put(x, y, 120 + 100 * y / h, 60 + 40 * x / w, 30);
    struct Win {
        int x, y, w, h, b, g, r;
    } wins[] = {
        {w / 16, h / 12, w / 2, h / 2, 245, 245, 245},
        {w / 3, h / 3, w / 2, h / 2, 235, 240, 250},
        {w / 10, 2 * h / 3, w / 4, h / 4, 40, 40, 48},
    };
    uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (const Win& win : wins) {
        for (int y = win.y; y < win.y + win.h; ++y)
            for (int x = win.x; x < win.x + win.w; ++x)
                put(x, y, win.b, win.g, win.r);
        for (int y = win.y; y < win.y + 22 && y < win.y + win.h; ++y)
            for (int x = win.x; x < win.x + win.w; ++x)
                put(x, y, 200, 120, 60);
        int ink = win.b > 128 ? 20 : 220;
        for (int line = win.y + 30; line + 10 < win.y + win.h; line += 16)
            for (int gx = win.x + 8; gx + 7 < win.x + win.w - 8; gx += 8) {
                if (rnd() % 7 == 0)
                    continue; // a space
                int glyph = int(rnd());
                for (int dy = 0; dy < 10; ++dy)
                    for (int dx = 0; dx < 6; ++dx)
                        if ((glyph >> ((dy * 6 + dx) % 15)) & 1 && (dx == 0 || dy % 3 == 0 || dx == 5))
                            put(gx + dx, line + dy, ink, ink, ink);
            }
    }
    // Photo-like area: smooth colour waves.
    for (int y = h / 2; y < h / 2 + h / 5 && y < h; ++y)
        for (int x = 3 * w / 5; x < 3 * w / 5 + w / 4 && x < w; ++x)
            put(x, y, (x * 3 + y) & 255, (x + y * 2) & 255, (x * y / 64) & 255);
    // Cursor.
    int cx = (frame * 7) % w, cy = (frame * 5) % h;
    for (int dy = 0; dy < 16; ++dy)
        for (int dx = 0; dx <= dy / 2; ++dx)
            put(cx + dx, cy + dy, 255, 255, 255);
}

} // namespace testsupport
