/*
 * Declares sleeps, calendar conversions and timeval arithmetic around one packed date type.
 */
#pragma once
#include <cstdint>
#include <sys/time.h>

#pragma pack(push, 1)
struct PoTimeDate {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};
#pragma pack(pop)
// Adding or widening a field changes the byte layout and stops the build here.
static_assert(sizeof(PoTimeDate) == 7);

// Sleeps ms milliseconds (at least 1). 0, or -1 when a signal cut it short.
int PoTime_Delay(int ms);
int PoTime_DelayUsec(int us);

int PoTime_GetMonthTotal(int year, int month);
// Gives a sortable bit pattern, whereas PoTime_SumSec gives seconds since the epoch.
uint32_t PoTime_Sum(const PoTimeDate* date);
uint32_t PoTime_SumSec(const PoTimeDate* date);
void PoTime_GetYesterday(const PoTimeDate* date, PoTimeDate* out);
void PoTime_Add(timeval* tv, uint32_t ms);
void PoTime_add_usec(timeval* tv, uint32_t us);
