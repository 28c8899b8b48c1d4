#pragma once
#include <csignal>
#include <exception>

// Entry of RavlonMac: the version text and the crash path. A fatal signal or
// an uncaught exception writes a crash report to the system log and ends the
// process with status 255 (-1), without the quit marker, so the relaunch
// service starts the program again.

// The fixed build number of the program.
constexpr int PO_BUILD_NUMBER = 5024;

// "<short version> (5024)", valid for the life of the process.
extern const char* g_versionStr;
// Builds g_versionStr from the short version ("1.0" gives "1.0 (5024)").
void PoShell_SetVersion(const char* shortVersion);

// The crash handlers: SignalHandler for SIGQUIT, SIGILL, SIGTRAP, SIGABRT,
// SIGEMT (where it exists), SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGALRM, SIGTERM,
// SIGXCPU, SIGXFSZ, SIGVTALRM and SIGPROF, UncaughtExceptionHandler for
// exceptions nobody catches; SIGPIPE is ignored.
void InstallSignalHandler();

// Neither returns. Both build the report in a static buffer and write it with
// plain write calls, so they take no lock the crashed thread may hold.
void SignalHandler(int signal, siginfo_t* info, void* context);
[[noreturn]] void UncaughtExceptionHandler(std::exception_ptr exception);
[[noreturn]] void common_handler();
