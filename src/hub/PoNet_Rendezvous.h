#pragma once
#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "PoHubRecords.h"

struct UDPSOCKET;

// The hub client. The hub knows every registered server by account and
// computer name and introduces clients to servers behind routers. Commands go
// to the hub from the endpoint's own UDP socket, or through one TCP exchange
// while the reachability checker finds that UDP from the hub does not arrive.
// The same packets carry the hole-punching exchange with a remote client.
//
// Packet: i32 command, i32 payload length L, i32 result, L payload bytes,
// 36 zero bytes. No payload gives L 0; 1 to 127 bytes are zero-padded to 128;
// from 128 bytes on L is the size. The first bytes of the payload (at most
// 128) are enciphered with the master key.

#pragma pack(push, 1)
struct PORENDEZVOUS_HEADER {
    int32_t command;
    int32_t length;
    int32_t result;
};
#pragma pack(pop)
static_assert(sizeof(PORENDEZVOUS_HEADER) == 12);

constexpr int PORENDEZVOUS_HEADER_SIZE = 12;
constexpr int PORENDEZVOUS_TRAILER_SIZE = 36;
// What a packet adds to its payload: header and trailer.
constexpr int PORENDEZVOUS_OVERHEAD = PORENDEZVOUS_HEADER_SIZE + PORENDEZVOUS_TRAILER_SIZE;
constexpr int PORENDEZVOUS_PADDED = 128;
// Largest payload sent in one datagram.
constexpr int PORENDEZVOUS_UDP_PAYLOAD_MAX = 65507 - PORENDEZVOUS_OVERHEAD;
// A server-list entry as the sink receives it: 8 zero bytes, the i32 result
// 0, the 129-byte record, 36 zero bytes.
constexpr int PORENDEZVOUS_LIST_ENTRY_SIZE = 177;

enum PORENDEZVOUS_RESULT : int32_t {
    PORENDEZVOUS_OK = 0,
    PORENDEZVOUS_USER_NOT_FOUND = 1,
    PORENDEZVOUS_USER_ALREADY_EXIST = 2,
    PORENDEZVOUS_USER_PW_INVALID = 3,
    PORENDEZVOUS_NAME_ALREADY_EXIST = 6,
};

// One command handed to the TCP sender; the sender thread owns it.
struct HUB_TCP_JOB {
    UDPSOCKET* endpoint;
    int32_t command;
    void* payload;  // private copy, NULL when size is 0
    int32_t size;
    int32_t toPeer;
};

// Set while a TCP exchange runs; at most one runs at a time.
extern std::atomic<int32_t> g_bIsTcpRegisterWorking;

// Length of the packet for a payload of size bytes (NULL payload: 0).
int PoRendezvous_PacketLength(const void* payload, int size);
// Builds the packet into out: its length, or -1 when outSize is too small.
int PoRendezvous_BuildPacket(int command, const void* payload, int size, void* out, int outSize);

// Sends one command to the hub (toPeer 0) or to the hole-punching peer. -1
// for a NULL endpoint, a failed UDP send, or no address to send to (a hub
// host that does not resolve is no hub: nothing is sent); 0 when the datagram
// went out or the command was handed to the TCP sender.
int PoRendezvous_SendCommand(UDPSOCKET* endpoint, int command, void* payload, int size, int toPeer);
// Builds the packet and sends it as one datagram: 0, or -1 (socket 0 or
// less, no address, or a failed send).
int PoRendezvous_UdpSendCommand(int socket, const sockaddr_in* to, int command, const void* payload, int size);
// The hub's acknowledgement of a hub request (SERVER_ALIVE to USER_REGISTER),
// 0 for any other command.
int PoRendezvous_AckOf(int command);
// Body of the detached thread "TCP HUB Sender (DETACH)". The reply is handled
// only when it is the acknowledgement of the command sent to the hub.
void TcpHubSendThread(void* job);
// Handles one packet from the hub or the peer that the endpoint received
// (viaTcp 0) or that a TCP exchange read (viaTcp 1). Only the length bytes
// received are read. -1 for a NULL packet or endpoint, else 0.
int PoRendezvous_ProtocolHandle(void* endpoint, char* packet, int length, int viaTcp);

// 1 while the calling thread is inside the hub client's delivery of a hub
// reply to the message sink (SERVER_FIND_ACK, USER_LOGIN_ACK,
// USER_REGISTER_ACK, SERVER_LIST_ACK); 0 on every other path. The sink acts
// on hub acknowledgements only when this is 1, so a forged one arriving
// through the client transport or the LAN socket has no effect.
int PoRendezvous_IsHubReply();

// 1 when both texts are non-NULL and have 1 to 16 bytes before their zero byte.
int validateHubAccount(const char* userId, const char* userPw);
// Account operations: 1 when the endpoint is not NULL, the account is valid
// and the command was sent or handed on; otherwise 0 and nothing is sent.
int PoRendezvous_UserRegister(void* endpoint, POUSERINFO_TAG* account);
int PoRendezvous_UserLogin(void* endpoint, POUSERINFO_TAG* account);
int PoRendezvous_ServerList(void* endpoint, POUSERINFO_TAG* account);
int PoRendezvous_ServerFind(void* endpoint, POSERVERFINDINFO_TAG* request);

// Copies the server record into the endpoint, registers it at the hub when
// its account is valid and starts the endpoint's "UDP HUB Register" thread,
// which registers again about every 30 s until a client is connected.
// 0 for a NULL endpoint, else 1.
int PoRendezvous_ServerRegister(UDPSOCKET* endpoint, const POSERVERINFO_TAG* info);
// Body of the "UDP HUB Register" thread.
void registerThread(void* endpoint);

// Before an endpoint is released: a TCP exchange that still works for it is
// cut short, so the release does not wait for its time-outs.
void PoRendezvous_AbortExchanges(UDPSOCKET* endpoint);
