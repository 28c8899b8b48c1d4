#pragma once
// A loopback port that was free for both TCP and UDP a moment ago, for a
// server the test starts or for "nothing listens here". It is drawn from below
// the kernel's ephemeral range, so no socket bound to port 0 and no outgoing
// connection can take it before the server binds it; only another test's pick
// could, and the random draw with a per-process offset makes that rare.
int Support_FreeLoopbackPort();
