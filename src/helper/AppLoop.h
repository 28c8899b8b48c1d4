#pragma once
// The helper's application loop on its main thread: repeating timers (the
// movie source's picture timer runs here) and the launch call that starts the
// processing thread.

typedef void (*AppLoopTimerProc)(void* target);
struct AppLoopTimer;

// Schedules proc(target) every intervalMs on the loop's thread; NULL on bad
// arguments.
AppLoopTimer* AppLoop_ScheduleTimer(int intervalMs, AppLoopTimerProc proc, void* target);
// Cancels and frees the timer; once it returns the timer's proc is not
// running and never runs again (also when called from another thread).
void AppLoop_InvalidateTimer(AppLoopTimer* timer);
// Calls didFinishLaunching(arg) once, then runs the timers until
// AppLoop_Stop. Returns 0 after a stop.
int AppLoop_Run(void (*didFinishLaunching)(void*), void* arg);
void AppLoop_Stop();
