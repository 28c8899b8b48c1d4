#pragma once
// A TCP port on loopback that was free a moment ago (bound to port 0 and
// closed again), for a server the test starts or for "nothing listens here".
int Support_FreeLoopbackPort();
