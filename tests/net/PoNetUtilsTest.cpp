#include "PoNet_Utils.h"
#include "PoUtils.h"
#include "support/NetNamespace.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

uint32_t ip(const char* text)
{
    return inet_addr(text);
}

// Copies the text before freeing it, so tests can compare results without tracking ownership.
std::string dotted(uint32_t address)
{
    char* text = PoNet_GetIpAddressString(address);
    std::string s = text ? text : "(null)";
    PoUtils_Free(text);
    return s;
}

std::string macText(const uint8_t* mac)
{
    if (!mac)
        return "(null)";
    // Six pairs of digits, five colons and the closing zero make 18.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

TEST(PoNetUtils, DottedText)
{
    char* text = PoNet_GetIpAddressString(ip("192.168.0.5"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "192.168.0.5");
    // The text has 11 characters. Indexes 11 to 16 must be zero too, so the returned buffer has at
    // least 17 bytes and is zero after the text.
    for (int i = 11; i < 17; ++i)
        EXPECT_EQ(text[i], 0);
    PoUtils_Free(text);
    EXPECT_EQ(dotted(ip("255.255.255.255")), "255.255.255.255");
    EXPECT_EQ(dotted(0), "0.0.0.0");
}

TEST(PoNetUtils, AddressFromName)
{
    EXPECT_EQ(PoNet_GetIPfromDomain(nullptr), 0u);
    EXPECT_EQ(PoNet_GetIPfromDomain("10.1.2.3"), ip("10.1.2.3"));
    EXPECT_EQ(PoNet_GetIPfromDomain("127.0.0.1"), ip("127.0.0.1"));
    EXPECT_EQ(PoNet_GetIPfromDomain("localhost"), ip("127.0.0.1"));  // from the hosts file
    // All ones is a valid answer here; failure is reported as 0.
    EXPECT_EQ(PoNet_GetIPfromDomain("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(PoNet_GetIPfromDomain(""), 0u);
}

TEST(PoNetUtils, LocalInterfaceChoice)
{
    struct Case {
        const char* what;
        std::vector<PoNetInterface> interfaces;
        std::string route;
        int expected;
    };
    const PoNetInterface lo{"lo", ip("127.0.0.1"), true};
    const PoNetInterface eth{"eth0", ip("192.168.0.5"), false};
    const PoNetInterface wlan{"wlan0", ip("10.0.0.7"), false};
    const PoNetInterface bare{"eth1", 0, false};
    const Case cases[] = {
        {"default route on the first", {lo, eth, wlan}, "eth0", 1},
        {"default route on the second", {lo, eth, wlan}, "wlan0", 2},
        {"route interface without IPv4", {lo, bare, wlan}, "eth1", 2},
        {"no route: first non-loopback", {lo, bare, eth, wlan}, "", 2},
        {"route names a missing interface", {lo, wlan}, "ppp0", 1},
        {"only loopback: no address", {bare, lo}, "", -1},
        {"default route on loopback", {lo, eth}, "lo", 1},
        {"only loopback, routed", {lo}, "lo", -1},
        {"nothing", {bare}, "", -1},
        {"empty list", {}, "eth0", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PoNet_SelectLocalInterface(c.interfaces, c.route), c.expected);
    }
}

TEST(PoNetUtils, LingerOffMakesCloseReset)
{
    PoNet_SetLingerOff(0);   // left alone
    PoNet_SetLingerOff(-1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Descriptor 0 would not do, since PoNet_SetLingerOff leaves it alone.
    ASSERT_GT(fd, 0);
    PoNet_SetLingerOff(fd);
    linger value{};
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &value, &length), 0);
    // Linger switched on with a time of 0 makes close drop unsent data and reset the connection.
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 0);
    close(fd);
}

// The real interface list, route table and hardware addresses of a private
// network namespace, with two veth ends standing in for en0 and en1; with
// only loopback up there is no local address.
TEST(PoNetUtils, LocalAddressAndMacInANamespace)
{
    auto out = RunInNetNamespace([] {
        std::ostringstream s;
        auto state = [&s](const char* label) {
            uint8_t* mac = PoNet_GetMACaddress();
            s << label << ' ' << dotted(PoNet_GetLocalIpAddress()) << ' ' << macText(mac) << '\n';
            PoUtils_Free(mac);
        };
        state("lo-only");
        s << "lookup " << PoNet_GetIPfromDomain("no-such-host.invalid") << '\n';
        RunProgram({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        RunProgram({"ip", "link", "set", "v0", "address", "02:00:00:00:00:a0"});
        RunProgram({"ip", "link", "set", "v1", "address", "02:00:00:00:00:b1"});
        RunProgram({"ip", "addr", "add", "10.0.0.7/24", "dev", "v0"});
        RunProgram({"ip", "addr", "add", "192.168.0.5/24", "dev", "v1"});
        RunProgram({"ip", "link", "set", "v0", "up"});
        RunProgram({"ip", "link", "set", "v1", "up"});
        RunProgram({"ip", "route", "add", "default", "via", "192.168.0.1", "dev", "v1"});
        state("route-v1");
        RunProgram({"ip", "link", "set", "v1", "down"});
        state("v1-down");
        RunProgram({"ip", "link", "set", "v0", "down"});
        state("both-down");
        return s.str();
    });
    if (!out)
        GTEST_SKIP() << "no private network namespace (needs root)";
    EXPECT_EQ(*out, "lo-only 0.0.0.0 00:00:00:00:00:00\n"
                    "lookup 0\n"
                    "route-v1 192.168.0.5 02:00:00:00:00:b1\n"
                    "v1-down 10.0.0.7 02:00:00:00:00:a0\n"
                    "both-down 0.0.0.0 00:00:00:00:00:00\n");
}

} // namespace
