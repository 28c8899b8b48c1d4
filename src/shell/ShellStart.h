#pragma once

// Registers the shell's windows and message-queue receiver with the engine;
// call on the main thread before the status-bar controller starts the
// server core.
void PoShell_RegisterLink();
