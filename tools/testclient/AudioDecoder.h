#pragma once
// The client's decoder of AUDIO_FRAME packets: an Opus custom (CELT)
// decoder for the rate and frame size of AUDIO_CONFIG_REPLY.
#include <cstdint>
#include <vector>

struct OpusCustomMode;
struct OpusCustomDecoder;

class CAudioDecoder {
public:
    CAudioDecoder(int rate, int frameSize, int channels);
    ~CAudioDecoder();
    CAudioDecoder(const CAudioDecoder&) = delete;
    CAudioDecoder& operator=(const CAudioDecoder&) = delete;

    bool Ok() const { return m_decoder != nullptr; }
    // Appends the decoded interleaved samples to out: the frames decoded,
    // or -1 for a packet the decoder refuses.
    int Decode(const uint8_t* packet, int length, std::vector<int16_t>* out);

private:
    OpusCustomMode* m_mode = nullptr;
    OpusCustomDecoder* m_decoder = nullptr;
    int m_frameSize = 0;
    int m_channels = 0;
};
