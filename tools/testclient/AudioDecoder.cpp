/*
 * Decodes Opus Custom packets into 16-bit samples appended to the caller's vector. The decoder
 * uses the mode, so it is created after it and destroyed before it; if either is missing, decoding
 * returns -1.
 */
#include "AudioDecoder.h"

#include <opus/opus_custom.h>

#include <cstddef>

CAudioDecoder::CAudioDecoder(int rate, int frameSize, int channels) : m_frameSize(frameSize), m_channels(channels)
{
    int err = 0;
    m_mode = opus_custom_mode_create(rate, frameSize, &err);
    if (m_mode)
        m_decoder = opus_custom_decoder_create(m_mode, channels, &err);
}

CAudioDecoder::~CAudioDecoder()
{
    if (m_decoder)
        opus_custom_decoder_destroy(m_decoder);
    if (m_mode)
        opus_custom_mode_destroy(m_mode);
}

int CAudioDecoder::Decode(const uint8_t* packet, int length, std::vector<int16_t>* out)
{
    if (!m_decoder || !packet || length <= 0 || !out)
        return -1;
    std::size_t at = out->size();
    // Makes room for a full frame, then cuts back to what was decoded, so a failed packet leaves
    // the earlier samples as they were.
    out->resize(at + std::size_t(m_frameSize) * std::size_t(m_channels));
    int frames = opus_custom_decode(m_decoder, packet, length, out->data() + at, m_frameSize);
    out->resize(at + std::size_t(frames > 0 ? frames : 0) * std::size_t(m_channels));
    return frames < 0 ? -1 : frames;
}
