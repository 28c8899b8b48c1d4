/*
 * Fills and reads the packed records that describe a server to the hub. The setters write straight
 * into the wire layout, and the text, name and hardware address setters zero their field before
 * copying, so no bytes of an older value stay behind. They leave reserved bytes, capability flags
 * and versions alone, so a new record has to be cleared before the setters run.
 */
#include "PoHubRecords.h"

#include <arpa/inet.h>

#include <cstring>

void PoServerInfo_Clear(POSERVERINFO_TAG* info)
{
    if (info)
        memset(info, 0, sizeof *info);
}

void PoHubRecord_SetText(char field[PO_HUB_TEXT_FIELD], const char* text)
{
    if (!field)
        return;
    memset(field, 0, PO_HUB_TEXT_FIELD);
    // The copy stops at 16 bytes: a text of 20 characters loses its last 4, and byte 17 keeps the
    // zero from the memset.
    if (text)
        memcpy(field, text, strnlen(text, PO_HUB_TEXT_MAX));
}

int PoHubRecord_TextLength(const char field[PO_HUB_TEXT_FIELD])
{
    return field ? static_cast<int>(strnlen(field, PO_HUB_TEXT_MAX)) : 0;
}

void PoServerInfo_SetAccount(POSERVERINFO_TAG* info, const char* userId, const char* userPw)
{
    if (!info)
        return;
    PoHubRecord_SetText(info->userId, userId);
    PoHubRecord_SetText(info->userPw, userPw);
}

void PoServerInfo_SetComputerName(POSERVERINFO_TAG* info, const uint8_t* name)
{
    if (!info)
        return;
    memset(info->computerName, 0, sizeof info->computerName);
    // The size is fixed and no terminator is looked for, so the source must have 32 readable
    // bytes.
    if (name)
        memcpy(info->computerName, name, sizeof info->computerName);
}

void PoServerInfo_SetMacAddress(POSERVERINFO_TAG* info, const uint8_t* mac)
{
    if (!info)
        return;
    memset(info->macAddress, 0, sizeof info->macAddress);
    if (mac)
        memcpy(info->macAddress, mac, sizeof info->macAddress);
}

void PoServerInfo_SetAddress(POSERVERINFO_TAG* info, uint32_t ip)
{
    if (!info)
        return;
    info->ipAddress = ip;
    info->ipAddress2 = ip;
}

void PoServerInfo_SetPort(POSERVERINFO_TAG* info, uint16_t port)
{
    if (!info)
        return;
    // Port 8080 (0x1F90) is stored as the bytes 1F 90.
    info->port = htons(port);
    info->port2 = htons(port);
}

POUSERINFO_TAG* PoServerInfo_Account(POSERVERINFO_TAG* info)
{
    // Works because the packed record begins with the same two 17-byte fields. The result points
    // into the record, so writing through it changes the record.
    return reinterpret_cast<POUSERINFO_TAG*>(info);
}

const POUSERINFO_TAG* PoServerInfo_Account(const POSERVERINFO_TAG* info)
{
    return reinterpret_cast<const POUSERINFO_TAG*>(info);
}

void PoServerFindInfo_Init(POSERVERFINDINFO_TAG* find, const POSERVERINFO_TAG* info, const uint8_t* name)
{
    if (!find)
        return;
    memset(find, 0, sizeof *find);
    if (info) {
        memcpy(find->userId, info->userId, sizeof find->userId);
        memcpy(find->userPw, info->userPw, sizeof find->userPw);
        memcpy(find->macAddress, info->macAddress, sizeof find->macAddress);
        // The fields were copied whole, so the last byte is forced to zero in case the source
        // filled all 17.
        find->userId[PO_HUB_TEXT_MAX] = 0;
        find->userPw[PO_HUB_TEXT_MAX] = 0;
    }
    if (name)
        memcpy(find->computerName, name, sizeof find->computerName);
}

int PoServerInfo_Read(const void* data, int length, POSERVERINFO_TAG* info)
{
    // The cast keeps the comparison signed, so a negative length is refused instead of turning
    // into a huge unsigned one. Extra bytes after the record are ignored, and on -1 the output is
    // left untouched.
    if (!data || !info || length < static_cast<int>(sizeof *info))
        return -1;
    memcpy(info, data, sizeof *info);
    info->userId[PO_HUB_TEXT_MAX] = 0;
    info->userPw[PO_HUB_TEXT_MAX] = 0;
    return 0;
}
