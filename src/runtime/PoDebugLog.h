#pragma once
// Standard-error diagnostics: one line of at most 1023 characters per call.

void DEBUGLOG_OSX(const char* format, ...) __attribute__((format(printf, 1, 2)));
