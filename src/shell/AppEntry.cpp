/*
 * Builds a crash report in one static buffer and ends the process once it is handed to the system
 * log. InstallSignalHandler connects both ways in: fatal signals reach SignalHandler, and uncaught
 * exceptions reach UncaughtExceptionHandler through terminateHandler. Each resets g_reportLength,
 * adds its lines with the append helpers and finishes in common_handler, which passes the buffer
 * and that length on. PoShell_SetVersion fills the version text that both reports quote.
 */
#include "AppEntry.h"

#include "PoSignal.h"
#include "SystemLog.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <string>
#include <typeinfo>
#include <unistd.h>

namespace {

// The initial text serves a report made before PoShell_SetVersion has run.
char g_versionBuffer[64] = "1.0 (5024)";

// The report being built: filled without allocating, then written once.
char g_report[16384];
size_t g_reportLength;

// Text that no longer fits is cut: the length stops at 16383, one below the buffer size.
void append(const char* text)
{
    while (*text != 0 && g_reportLength < sizeof(g_report) - 1)
        g_report[g_reportLength++] = *text++;
}

void appendSigned(long value)
{
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic keeps the smallest long from overflowing.
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        // Digits come out lowest first, so -15 is stored as "51-" and the loop below turns it
        // round.
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[n++] = '-';
    char text[24];
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n] = 0;
    append(text);
}

void appendPointer(const void* pointer)
{
    static const char hex[] = "0123456789abcdef";
    uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
    char text[2 + 2 * sizeof(value) + 1] = {'0', 'x'};
    int n = 2;
    bool started = false;
    for (int shift = static_cast<int>(8 * sizeof(value)) - 4; shift >= 0; shift -= 4) {
        int digit = static_cast<int>((value >> shift) & 0xF);
        // Leading zeros are skipped, but the last digit is kept, so a null pointer prints as "0x0"
        // and 31 as "0x1f".
        if (digit != 0 || started || shift == 0) {
            text[n++] = hex[digit];
            started = true;
        }
    }
    text[n] = 0;
    append(text);
}

void appendLine(const char* label, long value)
{
    append(label);
    appendSigned(value);
    append("\n");
}

void appendPointerLine(const char* label, const void* value)
{
    append(label);
    appendPointer(value);
    append("\n");
}

void terminateHandler()
{
    UncaughtExceptionHandler(std::current_exception());
}

const char* const kFatalSignals[] = {"SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGEMT",
                                     "SIGFPE",  "SIGBUS",  "SIGSEGV", "SIGSYS",  "SIGALRM",
                                     "SIGTERM", "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF"};

} // namespace

const char* g_versionStr = g_versionBuffer;

void PoShell_SetVersion(const char* shortVersion)
{
    snprintf(g_versionBuffer, sizeof(g_versionBuffer), "%s (%d)", shortVersion, PO_BUILD_NUMBER);
}

void InstallSignalHandler()
{
    SystemLog_Open();
    std::set_terminate(terminateHandler);
    for (const char* name : kFatalSignals)
        PoSignal_Install(name, SignalHandler);  // a name this system lacks is skipped
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    PoSignal_Ignore("SIGPIPE");
}

void SignalHandler(int signal, siginfo_t* info, void*)
{
    g_reportLength = 0;
    append("RavlonMac terminated due to a ");
    append(PoSignal_ShortName(signal));
    append(" signal\n");
    append("Build: ");
    append(g_versionStr);
    append("\n");
    // Stands in for a missing info, so the lines below print zeros instead of reading through
    // null.
    siginfo_t none{};
    if (info == nullptr)
        info = &none;
    appendLine("Signal Number: ", info->si_signo);
    appendLine("Error Number: ", info->si_errno);
    appendLine("Signal Code: ", info->si_code);
    appendLine("PID: ", info->si_pid);
    appendLine("UID: ", static_cast<long>(info->si_uid));
    appendLine("Exit Value: ", info->si_status);
    appendPointerLine("Address: ", info->si_addr);
    appendPointerLine("Signal Value: ", info->si_value.sival_ptr);
    appendLine("Band: ", info->si_band);
    append("\nBacktrace:\n");
    append("No backtrace available on this architecture");
    common_handler();
}

void UncaughtExceptionHandler(std::exception_ptr exception)
{
    const char* name = "unknown";
    const char* reason = "";
    char demangled[256] = "unknown";
    // Null when terminate was called with no exception in flight; the name then stays "unknown".
    if (std::type_info* type = abi::__cxa_current_exception_type()) {
        int status = -1;
        char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        snprintf(demangled, sizeof(demangled), "%s", status == 0 && readable ? readable : type->name());
        free(readable);
        name = demangled;
    }
    std::string what;
    if (exception) {
        // Rethrowing is the way to reach the object behind an exception_ptr. One not derived from
        // std::exception leaves the reason empty.
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    reason = what.c_str();

    g_reportLength = 0;
    append("Unhandled ");
    append(name);
    append(" exception encountered\n");
    append("Build: ");
    append(g_versionStr);
    append("\n");
    append("Reason: ");
    append(reason);
    append("\n");
    append("No Application Data Available\n\n");
    append("Backtrace:");
    void* frames[64];
    int count = backtrace(frames, 64);
    // The result is a single malloc block, so one free releases it with its strings; on null the
    // report simply has no frames.
    char** symbols = backtrace_symbols(frames, count);
    for (int i = 0; symbols != nullptr && i < count; ++i) {
        if (symbols[i] == nullptr || symbols[i][0] == 0)
            continue;
        append("\n");
        append(symbols[i]);
    }
    free(symbols);
    common_handler();
}

void common_handler()
{
    // Settings reach their file when they are written, so nothing is pending.
    SystemLog_Write(g_report, g_reportLength);
    // Skips atexit handlers and static destructors, which could touch state the crash left broken.
    _exit(255);
}
