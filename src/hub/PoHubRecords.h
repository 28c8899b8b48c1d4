#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

// The packed records that describe the server and its hub account. They
// travel unchanged on the wire (hub protocol, LAN discovery reply, parts of
// AUTH_REPLY). Integers and the double are little-endian, as on this host;
// addresses and ports are in network order, as in a socket address.
static_assert(std::endian::native == std::endian::little, "the records are laid out for a little-endian host");

constexpr int PO_HUB_TEXT_FIELD = 17;  // up to 16 bytes, then at least one zero byte
constexpr int PO_HUB_TEXT_MAX = 16;
constexpr int PO_HUB_NAME_BYTES = 32;  // 16 UTF-16LE units

// Capability bits (low byte only).
constexpr uint32_t PO_SERVER_CAPABILITY_BASE = 0x02 | 0x40;  // always set
constexpr uint32_t PO_SERVER_CAPABILITY_TUNER = 0x08;      // a tuner device has been listed
constexpr uint32_t PO_SERVER_CAPABILITY_CAPTURE = 0x10;    // a capture device has been listed

#pragma pack(push, 1)

// The hub account: the first 34 bytes of the server record.
struct POUSERINFO_TAG {
    char userId[PO_HUB_TEXT_FIELD];
    char userPw[PO_HUB_TEXT_FIELD];
};

// The server's self-description, 129 bytes.
struct POSERVERINFO_TAG {
    char userId[PO_HUB_TEXT_FIELD];          // 0
    char userPw[PO_HUB_TEXT_FIELD];          // 17
    uint8_t computerName[PO_HUB_NAME_BYTES]; // 34, UTF-16LE, zero-filled
    uint8_t reserved66[2];                   // 66
    uint8_t macAddress[6];                   // 68
    uint8_t reserved74;                      // 74
    uint32_t capabilityFlags;                // 75
    int32_t osVersion;                       // 79
    uint32_t ipAddress;                      // 83, network order
    uint32_t ipAddress2;                     // 87, network order
    uint16_t port;                           // 91, network order
    uint16_t port2;                          // 93, network order
    uint8_t reserved95[12];                  // 95
    double serverVersion;                    // 107
    uint8_t reserved115[14];                 // 115
};

// Asks the hub whether a new computer name is free: laid out like the first
// 75 bytes of the server record, with the proposed name.
struct POSERVERFINDINFO_TAG {
    char userId[PO_HUB_TEXT_FIELD];
    char userPw[PO_HUB_TEXT_FIELD];
    uint8_t computerName[PO_HUB_NAME_BYTES];
    uint8_t reserved66[2];
    uint8_t macAddress[6];
    uint8_t reserved74;
};

#pragma pack(pop)

static_assert(sizeof(POUSERINFO_TAG) == 34);
static_assert(sizeof(POSERVERINFO_TAG) == 129);
static_assert(sizeof(POSERVERFINDINFO_TAG) == 75);
static_assert(offsetof(POSERVERINFO_TAG, computerName) == 34);
static_assert(offsetof(POSERVERINFO_TAG, macAddress) == 68);
static_assert(offsetof(POSERVERINFO_TAG, capabilityFlags) == 75);
static_assert(offsetof(POSERVERINFO_TAG, osVersion) == 79);
static_assert(offsetof(POSERVERINFO_TAG, ipAddress) == 83);
static_assert(offsetof(POSERVERINFO_TAG, ipAddress2) == 87);
static_assert(offsetof(POSERVERINFO_TAG, port) == 91);
static_assert(offsetof(POSERVERINFO_TAG, port2) == 93);
static_assert(offsetof(POSERVERINFO_TAG, serverVersion) == 107);
static_assert(offsetof(POSERVERFINDINFO_TAG, macAddress) == 68);

// Writers of the records keep these rules: texts keep at most 16 bytes and
// end with a zero byte; reserved bytes stay zero.

// Zero-fills the record.
void PoServerInfo_Clear(POSERVERINFO_TAG* info);
// Copies at most 16 bytes of text (NULL: empty) into a 17-byte field, zero-filled.
void PoHubRecord_SetText(char field[PO_HUB_TEXT_FIELD], const char* text);
// Bytes of a text field before its zero byte (0 to 16).
int PoHubRecord_TextLength(const char field[PO_HUB_TEXT_FIELD]);
void PoServerInfo_SetAccount(POSERVERINFO_TAG* info, const char* userId, const char* userPw);
// name: 32 bytes or more of UTF-16LE (the 34-byte settings buffer); NULL clears it.
void PoServerInfo_SetComputerName(POSERVERINFO_TAG* info, const uint8_t* name);
void PoServerInfo_SetMacAddress(POSERVERINFO_TAG* info, const uint8_t* mac);
// Both address fields (network order).
void PoServerInfo_SetAddress(POSERVERINFO_TAG* info, uint32_t ip);
// Both port fields, from a port in host order.
void PoServerInfo_SetPort(POSERVERINFO_TAG* info, uint16_t port);
// The account part of the record (its first 34 bytes).
POUSERINFO_TAG* PoServerInfo_Account(POSERVERINFO_TAG* info);
const POUSERINFO_TAG* PoServerInfo_Account(const POSERVERINFO_TAG* info);
// A find request for a proposed name, with the account and Ethernet address
// of the server record.
void PoServerFindInfo_Init(POSERVERFINDINFO_TAG* find, const POSERVERINFO_TAG* info, const uint8_t* name);

// A server record read from received bytes: 0, or -1 when fewer than 129
// bytes came. The texts are cut to 16 bytes so each field ends with zero.
int PoServerInfo_Read(const void* data, int length, POSERVERINFO_TAG* info);
