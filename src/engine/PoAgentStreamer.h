#pragma once
class CPoAgentApp;
class CDlgStreamer;

// Start-up's side of the stream controller: wires it to the application's
// settings and server record, the session intake and the network. Before any
// thread that may call the intake starts (the LAN responder, the checkers).
void PoAgent_InstallStreamerLinks();
// Creates the controller as the application's and calls its Create. False
// when it cannot be created.
bool PoAgent_CreateStreamController(CPoAgentApp* app);
// A forced session restart: the controller's endpoint is disabled and
// STREAMING_END is posted, so that its dispatcher ends every channel and
// opens a fresh endpoint.
void PoAgent_RestartController(CDlgStreamer* controller);
