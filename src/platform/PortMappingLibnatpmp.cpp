// The NAT-PMP gateway through libnatpmp (its socket is non-blocking).
#include "PortMapping.h"

#include <natpmp.h>

namespace {

// Wraps one libnatpmp session. m_open guards it: until Open succeeds, every request and read
// returns -1 without touching m_natpmp, and the destructor closes only what was opened.
class CNatpmpGatewayLibnatpmp final : public CNatpmpGateway {
public:
    ~CNatpmpGatewayLibnatpmp() override
    {
        if (m_open)
            closenatpmp(&m_natpmp);
    }

    int Open() override
    {
        if (m_open)
            return 0;
        // The two zeros force no gateway address, so the library looks up the default one. On
        // failure m_open stays false and Open can be tried again.
        if (initnatpmp(&m_natpmp, 0, 0) < 0)
            return -1;
        m_open = true;
        return 0;
    }

    int SendPublicAddressRequest() override
    {
        // The library returns a positive count when it has sent the request, which is folded into
        // 0 here.
        return m_open && sendpublicaddressrequest(&m_natpmp) >= 0 ? 0 : -1;
    }

    int SendMappingRequest(PORTMAP_PROTOCOL protocol, uint16_t privatePort, uint16_t publicPort,
                           uint32_t lifetime) override
    {
        if (!m_open)
            return -1;
        int kind = protocol == PORTMAP_UDP ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP;
        return sendnewportmappingrequest(&m_natpmp, kind, privatePort, publicPort, lifetime) >= 0 ? 0 : -1;
    }

    int ReadResponse(NATPMP_ANSWER* answer) override
    {
        if (!m_open)
            return -1;
        natpmpresp_t response{};
        int result = readnatpmpresponseorretry(&m_natpmp, &response);
        // NATPMP_TRYAGAIN is itself a negative number, so it must be tested before the general
        // failure check, or a pending answer would be reported as -1.
        if (result == NATPMP_TRYAGAIN)
            return 0;
        if (result < 0)
            return -1;
        *answer = {};
        // Any type other than a public address is read as a mapping, since those are the two
        // requests this class sends.
        if (response.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
            answer->kind = NATPMP_ANSWER::PUBLIC_ADDRESS;
            answer->publicAddress = response.pnu.publicaddress.addr.s_addr;
        } else {
            answer->kind = NATPMP_ANSWER::MAPPING;
            answer->privatePort = response.pnu.newportmapping.privateport;
            answer->publicPort = response.pnu.newportmapping.mappedpublicport;
            answer->lifetime = response.pnu.newportmapping.lifetime;
        }
        return 1;
    }

private:
    natpmp_t m_natpmp{};
    bool m_open = false;
};

} // namespace

std::unique_ptr<CNatpmpGateway> PortMapping_NewNatpmp()
{
    return std::make_unique<CNatpmpGatewayLibnatpmp>();
}
