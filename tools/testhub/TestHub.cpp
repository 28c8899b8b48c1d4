/*
 * Runs an in-memory hub on two threads, one reading UDP datagrams and one accepting TCP
 * connections. Both turn the received bytes into a Packet, record it for the test to inspect, and
 * pass it to handle, which updates accounts and registrations and collects the replies. The loop
 * that received the packet then sends these back the same way. One mutex guards packets, accounts
 * and registrations, while atomics carry the running and UDP reply switches. Start must succeed
 * before anything is sent, and Stop joins both threads before it closes the sockets.
 */
#include "TestHub.h"

#include "PoClock.h"
#include "PoCrypt.h"
#include "PoNetCommand.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace testhub {

namespace {

constexpr int kHeader = 12;
constexpr int kTrailer = 36;
constexpr int kPadded = 128;
constexpr int kRecord = 129;
// Covers the account (bytes 0 to 33), the name (34 to 65) and the Ethernet address (68 to 73), so
// a payload of this size can be read at all those offsets.
constexpr int kFindRecord = 75;
constexpr int kAccount = 34;
constexpr int kTextField = 17;
constexpr int kNameOffset = 34;
constexpr int kNameBytes = 32;
constexpr int kMacOffset = 68;
// Bounds the allocation that a length field from the network can cause.
constexpr int kMaxTcpPayload = 1 << 20;

void putI32(uint8_t* p, int32_t v)
{
    // memcpy works at any alignment and keeps the host's byte order.
    memcpy(p, &v, 4);
}

int32_t getI32(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A 17-byte text field: the bytes before its zero byte; a field without one
// is not a valid text (empty result, valid false).
std::string textField(const std::vector<uint8_t>& payload, int offset, bool* valid)
{
    const auto* begin = reinterpret_cast<const char*>(payload.data() + offset);
    // A full 17 bytes without a zero gives n 17, and an empty field gives 0; both are invalid,
    // which leaves texts of 1 to 16 bytes. The caller must have checked that the payload reaches
    // the end of the field.
    size_t n = strnlen(begin, kTextField);
    *valid = n >= 1 && n < static_cast<size_t>(kTextField);
    return *valid ? std::string(begin, n) : std::string();
}

std::string nameBytes(const std::vector<uint8_t>& payload)
{
    // Takes all 32 bytes, zeros included, so names are compared and used as keys byte for byte.
    // The payload must hold at least 66 bytes.
    return std::string(reinterpret_cast<const char*>(payload.data() + kNameOffset), kNameBytes);
}

std::string utf16Name(const std::string& utf8)
{
    // Test names are ASCII; each byte becomes one UTF-16LE unit.
    std::string out(kNameBytes, '\0');
    // At most 16 characters fit. "AB" becomes 41 00 42 00 followed by 28 zeros, the same form as
    // the name in a record.
    for (size_t i = 0; i < utf8.size() && i < kNameBytes / 2; ++i)
        out[2 * i] = utf8[i];
    return out;
}

sockaddr_in addressOf(uint32_t ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // ip and port must already be in network order; nothing is converted here.
    a.sin_addr.s_addr = ip;
    a.sin_port = port;
    return a;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool recvAll(int fd, uint8_t* out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = recv(fd, out + done, size - done, 0);
        // Zero means the peer closed early; a negative value includes the receive timeout set in
        // serveTcp.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A received packet as the hub sees it: header fields, the payload within the
// bytes received, deciphered by the protocol's rule.
Packet parse(const uint8_t* data, int size, bool viaTcp, const sockaddr_in& from)
{
    Packet p;
    p.atMs = PoClock_NowMs();
    p.raw.assign(data, data + size);
    p.viaTcp = viaTcp;
    p.from = from;
    // Too short for a header: only the raw bytes, time and origin are kept, and handle ignores
    // such a packet.
    if (size < kHeader)
        return p;
    p.command = getI32(data);
    p.length = getI32(data + 4);
    p.result = getI32(data + 8);
    int available = size - kHeader;
    // Limits the header's length to what came. With 150 bytes received and L 128, 138 are
    // available and 128 are taken, yet the packet is not well formed because 176 bytes were due.
    int take = p.length < 0 ? 0 : (p.length < available ? p.length : available);
    // The zeroed room behind the payload gives the cipher call at least 144 bytes to work in,
    // however short the payload is; the resize below cuts it off again.
    std::vector<uint8_t> buffer(static_cast<size_t>(take) + kPadded + 16, 0);
    memcpy(buffer.data(), data + kHeader, static_cast<size_t>(take));
    if (take > 0)
        PoNet_DecryptPacket(static_cast<unsigned short>(p.command), buffer.data(), take, buffer.data());
    buffer.resize(static_cast<size_t>(take));
    p.payload = std::move(buffer);
    p.wellFormed = p.length >= 0 && size == p.length + kHeader + kTrailer;
    // Stops at the first trailer byte that is not zero, and does not start at all when the size
    // was wrong.
    for (int i = size - kTrailer; p.wellFormed && i < size; ++i)
        p.wellFormed = data[i] == 0;
    return p;
}

}  // namespace

std::vector<uint8_t> BuildPacket(int32_t command, int32_t result, const void* payload, int size, bool encrypt)
{
    // A size of 5 gives L 128 and 176 bytes in all; a size of 129 gives L 129 and 177 bytes. A
    // null payload or a size of 0 leaves just header and trailer, 48 bytes.
    int length = (!payload || size <= 0) ? 0 : (size < kPadded ? kPadded : size);
    std::vector<uint8_t> out(static_cast<size_t>(length) + kHeader + kTrailer, 0);
    putI32(out.data(), command);
    putI32(out.data() + 4, length);
    putI32(out.data() + 8, result);
    if (length > 0) {
        // Copies only size bytes; the padding is already zero from the vector.
        memcpy(out.data() + kHeader, payload, static_cast<size_t>(size));
        if (encrypt)
            PoNet_EncryptPacket(static_cast<unsigned short>(command), out.data() + kHeader, length, out.data() + kHeader);
    }
    return out;
}

std::string AddressText(const sockaddr_in& addr)
{
    char text[32];
    snprintf(text, sizeof text, "%x %x", static_cast<unsigned>(addr.sin_addr.s_addr), static_cast<unsigned>(addr.sin_port));
    return text;
}

CTestHub::~CTestHub()
{
    // Destroying a std::thread that is still joinable would terminate the program.
    Stop();
}

int CTestHub::Start(uint16_t port)
{
    if (running_)
        return -1;
    // With port 0 the system picks a free UDP port, but the same number may be taken for TCP, so
    // up to 20 fresh pairs are tried. A port given by the caller gets one attempt.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        int t = socket(AF_INET, SOCK_STREAM, 0);
        if (u < 0 || t < 0) {
            if (u >= 0)
                close(u);
            if (t >= 0)
                close(t);
            return -1;
        }
        sockaddr_in a = addressOf(htonl(INADDR_LOOPBACK), htons(port));
        int on = 1;
        setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        socklen_t len = sizeof a;
        // getsockname writes the chosen port back into a, which makes the TCP bind that follows
        // use the same number.
        if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(t, 16) == 0) {
            udp_ = u;
            tcp_ = t;
            port_ = ntohs(a.sin_port);
            // Set before the threads start, since both loops end as soon as they see it false. The
            // descriptors are stored first for the same reason: the loops use them at once.
            running_ = true;
            udpThread_ = std::thread([this] { udpLoop(); });
            tcpThread_ = std::thread([this] { tcpLoop(); });
            return 0;
        }
        close(u);
        close(t);
        if (port != 0)
            return -1;
    }
    return -1;
}

void CTestHub::Stop()
{
    // The exchange lets just one call do the shutdown; repeated calls, or one without a successful
    // Start, return here.
    if (!running_.exchange(false))
        return;
    shutdown(udp_, SHUT_RDWR);
    shutdown(tcp_, SHUT_RDWR);
    // Joining comes before closing, so neither loop can use a descriptor number that the system
    // has already given to something else. Idle loops notice the flag within one 100 ms poll.
    udpThread_.join();
    tcpThread_.join();
    close(udp_);
    close(tcp_);
    udp_ = tcp_ = -1;
}

void CTestHub::AddAccount(const std::string& id, const std::string& pw)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Replaces the password of an existing account, whereas USER_REGISTER refuses a known id.
    accounts_[id] = pw;
}

