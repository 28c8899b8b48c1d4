// Connections of the X11 backends opened and closed on many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Display.h"
#include "Input.h"
#include "X11Connection.h"
#include "support/Xvfb.h"

namespace {

// Short-lived threads, each opening its display and input connections (with
// their RandR, MIT-SHM, XTEST and DPMS queries) and closing them as it ends,
// while others do the same and whole display connections come and go: the
// display list libXext shares between connections stays intact. Without the
// set-up lock this corrupts the heap within a few hundred cycles.
TEST(X11Connection, OpenAndCloseOnManyThreadsAtOnce)
{
    XvfbServer x;
    ASSERT_TRUE(x.Start(320, 240));
    Display_SetServerName(x.Name().c_str());
    const int kThreads = 6, kCycles = 150;
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCycles; i++) {
                if ((i + t) % 3 == 0) {
                    std::unique_ptr<DisplayService> own = Display_OpenX11(x.Name().c_str(), true);
                    DisplayInfo info[4];
                    if (own && own->ListDisplays(info, 4) > 0)
                        served++;
                    continue;
                }
                std::thread([&] {
                    DisplayService* d = Display_Get();
                    InputService* in = Input_Get();
                    DisplayInfo info[4];
                    if (d && in && d->ListDisplays(info, 4) > 0)
                        served++;
                }).join();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(served.load(), kThreads * kCycles);
    // A connection that already has its extensions still works afterwards.
    ::Display* dpy = X11_OpenServer();
    ASSERT_NE(dpy, nullptr);
    XSync(dpy, False);
    X11_CloseServer(dpy);
    Display_SetServerName(nullptr);
}

} // namespace
