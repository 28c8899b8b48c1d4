#pragma once

// System sleep and wake as the login manager announces them on the system
// bus, with a delay inhibitor so that the work before sleep can finish
// before the computer sleeps. The handler's functions run on the thread
// that called PoPower_Init (the main thread), from its event loop.

struct PO_POWER_HANDLER {
    // The system is about to sleep. The sleep may go ahead once
    // PoPower_SleepWorkDone has been called (from any thread).
    void (*willSleep)(void* context);
    // The system has woken up; a new delay inhibitor is already held.
    void (*hasPoweredOn)(void* context);
    void* context;
};

// Subscribes to the login manager's sleep notices and takes a delay
// inhibitor: 0, or -1 when there is no system bus (the program then runs
// without the notices). A login manager that refuses the inhibitor still
// delivers its notices; the sleep is then not delayed.
int PoPower_Init(const PO_POWER_HANDLER& handler);
// Releases the inhibitor taken for the sleep that began last (none: no-op).
void PoPower_SleepWorkDone();
// 1 while an inhibitor is held for the next sleep.
int PoPower_HoldsInhibitor();
// Ends the subscription and releases every inhibitor.
void PoPower_Uninit();
