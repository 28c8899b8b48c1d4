/*
 * Reports whether the X server's display is on, dimmed or off, over a connection cached for each
 * thread. Both public functions fetch the connection from that cache, which replaces a stale or
 * broken one, and check for the extension before trusting any power level. A failure along the way
 * reads as awake.
 */
#include "DisplaySleep.h"

#include "X11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace {

// One connection per thread, reopened when the served server changes or
// the connection broke.
struct DpmsConnection {
    ::Display* dpy = nullptr;
    unsigned generation = 0;
    bool dead = false;

    ~DpmsConnection() { drop(); }

    void drop()
    {
        X11_CloseServer(dpy);
        dpy = nullptr;
    }

    ::Display* get()
    {
        if (dpy != nullptr && (dead || generation != X11_ServerGeneration()))
            drop();
        if (dpy == nullptr) {
            dead = false;
            // Read before opening: if the server changes in between, the stored number is already
            // old and the next call reopens.
            generation = X11_ServerGeneration();
            // The extension's first query belongs to the opening.
            X11SetupLock lock;
            dpy = X11_OpenServer();
            if (dpy != nullptr) {
                int event = 0, error = 0;
                DPMSQueryExtension(dpy, &event, &error);
                // The callback holds this object's address, so the object must stay in place while
                // the connection is open.
                X11_WatchConnection(dpy, [](::Display*, void* self) { static_cast<DpmsConnection*>(self)->dead = true; },
                                    this);
            }
        }
        // The connection can break during the opening itself; the next call then closes it and
        // tries again.
        return dead ? nullptr : dpy;
    }
};

thread_local DpmsConnection t_connection;

bool hasDpms(::Display* dpy)
{
    int event = 0, error = 0;
    return dpy != nullptr && DPMSQueryExtension(dpy, &event, &error) && DPMSCapable(dpy);
}

} // namespace

int PoDisplaySleep_HasDpms()
{
    return hasDpms(t_connection.get()) ? 1 : 0;
}

PoDisplayPower PoDisplaySleep_Read()
{
    ::Display* dpy = t_connection.get();
    if (!hasDpms(dpy))
        return PO_DISPLAY_POWER_ON;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(dpy, &level, &enabled) || !enabled)
        return PO_DISPLAY_POWER_ON;
    switch (level) {
    case DPMSModeStandby:
    case DPMSModeSuspend:
        return PO_DISPLAY_POWER_DIMMED;
    case DPMSModeOff:
        return PO_DISPLAY_POWER_OFF;
    default:
        return PO_DISPLAY_POWER_ON;
    }
}