bool CTestHub::HasAccount(const std::string& id)
{
    std::lock_guard<std::mutex> hold(lock_);
    return accounts_.count(id) != 0;
}

std::string CTestHub::Password(const std::string& id)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto it = accounts_.find(id);
    // An unknown account and an empty password both give an empty string; HasAccount tells them
    // apart.
    return it == accounts_.end() ? std::string() : it->second;
}

bool CTestHub::FindServer(const std::string& id, const std::string& computerName, Server* out)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Same key as in handle: the id, a zero byte, then the 32 name bytes. The zero byte ends the
    // id, as no id taken from a packet can contain one.
    auto it = servers_.find(id + '\0' + utf16Name(computerName));
    if (it == servers_.end())
        return false;
    if (out)
        *out = it->second;
    return true;
}

int CTestHub::ServerCount()
{
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(servers_.size());
}

std::vector<Packet> CTestHub::Packets()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Returns a copy, so the caller can walk through it while the threads go on recording.
    return packets_;
}

int CTestHub::Count(int32_t command, int viaTcp)
{
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const Packet& p : packets_) {
        // A negative viaTcp counts both transports, 0 only UDP and any other value only TCP.
        if (p.command == command && (viaTcp < 0 || p.viaTcp == (viaTcp != 0)))
            ++n;
    }
    return n;
}

