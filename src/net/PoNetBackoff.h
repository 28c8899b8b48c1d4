#pragma once
#include <cstdint>

#include "PoNetOrigin.h"

// Clients that held a place at an endpoint before AUTH until the AUTH limit
// ran out wait before they may hold one again: PONET_BACKOFF_FIRST_MS after
// the first time, twice as long after each further time (at most
// PONET_BACKOFF_MAX_MS); one that has not run out for PONET_BACKOFF_FORGET_MS
// starts afresh, and one that passes AUTH is forgotten. A UDP client is known
// by its address and port, a TCP client by its address alone (each
// connection has a new port). Process-wide, across endpoints; thread-safe.

constexpr int64_t PONET_BACKOFF_FIRST_MS = 10000;
constexpr int64_t PONET_BACKOFF_MAX_MS = 600000;
constexpr int64_t PONET_BACKOFF_FORGET_MS = 3600000;
// More clients than this: the one that ran out longest ago is forgotten.
constexpr int PONET_BACKOFF_TABLE = 256;

// True while the client may not hold a place before AUTH.
bool PoNetBackoff_IsBarred(const PONET_ORIGIN& origin);
// Its place before AUTH ran out.
void PoNetBackoff_NoteOverdue(const PONET_ORIGIN& origin);
// It passed AUTH.
void PoNetBackoff_NoteAuthenticated(const PONET_ORIGIN& origin);
// Forgets every client.
void PoNetBackoff_Reset();
// The clock in ms (PoClock_NowMs); NULL restores it. For tests.
void PoNetBackoff_SetClock(uint64_t (*clock)());
