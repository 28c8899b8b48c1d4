#pragma once
#include <atomic>
#include <string>

#include "PoThread.h"

// The relaunch service: every check_interval ms, first at once, it looks for
// a running process named RavlonMac (of any user, started from any folder)
// and, when there is none and neither the quit marker nor the no-auto-start
// marker exists, starts the program directly and reaps it when it ends.

struct PoServiceOptions {
    std::string program;          // the executable to start
    std::string name = "RavlonMac";   // find_process_name: the process looked for
    int checkIntervalMs = 3000;
    int childDeathSignal = 0;     // tests: the signal children get when the service thread ends
};

extern std::atomic<int> g_nServiceThreadRunning;
extern _PO_THREAD* g_pServiceThread;

// The program next to this executable: "<folder of /proc/self/exe>/RavlonMac",
// or empty when the own path cannot be read.
std::string PoService_InstalledProgram();

// Starts the joinable thread "RavlonMacService": 0, or -1 (also while one runs).
int PoService_Start(const PoServiceOptions& options);
// Clears the run flag and waits for the thread (PoThread_Wait).
void PoService_Stop();

// 1 when a process of that command name runs, of whichever user (the first
// one's id and effective user in *pid and *uid, either may be null); else 0.
int findProcess(const char* name, pid_t* pid, uid_t* uid);

// Counters of the current run, for tests: checks done, programs started.
int PoService_Checks();
int PoService_Launches();

// One line of the service's log: the system log and standard error
// (SystemLog_Write). Safe in a signal handler.
void PoService_Log(const char* text);
