/*
 * Starts and ends PortAudio for its owner, silencing the ALSA and JACK layers before their first
 * device scan can print anything.
 */
#include "PortAudioHost.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>
#include <cstdlib>
#include <dlfcn.h>
#include <initializer_list>

namespace {

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

void prepareHost()
{
    // The final 0 keeps a value the user has already set in the environment.
    setenv("JACK_NO_START_SERVER", "1", 0);
    snd_lib_error_set_handler(quietAlsa);
    using SetFunction = void (*)(void (*)(const char*));
    // Looking the setters up at run time avoids linking against JACK; a name that is not loaded
    // gives null and is skipped.
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<SetFunction>(dlsym(RTLD_DEFAULT, name)))
            set(quietJack);
}

} // namespace

PortAudioLibrary::~PortAudioLibrary()
{
    if (m_started)
        Pa_Terminate();
}

bool PortAudioLibrary::Start()
{
    if (!m_started) {
        prepareHost();
        m_started = Pa_Initialize() == paNoError;
    }
    return m_started;
}
