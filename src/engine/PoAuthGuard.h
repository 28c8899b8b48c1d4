#pragma once
#include <cstdint>

// Limits guessing of the security code: after PO_AUTH_FAILURES_MAX refused
// AUTHs from one address within PO_AUTH_WINDOW_MS, AUTH from that address is
// refused for PO_AUTH_BLOCK_MS, twice as long with each further block (at
// most PO_AUTH_BLOCK_MAX_MS); an accepted AUTH clears the address. Addresses
// are IPv4 in network order. Thread-safe.

constexpr int PO_AUTH_FAILURES_MAX = 5;
constexpr int64_t PO_AUTH_WINDOW_MS = 60000;
constexpr int64_t PO_AUTH_BLOCK_MS = 10000;
constexpr int64_t PO_AUTH_BLOCK_MAX_MS = 3600000;

// True while AUTH from the address is refused without looking at it.
bool PoAuthGuard_IsBlocked(uint32_t address);
void PoAuthGuard_NoteFailure(uint32_t address);
void PoAuthGuard_NoteSuccess(uint32_t address);
// Forgets every address.
void PoAuthGuard_Reset();
// The clock in ms (PoClock_NowMs); NULL restores it. For tests.
void PoAuthGuard_SetClock(uint64_t (*clock)());
