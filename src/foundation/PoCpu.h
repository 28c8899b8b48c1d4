#pragma once

enum {
    PO_CPU_MMX = 0x01,
    PO_CPU_MMXEXT = 0x02,
    PO_CPU_SSE = 0x04,
    PO_CPU_SSE2 = 0x08,
    PO_CPU_3DNOW = 0x10,
    PO_CPU_3DNOWEXT = 0x20,
    // Beyond the original probe, for the faster pixel paths.
    PO_CPU_SSSE3 = 0x40,
    PO_CPU_AVX2 = 0x80, // with the operating system saving the AVX state
};

extern int po_cpu_flag;
extern int po_cpu_count;
extern int po_cpu_checked;

// Probes the processor once per process.
void PoCpu_GetReadInfo();
// The logical processors this process may run on.
int PoCpu_GetCount();