bool CTestHub::WaitFor(int32_t command, int n, int timeoutMs, int viaTcp)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> hold(lock_);
    // Packets recorded before the call count too, so a test that waits for a new one should call
    // ClearPackets first or raise n.
    return arrived_.wait_until(hold, deadline, [&] {
        int count = 0;
        for (const Packet& p : packets_) {
            if (p.command == command && (viaTcp < 0 || p.viaTcp == (viaTcp != 0)))
                ++count;
        }
        return count >= n;
    });
}

void CTestHub::ClearPackets()
{
    std::lock_guard<std::mutex> hold(lock_);
    packets_.clear();
}

int CTestHub::SendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes)
{
    // Using the hub's own socket makes the datagram come from the hub's address. It takes no lock,
    // which lets handle call it while holding lock_.
    ssize_t n = sendto(udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
}

int CTestHub::SendPingRequest(const sockaddr_in& server, const sockaddr_in& peer)
{
    std::string text = AddressText(peer);
    // The size includes the terminating zero, and the text is padded to 128 bytes before it is
    // enciphered.
    return SendTo(server, BuildPacket(HOLEPUNCHING_PING_REQUEST, kOk, text.c_str(), static_cast<int>(text.size()) + 1, true));
}

int CTestHub::SendRequestAck(const sockaddr_in& server, const sockaddr_in& peerPublic, const sockaddr_in& peerPrivate)
{
    std::string text = AddressText(peerPublic) + " " + AddressText(peerPrivate);
    return SendTo(server, BuildPacket(SERVER_REQUEST_ACK, kOk, text.c_str(), static_cast<int>(text.size()) + 1, false));
}

void CTestHub::record(const Packet& p)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        packets_.push_back(p);
    }
    // Both loops record a packet before they handle it, so a return from WaitFor shows that it
    // arrived, not that accounts or registrations have changed yet.
    arrived_.notify_all();
}

void CTestHub::udpLoop()
{
    std::vector<uint8_t> buffer(65536);
    while (running_) {
        pollfd pfd{udp_, POLLIN, 0};
        // The timeout makes the loop look at running_ again even when nothing arrives.
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0)
            continue;
        Packet p = parse(buffer.data(), static_cast<int>(n), false, from);
        record(p);
        std::vector<std::vector<uint8_t>> replies;
        handle(p, &replies);
        // The packet has been handled by now, so registrations take effect even with replies
        // switched off.
        if (!udpReplies_)
            continue;
        for (const auto& r : replies)
            SendTo(from, r);
    }
}

