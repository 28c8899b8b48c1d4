#include "PoCpu.h"

#include <cpuid.h>
#include <mutex>
#include <sched.h>
#include <unistd.h>

int po_cpu_flag = 0;
int po_cpu_count = 1;
int po_cpu_checked = 0;

static void probe()
{
    // The processors this process may run on (a process confined to some
    // cores sizes its threads for those), else every online one.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    long n = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    if (n <= 0)
        n = sysconf(_SC_NPROCESSORS_ONLN);
    po_cpu_count = n > 0 ? static_cast<int>(n) : 1;

    unsigned a, b, c, d;
    unsigned maxStd = __get_cpuid_max(0, nullptr);
    unsigned ext = 0;
    if (__get_cpuid_max(0x80000000, nullptr) > 0x80000000u && __get_cpuid(0x80000001, &a, &b, &c, &d))
        ext = d;
    if (maxStd == 0 || !__get_cpuid(1, &a, &b, &c, &d))
        return;
    int flag = 0;
    if (d & (1u << 23))
        flag |= PO_CPU_MMX;
    if ((d & (1u << 25)) || (ext & (1u << 22)))
        flag |= PO_CPU_MMXEXT;
    if (d & (1u << 25))
        flag |= PO_CPU_SSE;
    if (d & (1u << 26))
        flag |= PO_CPU_SSE2;
    if (ext & (1u << 31))
        flag |= PO_CPU_3DNOW;
    if (ext & (1u << 30))
        flag |= PO_CPU_3DNOWEXT;
    if (c & (1u << 9))
        flag |= PO_CPU_SSSE3;
    // AVX2: CPUID leaf 7 EBX bit 5, and XCR0 enabling the SSE and AVX state.
    bool osxsave = (c & (1u << 27)) && (c & (1u << 28));
    if (osxsave && maxStd >= 7) {
        unsigned a7, b7, c7, d7;
        __cpuid_count(7, 0, a7, b7, c7, d7);
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((b7 & (1u << 5)) && (lo & 6u) == 6u)
            flag |= PO_CPU_AVX2;
    }
    po_cpu_flag = flag;
}

void PoCpu_GetReadInfo()
{
    static std::once_flag once;
    std::call_once(once, [] {
        probe();
        po_cpu_checked = 1;
    });
}

int PoCpu_GetCount()
{
    PoCpu_GetReadInfo();
    return po_cpu_count;
}
