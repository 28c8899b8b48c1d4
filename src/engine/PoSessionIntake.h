#pragma once
#include <cstdint>

#include "PoNetOrigin.h"
#include "PoProtocol.h"

// The one message sink of the network side (the transport, its TCP fallback,
// the LAN responder and the hub client's reply handler). It decrypts each
// message, opens sessions (SESSION), checks the security code (AUTH), acts at
// once on the few commands that must not wait, and posts everything else to
// the message queue as MQ_NETWORK_COMMAND (hub acknowledgements as
// MQ_HUB_REPLY). Runs on whichever thread delivered the message; returns 0.
//
// Until a client has passed AUTH only session set-up (SESSION, AUTH), the
// session ends, BROADCAST and the hub acknowledgements act; everything else
// is dropped. AUTH counts only after a SESSION from the same client on the
// same transport of the same endpoint (the delivery's PONET_ORIGIN), and
// only while the endpoint still serves that client; from then on only
// messages from that client act (hub acknowledgements aside), and a message
// of the session-key range with 1 to 127 bytes is dropped (senders pad them
// to 128, so it cannot have been encrypted with the session key). Hub
// acknowledgements count only when the hub client delivers them. After
// PO_AUTH_FAILURES_MAX refused AUTHs an address is refused for a while
// (PoAuthGuard.h).
//
// Payloads reach the queue bounded: a shorter payload than the command reads
// is dropped; STREAMING_START is posted as a whole PO_STREAMING_START_REQUEST
// (zeros after what arrived, path terminated), which the dispatcher checks
// with PoProtocol_IsValidStartRequest before it starts anything; a size
// change or a helper size control outside PO_CLIENT_SIZE_MIN..MAX is dropped.
int NetworkCallback(unsigned short command, void* payload, int length, void* user);

// What the intake acts on: the stream controller and its endpoint, and the
// input and audio modules. Start-up fills it with the real functions; an
// entry left NULL is skipped. With no controller every message is dropped.
struct PO_INTAKE_TARGET {
    void* (*controller)();                  // g_cStreamer, or NULL
    void* (*endpoint)(void* controller);    // the controller's endpoint, or NULL
    // PoNetwork_SendData, PoNetwork_Disable, PoNetwork_ReleaseTcpIfUDPConnected
    int (*sendData)(void* endpoint, unsigned short command, void* data, int length, int threshold);
    void (*disableEndpoint)(void* endpoint);
    void (*releaseTcpIfUdpConnected)(void* endpoint);
    // PoNetwork_Authenticate: 1 when the endpoint still serves the client
    // that origin names; that client is then the session's.
    int (*authenticate)(void* endpoint, const PONET_ORIGIN* origin);
    // CDlgStreamer::ControlStream, EnableStream, PauseStream, ResumeStream
    bool (*controlStream)(void* controller, _PO_STREAM* request);
    void (*enableStream)(void* controller, int channel, bool enable);
    void (*pauseStream)(void* controller, int channel);
    void (*resumeStream)(void* controller, int channel);
    void (*setLogoutConfirmed)(void* controller);
    // PoAudio_StreamingHeaderSend(the controller's audio stream, 0)
    void (*sendAudioConfig)(void* controller);
    void (*wakeDisplay)();                  // display_wakeup
    void (*resetInput)();                   // resetKeyboardModifierAndMouseEvent
    // PoRendezvous_IsHubReply: 1 while the hub client delivers a hub reply on
    // this thread. Hub acknowledgements act only then; the same codes from
    // the client transport or the LAN socket are dropped.
    int (*isHubReply)();
};

// Set once before the first endpoint opens (and by tests between cases).
void PoIntake_SetTarget(const PO_INTAKE_TARGET& target);

// Forgets the session (no SESSION seen) and clears the authenticated flag
// g_bIsStreaming. Called before every new endpoint opens, so nothing that was
// set up or authenticated on an earlier one carries over.
void PoIntake_ResetSession();

// The id of the latest SESSION.
void PoIntake_GetSessionId(uint8_t id[32]);

// Whether the command acts while no client has passed AUTH.
bool PoIntake_ActsBeforeAuth(unsigned short command);
