#pragma once
// Fatal signals in Framesmith: the stream is marked failed and quitting for
// the engine, the segment is removed once the engine has detached (at most
// about 10 seconds), and the process exits with the signal's number.
// Everything the handler does is async-signal-safe.

struct SharedStreamHandle;

// Installs the handler, by name, for SIGQUIT, SIGILL, SIGTRAP, SIGABRT,
// SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ and
// SIGTERM.
void Framesmith_InstallSignalHandler();
// The segment the handler closes; NULL once it has been closed otherwise.
void Framesmith_SetSegment(SharedStreamHandle* segment);
// The thread that writes the segment (the processing thread) names itself,
// so that a handler on another thread waits until it has stopped writing.
void Framesmith_SetSegmentWriter();
// True once a handler runs: the writer then parks itself for good
// (Framesmith_ParkForSignal) and the handler ends the process.
bool Framesmith_SignalPending();
[[noreturn]] void Framesmith_ParkForSignal();
