/*
 * Sleeps through nanosleep, converts PoTimeDate values and advances timeval values. The
 * conversions that need a calendar go through mktime and localtime_r, so their results follow the
 * time zone of the process. Nothing is kept between calls.
 */
#include "PoTime.h"

#include <ctime>

int PoTime_Delay(int ms)
{
    if (ms <= 0)
        ms = 1;
    // 1500 ms becomes 1 s and 500 000 000 ns; the split keeps the nanoseconds below one second,
    // which nanosleep requires.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return nanosleep(&ts, nullptr) == 0 ? 0 : -1;
}

int PoTime_DelayUsec(int us)
{
    if (us <= 0)
        us = 1;
    timespec ts{us / 1000000, static_cast<long>(us % 1000000) * 1000L};
    return nanosleep(&ts, nullptr) == 0 ? 0 : -1;
}

int PoTime_GetMonthTotal(int year, int month)
{
    switch (month) {
    case 4: case 6: case 9: case 11:
        return 30;
    case 2:
        return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 29 : 28;
    default:
        return 31;
    }
}

uint32_t PoTime_Sum(const PoTimeDate* d)
{
    // Packs the fields from year down to second, so a later date gives a larger number. The result
    // is a sort key and not a count of seconds. Six bits are left for the year, which covers 1970
    // to 2033.
    return (static_cast<uint32_t>(d->year - 1970) << 26) | (static_cast<uint32_t>(d->month) << 22) |
           (static_cast<uint32_t>(d->day) << 17) | (static_cast<uint32_t>(d->hour) << 12) |
           (static_cast<uint32_t>(d->minute) << 6) | static_cast<uint32_t>(d->second);
}

static tm toTm(const PoTimeDate* d)
{
    tm t{};
    t.tm_year = d->year - 1900;
    t.tm_mon = d->month - 1;
    t.tm_mday = d->day;
    t.tm_hour = d->hour;
    t.tm_min = d->minute;
    t.tm_sec = d->second;
    t.tm_isdst = 0; // standard time
    return t;
}

uint32_t PoTime_SumSec(const PoTimeDate* d)
{
    tm t = toTm(d);
    return static_cast<uint32_t>(mktime(&t));
}

void PoTime_GetYesterday(const PoTimeDate* d, PoTimeDate* out)
{
    tm t = toTm(d);
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1; // let the C library decide for local midnight
    time_t midnight = mktime(&t) - 86400;
    tm y{};
    localtime_r(&midnight, &y);
    out->year = static_cast<uint16_t>(y.tm_year + 1900);
    out->month = static_cast<uint8_t>(y.tm_mon + 1);
    out->day = static_cast<uint8_t>(y.tm_mday);
    out->hour = out->minute = out->second = 0;
}

void PoTime_Add(timeval* tv, uint32_t ms)
{
    tv->tv_sec += ms / 1000;
    tv->tv_usec += static_cast<suseconds_t>(ms % 1000) * 1000;
    if (tv->tv_usec > 999999) {
        tv->tv_sec += 1;
        tv->tv_usec -= 1000000;
    }
}

// Carries one second at most, so with a normalized tv the argument may not exceed 1 000 000.
void PoTime_add_usec(timeval* tv, uint32_t us)
{
    tv->tv_usec += us;
    if (tv->tv_usec > 999999) {
        tv->tv_sec += 1;
        tv->tv_usec -= 1000000;
    }
}
