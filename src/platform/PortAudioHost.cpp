#include "PortAudioHost.h"

#include <alsa/asoundlib.h>
#include <cstdlib>
#include <dlfcn.h>
#include <initializer_list>

namespace {

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

} // namespace

void PortAudio_PrepareHost()
{
    setenv("JACK_NO_START_SERVER", "1", 0);
    snd_lib_error_set_handler(quietAlsa);
    using SetFunction = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<SetFunction>(dlsym(RTLD_DEFAULT, name)))
            set(quietJack);
}
