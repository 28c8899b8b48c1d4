#pragma once
// What the X11 backends (display, input) share: the process-wide Xlib set-up
// with its error handlers, per-call error trapping, and the name of the
// server being served. Each backend keeps one connection per thread.
#include <X11/Xlib.h>

#include <string>

// libXext keeps one process-wide list of displays for the Generic Event
// extension without a lock, even after XInitThreads: a connection's first
// query of any libXext-based extension (RandR, MIT-SHM, XTEST, DPMS, ...)
// creates it when missing, and closing the last connection that uses it
// frees it. Opening a connection together with its first extension queries,
// and every close, therefore hold this process-wide lock:
//
//     X11SetupLock lock;
//     ::Display* dpy = X11_OpenServer();
//     ... the extension queries the connection will ever need ...
//
// and connections end with X11_CloseServer. The lock may be taken again by
// the thread holding it.
class X11SetupLock {
public:
    X11SetupLock();
    ~X11SetupLock();
    X11SetupLock(const X11SetupLock&) = delete;
    X11SetupLock& operator=(const X11SetupLock&) = delete;
};

// Opens a connection to the server being served, after the process-wide
// set-up (thread support; X errors trapped per call; an I/O error leaves the
// process running and only marks that connection dead, see
// X11_WatchConnection). NULL when the server cannot be reached. A name of
// NULL or "" means the current server (X11_ServerName, else $DISPLAY).
// Holds X11SetupLock while it opens.
::Display* X11_OpenServer(const char* name = nullptr);

// XCloseDisplay under X11SetupLock. NULL is ignored.
void X11_CloseServer(::Display* dpy);

// Calls dead(user) once the connection has broken (server gone). The
// connection must then only be closed.
void X11_WatchConnection(::Display* dpy, void (*dead)(::Display*, void*), void* user);

// Name of the server that new connections open (empty: $DISPLAY), and a
// counter that grows at every change, so that a per-thread connection knows
// when to reopen.
void X11_SetServerName(const char* name);
std::string X11_ServerName();
unsigned X11_ServerGeneration();

// Collects the X errors of the requests made on this thread while it lives.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(::Display* dpy);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits for the server's answers and reports whether any request failed.
    bool Failed();
    int Error() const;

private:
    ::Display* m_dpy;
};
