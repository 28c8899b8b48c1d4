// Framesmith whose movie player sleeps where its threads race: after a
// picture is rendered and before it is offered (RENDER_DELAY_MS), and after a
// new play position is set (SEEK_DELAY_MS), in milliseconds from the
// environment.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "FramesmithMain.h"
#include "MoviePlayer.h"

namespace {

int renderDelayMs = 0;
int seekDelayMs = 0;

int fromEnvironment(const char* name)
{
    const char* value = getenv(name);
    return value ? atoi(value) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    renderDelayMs = fromEnvironment("RENDER_DELAY_MS");
    seekDelayMs = fromEnvironment("SEEK_DELAY_MS");
    if (renderDelayMs > 0)
        gMoviePlayerTestHooks.rendered = [] { std::this_thread::sleep_for(std::chrono::milliseconds(renderDelayMs)); };
    if (seekDelayMs > 0)
        gMoviePlayerTestHooks.positionSet = [] { std::this_thread::sleep_for(std::chrono::milliseconds(seekDelayMs)); };
    return FramesmithMain(argc, argv);
}
