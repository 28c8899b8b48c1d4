#pragma once
// RavlonMacService: keeps this user's RavlonMac running (see PoService.h).
// The program it starts is "RavlonMac" in its own folder. One service runs per
// user: a second one finds the lock taken and ends at once with status 0.
// SIGTERM and the fatal signals write "RavlonMacService terminated due to a
// <name> signal.", stop the service thread and end the process with the
// signal's number.
#include <string>

int RavlonMacService_Main(int argc, char** argv);

// The lock file that keeps the service single:
// "<runtime folder>/.RavlonMacService.lock", or empty when no folder is known.
std::string RavlonMacService_LockPath();
