#include "PoDebugLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void DEBUGLOG_OSX(const char* format, ...)
{
    char buffer[1024 + 1];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, 1024, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t len = strnlen(buffer, 1023);
    buffer[len] = '\n';
    // One write per line, so lines of different threads do not interleave.
    ssize_t ignored = write(STDERR_FILENO, buffer, len + 1);
    (void)ignored;
}
