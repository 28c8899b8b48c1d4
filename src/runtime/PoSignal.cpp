/*
 * Translates between signal names and numbers and installs or ignores signals by name. Numbers are
 * found by comparing the name with the system's own abbreviations at each call, while short names
 * come from a table built at start-up. The install and ignore calls look the number up first, so
 * an unknown name fails without changing any signal.
 */
#include "PoSignal.h"

#include <cctype>
#include <cstring>
#include <string.h>

namespace {

// Lower-case short names by number, filled before main so that a signal
// handler only reads them.
struct ShortNames {
    // Up to 15 characters and a terminator; an empty entry means that the system has no name for
    // the number.
    char names[NSIG][16] = {};
    ShortNames()
    {
        for (int sig = 1; sig < NSIG; ++sig) {
            const char* abbrev = sigabbrev_np(sig);
            if (!abbrev)
                continue;
            size_t i = 0;
            for (; abbrev[i] && i < sizeof names[sig] - 1; ++i)
                names[sig][i] = static_cast<char>(tolower(static_cast<unsigned char>(abbrev[i])));
            names[sig][i] = 0;
        }
    }
};

const ShortNames g_shortNames;

} // namespace

int PoSignal_Number(const char* name)
{
    if (!name)
        return -1;
    // The system's abbreviations lack the prefix, so "SIGTERM" and "TERM" both compare as "TERM".
    // Case counts: "term" is not found.
    if (strncmp(name, "SIG", 3) == 0)
        name += 3;
    for (int sig = 1; sig < NSIG; ++sig) {
        const char* abbrev = sigabbrev_np(sig);
        if (abbrev && strcmp(abbrev, name) == 0)
            return sig;
    }
    return -1;
}

const char* PoSignal_ShortName(int signal)
{
    // The range test comes first, as it guards the table index.
    if (signal <= 0 || signal >= NSIG || !g_shortNames.names[signal][0])
        return "unknown";
    return g_shortNames.names[signal];
}

int PoSignal_Install(const char* name, PO_SIGNAL_HANDLER handler)
{
    int sig = PoSignal_Number(name);
    if (sig < 0 || !handler)
        return -1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(sig, &action, nullptr) == 0 ? 0 : -1;
}

int PoSignal_Ignore(const char* name)
{
    int sig = PoSignal_Number(name);
    if (sig < 0)
        return -1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(sig, &action, nullptr) == 0 ? 0 : -1;
}
