#pragma once
// PortAudio for as long as its owner lives. Its host layers are readied
// before Pa_Initialize: no sound server is started for us, and ALSA and JACK
// keep quiet about every device and server that is not there (a missing
// device shows in the caller's result instead).
class PortAudioLibrary {
public:
    PortAudioLibrary() = default;
    PortAudioLibrary(const PortAudioLibrary&) = delete;
    PortAudioLibrary& operator=(const PortAudioLibrary&) = delete;
    // Terminates PortAudio when Start succeeded; streams must be closed first.
    ~PortAudioLibrary();
    // Initializes PortAudio once; false when it cannot.
    bool Start();

private:
    bool m_started = false;
};
