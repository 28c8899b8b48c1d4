#pragma once
#include <csignal>

// Signals by name ("SIGSEGV" or "SEGV"): numbers differ between systems, so
// the program names the signals it handles, and one that does not exist here
// (SIGEMT, SIGINFO on Linux) is skipped.

// The signal's number, or -1 when this system has no signal of that name.
int PoSignal_Number(const char* name);

// The lower-case short name ("segv", "term"), or "unknown". Safe to call in
// a signal handler.
const char* PoSignal_ShortName(int signal);

typedef void (*PO_SIGNAL_HANDLER)(int signal, siginfo_t* info, void* context);

// Installs handler with SA_SIGINFO and an empty mask: 0, or -1 when the
// signal does not exist here or cannot be caught.
int PoSignal_Install(const char* name, PO_SIGNAL_HANDLER handler);

// Ignores the named signal: 0, or -1.
int PoSignal_Ignore(const char* name);
