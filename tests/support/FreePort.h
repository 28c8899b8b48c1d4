#pragma once
#include <sys/types.h>
// A loopback port that was free for both TCP and UDP a moment ago, for a
// server the test starts or for "nothing listens here". It is drawn from below
// the kernel's ephemeral range, so no socket bound to port 0 and no outgoing
// connection can take it before the server binds it; only another test's pick
// could, so each pick is claimed for the life of the process among all test
// processes on this machine (of every build), and never given out twice.
int Support_FreeLoopbackPort();

// 1 when process pid holds a UDP or TCP socket bound to port (IPv4 or IPv6),
// found through its descriptors and the kernel's socket tables; else 0.
// Unlike a connection attempt, another process on the port does not count.
int Support_ProcessBindsPort(pid_t pid, int port);
