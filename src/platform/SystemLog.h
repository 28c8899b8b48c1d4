#pragma once
#include <cstddef>

// The system log of the programs: every entry goes to the standard error stream
// (which a service manager records) and, where the machine has one, to the
// syslog socket /dev/log. Entries are passed as text, never as a format.

// Connects the syslog socket (once; call early, outside any signal handler);
// entries are tagged with the program's name.
void SystemLog_Open(const char* program = "RavlonMac");
// One entry. Safe in a signal handler: only write and send on descriptors
// opened before.
void SystemLog_Write(const char* text, size_t length);
void SystemLog_Write(const char* text);
