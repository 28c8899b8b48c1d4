#pragma once
// VP8 decoding of the frames a client receives (libvpx), to I420 planes.
#include <cstdint>
#include <memory>
#include <vector>

struct TestClientPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;  // tightly packed planes
};

class CVp8Decoder {
public:
    CVp8Decoder();
    ~CVp8Decoder();
    bool Ok() const;
    // Decodes one frame: true with the picture it gives.
    bool Decode(const uint8_t* frame, size_t length, TestClientPicture* out);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Whether a VP8 frame is a key frame (bit 0 of its first byte clear).
inline bool Vp8_IsKeyFrame(const uint8_t* frame, size_t length)
{
    return length >= 3 && (frame[0] & 1) == 0;
}
