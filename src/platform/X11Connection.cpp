// Process-wide Xlib set-up and error trapping for the X11 backends.
#include "X11Connection.h"

#include <atomic>
#include <mutex>

#include "PoDebugLog.h"

namespace {

// Per thread, so that a trap does not collect errors handled on another thread. Nested traps on
// one thread share the error slot.
thread_local int t_trapDepth = 0;
thread_local int t_trapError = 0;

// Keeps the first error only, since later ones often follow from it. Returning replaces Xlib's
// default handler, which would end the process.
int onXError(::Display*, XErrorEvent* event)
{
    if (t_trapDepth > 0) {
        if (t_trapError == 0)
            t_trapError = event->error_code;
    } else {
        DEBUGLOG_OSX("X error %d (request %d.%d) outside a display call", event->error_code,
                     event->request_code, event->minor_code);
    }
    return 0;
}

int onXIOError(::Display*)
{
    // The connection's exit handler marks it dead; returning keeps the process.
    return 0;
}

// XInitThreads has to come before other Xlib calls, and the handlers are process-wide, so this
// runs once, ahead of the first open.
void initXlib()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(onXError);
        XSetIOErrorHandler(onXIOError);
    });
}

std::recursive_mutex& setupMutex()
{
    static std::recursive_mutex m;
    return m;
}

std::mutex g_nameMutex;
std::string g_serverName;      // empty: $DISPLAY
std::atomic<unsigned> g_nameGeneration{0};

} // namespace

X11SetupLock::X11SetupLock()
{
    setupMutex().lock();
}

X11SetupLock::~X11SetupLock()
{
    setupMutex().unlock();
}

X11ErrorTrap::X11ErrorTrap(::Display* dpy) : m_dpy(dpy)
{
    // Only the outermost trap clears the slot, so an error caught by an inner trap still shows in
    // the outer one.
    if (t_trapDepth++ == 0)
        t_trapError = 0;
}

X11ErrorTrap::~X11ErrorTrap()
{
    --t_trapDepth;
}

// Xlib queues requests and errors come back later; without the round trip a failure could still be
// on its way. Error() makes no round trip and reports what has arrived.
bool X11ErrorTrap::Failed()
{
    XSync(m_dpy, False);
    return t_trapError != 0;
}

int X11ErrorTrap::Error() const
{
    return t_trapError;
}

::Display* X11_OpenServer(const char* name)
{
    initXlib();
    std::string chosen = name && *name ? std::string(name) : X11_ServerName();
    X11SetupLock lock;
    return XOpenDisplay(chosen.empty() ? nullptr : chosen.c_str());
}

void X11_CloseServer(::Display* dpy)
{
    if (!dpy)
        return;
    X11SetupLock lock;
    XCloseDisplay(dpy);
}

void X11_WatchConnection(::Display* dpy, void (*dead)(::Display*, void*), void* user)
{
    XSetIOErrorExitHandler(dpy, dead, user);
}

void X11_SetServerName(const char* name)
{
    std::lock_guard<std::mutex> lock(g_nameMutex);
    g_serverName = name ? name : "";
    // Raised while the name is locked, so a thread that sees the new count then reads the new
    // name.
    g_nameGeneration++;
}

std::string X11_ServerName()
{
    std::lock_guard<std::mutex> lock(g_nameMutex);
    return g_serverName;
}

unsigned X11_ServerGeneration()
{
    return g_nameGeneration.load();
}
