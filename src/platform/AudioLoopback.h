#pragma once
#include <string>

// The audio loopback: on Linux the monitor source of the output sink gives
// back what is played, so the system sound can be captured without a driver
// of our own. It exists where a PulseAudio (or PipeWire-Pulse) server answers
// and its default sink has a monitor.

// Asks the user's sound server, waiting at most timeoutMs. 1 and *monitor
// set (the monitor source's name) when the default sink has a monitor; 0
// when no server answers, it has no default sink, or that sink no monitor.
// Starts no server. Safe on any thread.
int AudioLoopback_Probe(int timeoutMs, std::string* monitor);
