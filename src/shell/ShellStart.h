#pragma once

// Start of the server core from the shell. The status-bar controller will
// call it from its start once the menu exists; until then main does.

// Registers the shell's windows and message-queue receiver with the engine.
void PoShell_RegisterLink();
// CPoAgentApp::InitInstance on the main thread; its result is not used: the
// shell keeps running when the server core failed to start.
void startAgent();