void CTestHub::tcpLoop()
{
    while (running_) {
        pollfd pfd{tcp_, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int fd = accept(tcp_, reinterpret_cast<sockaddr*>(&from), &len);
        if (fd < 0)
            continue;
        // Connections are served one after another, each for a single request, and then closed.
        serveTcp(fd, from);
        close(fd);
    }
}

void CTestHub::serveTcp(int fd, const sockaddr_in& from)
{
    // Without these timeouts a client that connects and stays silent would hold up the TCP thread,
    // and with it Stop, for good.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> bytes(kHeader);
    if (!recvAll(fd, bytes.data(), kHeader))
        return;
    // TCP has no packet borders, so the header is read first to learn how much follows. A length
    // out of range closes the connection before anything is recorded.
    int32_t length = getI32(bytes.data() + 4);
    if (length < 0 || length > kMaxTcpPayload)
        return;
    bytes.resize(static_cast<size_t>(length) + kHeader + kTrailer);
    if (!recvAll(fd, bytes.data() + kHeader, bytes.size() - kHeader))
        return;
    Packet p = parse(bytes.data(), static_cast<int>(bytes.size()), true, from);
    record(p);
    std::vector<std::vector<uint8_t>> replies;
    handle(p, &replies);
    std::vector<uint8_t> all;
    // The replies are joined and sent as one run of bytes; a command that gives none just sees the
    // connection close.
    for (const auto& r : replies)
        all.insert(all.end(), r.begin(), r.end());
    if (!all.empty())
        sendAll(fd, all);
}

void CTestHub::handle(const Packet& p, std::vector<std::vector<uint8_t>>* replies)
{
    if (p.raw.size() < static_cast<size_t>(kHeader))
        return;
    const std::vector<uint8_t>& payload = p.payload;
    auto reply = [&](int32_t command, int32_t result) { replies->push_back(BuildPacket(command, result, nullptr, 0, false)); };

    // The account of the payload checked against the hub's accounts.
    auto login = [&](std::string* id) -> int32_t {
        // Makes both 17-byte fields readable. An unknown id is reported before a bad password, and
        // a malformed password field counts as a wrong one.
        if (payload.size() < static_cast<size_t>(kAccount))
            return kUserNotFound;
        bool idOk = false, pwOk = false;
        *id = textField(payload, 0, &idOk);
        std::string pw = textField(payload, kTextField, &pwOk);
        auto it = accounts_.find(*id);
        if (!idOk || it == accounts_.end())
            return kUserNotFound;
        return (pwOk && it->second == pw) ? kOk : kPasswordInvalid;
    };
    // Another server (other account or Ethernet address) under this name.
    auto nameTaken = [&](const std::string& id) {
        std::string name = nameBytes(payload);
        for (const auto& [key, server] : servers_) {
            if (std::string(reinterpret_cast<const char*>(server.record.data() + kNameOffset), kNameBytes) != name)
                continue;
            // The zero byte belongs to the comparison, so account "ann" does not match the keys of
            // "anna".
            bool sameAccount = key.compare(0, id.size() + 1, id + '\0') == 0;
            bool sameMac = memcmp(server.record.data() + kMacOffset, payload.data() + kMacOffset, 6) == 0;
            // The same account with the same Ethernet address may register again under its name.
            // The six address bytes are read unchecked, so callers test for at least kFindRecord
            // bytes first.
            if (!sameAccount || !sameMac)
                return true;
        }
        return false;
    };

    // Taken before the switch because the lambdas above read accounts_ and servers_ without
    // locking. The caller must not hold lock_, as the mutex is not recursive.
    std::lock_guard<std::mutex> hold(lock_);
    std::string id;
    switch (p.command) {
    case USER_REGISTER: {
        bool idOk = false, pwOk = false;
        std::string newId = payload.size() >= static_cast<size_t>(kAccount) ? textField(payload, 0, &idOk) : "";
        std::string pw = payload.size() >= static_cast<size_t>(kAccount) ? textField(payload, kTextField, &pwOk) : "";
        if (!idOk || !pwOk) {
            reply(USER_REGISTER_ACK, kUserNotFound);
        } else if (accounts_.count(newId)) {
            reply(USER_REGISTER_ACK, kUserAlreadyExist);
        } else {
            accounts_[newId] = pw;
            reply(USER_REGISTER_ACK, kOk);
        }
        break;
    }
    case USER_LOGIN:
        reply(USER_LOGIN_ACK, login(&id));
        break;
    case SERVER_REGISTER: {
        int32_t result = payload.size() >= static_cast<size_t>(kRecord) ? login(&id) : kUserNotFound;
        if (result == kOk && nameTaken(id))
            result = kNameAlreadyExist;
        if (result == kOk) {
            // Creates the entry or overwrites the earlier one, so registering again refreshes the
            // record and the address.
            Server& s = servers_[id + '\0' + nameBytes(payload)];
            s.record.assign(payload.begin(), payload.begin() + kRecord);
            s.publicAddr = p.from;
            s.viaTcp = p.viaTcp;
        }
        reply(SERVER_REGISTER_ACK, result);
        break;
    }
    case SERVER_FIND: {
        // Changes nothing: kOk means that the login is right and no other server holds the name,
        // even if none is registered under it.
        int32_t result = payload.size() >= static_cast<size_t>(kFindRecord) ? login(&id) : kUserNotFound;
        if (result == kOk && nameTaken(id))
            result = kNameAlreadyExist;
        reply(SERVER_FIND_ACK, result);
        break;
    }
    case SERVER_DELETE: {
        int32_t result = payload.size() >= static_cast<size_t>(kFindRecord) ? login(&id) : kUserNotFound;
        // The name must match in all 32 bytes; erasing nothing is reported as kUserNotFound.
        if (result == kOk && servers_.erase(id + '\0' + nameBytes(payload)) == 0)
            result = kUserNotFound;
        reply(SERVER_DELETE_ACK, result);
        break;
    }
    case SERVER_ALIVE:
        reply(SERVER_ALIVE_ACK, kOk);
        break;
    case SERVER_LIST: {
        int32_t result = login(&id);
        std::vector<uint8_t> entries;
        if (result == kOk) {
            for (const auto& [key, server] : servers_) {
                if (key.compare(0, id.size() + 1, id + '\0') != 0)
                    continue;
                // Over TCP all records travel in one packet, so three servers give L 387. Over UDP
                // each record gets a packet of its own with L 129.
                if (p.viaTcp)
                    entries.insert(entries.end(), server.record.begin(), server.record.end());
                else
                    replies->push_back(BuildPacket(SERVER_LIST_ACK, kOk, server.record.data(), kRecord, true));
            }
        }
        // Over UDP a good login without servers gets no packet at all. Over TCP the empty list is
        // answered with L 0, and a failed login gets one packet with its code on either transport.
        if (result != kOk || p.viaTcp)
            replies->push_back(BuildPacket(SERVER_LIST_ACK, result, entries.data(), static_cast<int>(entries.size()), true));
        break;
    }
    case SERVER_REQUEST: {
        // A client asks for a server: account and name as in SERVER_FIND, then
        // optionally its private address (u32, u16, network order).
        int32_t result = payload.size() >= static_cast<size_t>(kFindRecord) ? login(&id) : kUserNotFound;
        // The name is read only after a good login, which also proves that the payload is long
        // enough.
        auto it = servers_.find(id + '\0' + (result == kOk ? nameBytes(payload) : std::string()));
        if (result != kOk || it == servers_.end()) {
            reply(SERVER_REQUEST_ACK, result == kOk ? kUserNotFound : result);
            break;
        }
        sockaddr_in priv = p.from;
        // Size alone cannot show whether an address was given, since a 75-byte request is padded
        // to 128. A zero first byte therefore means none, and the sender's own address stands in.
        if (payload.size() >= static_cast<size_t>(kFindRecord + 6) && payload[kFindRecord] != 0) {
            memcpy(&priv.sin_addr.s_addr, payload.data() + kFindRecord, 4);
            memcpy(&priv.sin_port, payload.data() + kFindRecord + 4, 2);
        }
        std::string toServer = AddressText(p.from) + " " + AddressText(priv);
        // The server hears of the client by UDP from here, whichever way the client asked; the
        // client's answer goes through replies.
        SendTo(it->second.publicAddr,
               BuildPacket(SERVER_REQUEST_ACK, kOk, toServer.c_str(), static_cast<int>(toServer.size()) + 1, false));
        uint32_t serverIp;
        uint16_t serverPort;
        // Address and port are copied raw from the record, at 83 and 91, and go into the sockaddr
        // without conversion.
        memcpy(&serverIp, it->second.record.data() + 83, 4);
        memcpy(&serverPort, it->second.record.data() + 91, 2);
        std::string toClient = AddressText(it->second.publicAddr) + " " + AddressText(addressOf(serverIp, serverPort));
        replies->push_back(BuildPacket(SERVER_REQUEST_ACK, kOk, toClient.c_str(), static_cast<int>(toClient.size()) + 1, false));
        break;
    }
    // Other commands stay visible in the recorded packets but get no answer.
    default:
        break;
    }
}

}  // namespace testhub
