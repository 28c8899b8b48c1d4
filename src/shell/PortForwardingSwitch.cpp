/*
 * Switches port forwarding on or off from a checkbox while the window stays responsive. A click
 * opens a sheet and starts a worker that calls Run, which tries a UPnP gateway first and NAT-PMP
 * only if none is found. Progress and the outcome return through m_inbox, so the widgets and
 * m_working are touched on the main thread alone. The setting and the mapper are changed on the
 * worker, before the outcome is posted.
 */
#include "PortForwardingSwitch.h"

#include <arpa/inet.h>

#include <chrono>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "PoAgentApp.h"
#include "PortMapping.h"
#include "PrefLinks.h"

namespace {

constexpr int kDiscoveryWaitMs = 2000;
constexpr int kNatpmpWaitMs = 2000;
constexpr uint32_t kNatpmpLifetime = 3600;  // the mapper renews it

const char* const kNotFound = "No UPnP or NAT-PMP compatible device was found.";
const char* const kDeleted = "Port forwarding settings has been deleted.";
const char* const kDoubleNat = "Possible double NAT detected. Must be set manually.";
const char* const kMoreInfo = "For more information, press the help button.";
const char* const kConfigured = "Port forwarding settings were configured.";
const char* const kFailed = "Setting up port forwarding failed.";

// Changes the running flag and the saved setting together, so that they agree after a restart.
void storeForwarding(bool on)
{
    g_bAutoPortforward = on ? 1 : 0;
    theApp.MyWriteProfileInt("Option", "AutoPortforward", on ? 1 : 0);
}

// Two dotted addresses that both parse and differ.
bool differ(const std::string& a, const std::string& b)
{
    // False also when either text does not parse. An empty, unknown public address therefore does
    // not count as a difference.
    in_addr x, y;
    return inet_pton(AF_INET, a.c_str(), &x) == 1 && inet_pton(AF_INET, b.c_str(), &y) == 1 && x.s_addr != y.s_addr;
}

// The next NAT-PMP answer of the wanted kind within the wait, or false.
bool natpmpAnswer(CNatpmpGateway* gateway, int kind, NATPMP_ANSWER* answer)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNatpmpWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        int r = gateway->ReadResponse(answer);
        if (r < 0)
            return false;
        // An answer of another kind is discarded and the polling goes on, every 20 ms until the
        // time is up. A negative result ends the wait at once.
        if (r == 1 && answer->kind == kind)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

PortForwardingSwitch::Outcome viaUpnp(CUpnpGateway* gateway, const std::string& lan, bool wasOn, int port,
                                      const std::string& publicAddress, const std::function<void()>& mapping)
{
    if (wasOn) {
        // Only mappings that point at this computer are ours to remove.
        for (PORTMAP_PROTOCOL protocol : {PORTMAP_TCP, PORTMAP_UDP}) {
            std::string client;
            int internal = 0;
            if (gateway->GetMapping(port, protocol, &client, &internal) == 1 && client == lan)
                gateway->DeleteMapping(port, protocol);
        }
        PoAgent_StopPortForwarding();
        storeForwarding(false);
        return {kDeleted, {}, false, false};
    }
    std::string external;
    // A router whose outer address is not the one seen from the internet probably sits behind
    // another router, where a mapping on it alone would not help. This is tested before any
    // mapping is added. If the router gives no address, the test is skipped.
    if (gateway->ExternalAddress(&external) == 0 && differ(external, publicAddress)) {
        storeForwarding(false);
        return {kDoubleNat, kMoreInfo, true, false};
    }
    if (mapping)
        mapping();
    std::string description = "RavlonMac at " + std::to_string(port);
    // Both protocols are tried whatever the first one returns, and one success is enough for the
    // good message. The results choose only the message: the mapper is started and the setting
    // stored as on in either case.
    int tcp = gateway->AddMapping(port, PORTMAP_TCP, lan.c_str(), description.c_str());
    int udp = gateway->AddMapping(port, PORTMAP_UDP, lan.c_str(), description.c_str());
    PoAgent_StartPortForwarding();
    storeForwarding(true);
    return {tcp == 0 || udp == 0 ? kConfigured : kFailed, {}, false, true};
}

PortForwardingSwitch::Outcome viaNatpmp(CNatpmpGateway* gateway, bool wasOn, int port, const std::function<void()>& mapping)
{
    if (wasOn) {
        // A NAT-PMP gateway only changes this computer's own mappings.
        for (PORTMAP_PROTOCOL protocol : {PORTMAP_TCP, PORTMAP_UDP}) {
            NATPMP_ANSWER answer;
            // In NAT-PMP a lifetime of 0 asks for the mapping to be removed. The answer is waited
            // for but not judged, so forwarding is switched off even when the gateway stays
            // silent.
            if (gateway->SendMappingRequest(protocol, static_cast<uint16_t>(port), static_cast<uint16_t>(port), 0) == 0)
                natpmpAnswer(gateway, NATPMP_ANSWER::MAPPING, &answer);
        }
        PoAgent_StopPortForwarding();
        storeForwarding(false);
        return {kDeleted, {}, false, false};
    }
    if (mapping)
        mapping();
    bool mapped = false;
    for (PORTMAP_PROTOCOL protocol : {PORTMAP_TCP, PORTMAP_UDP}) {
        NATPMP_ANSWER answer;
        // The answer to one request is awaited before the next is sent, which can take up to 2
        // seconds for each protocol. One confirmed mapping counts as success.
        if (gateway->SendMappingRequest(protocol, static_cast<uint16_t>(port), static_cast<uint16_t>(port), kNatpmpLifetime) == 0 &&
            natpmpAnswer(gateway, NATPMP_ANSWER::MAPPING, &answer))
            mapped = true;
    }
    PoAgent_StartPortForwarding();
    storeForwarding(true);
    return {mapped ? kConfigured : kFailed, {}, false, true};
}

} // namespace

PortForwardingSwitch::Outcome PortForwardingSwitch::Run(bool wasOn, int port, const std::string& publicAddress,
                                                       const std::function<void()>& mapping)
{
    std::unique_ptr<CUpnpGateway> upnp = PortMapping_NewUpnp();
    std::string lan;
    // Once a UPnP gateway is found its outcome is final; a failure there does not lead on to
    // NAT-PMP.
    if (upnp && upnp->Discover(kDiscoveryWaitMs, &lan)) {
        Outcome outcome = viaUpnp(upnp.get(), lan, wasOn, port, publicAddress, mapping);
        upnp->Release();
        return outcome;
    }
    if (upnp)
        upnp->Release();

    std::unique_ptr<CNatpmpGateway> natpmp = PortMapping_NewNatpmp();
    NATPMP_ANSWER answer;
    // The public-address request also serves as discovery: an answer within the wait shows that
    // the gateway speaks NAT-PMP.
    if (natpmp && natpmp->Open() == 0 && natpmp->SendPublicAddressRequest() == 0 &&
        natpmpAnswer(natpmp.get(), NATPMP_ANSWER::PUBLIC_ADDRESS, &answer)) {
        // The address matters only for new mappings; removal goes ahead without comparing it.
        if (!wasOn) {
            char text[INET_ADDRSTRLEN] = {};
            in_addr address{answer.publicAddress};
            inet_ntop(AF_INET, &address, text, sizeof(text));
            if (differ(text, publicAddress)) {
                storeForwarding(false);
                return {kDoubleNat, kMoreInfo, true, false};
            }
        }
        return viaNatpmp(natpmp.get(), wasOn, port, mapping);
    }

    // With no gateway to ask, forwarding ends up off even if it was on before.
    PoAgent_StopPortForwarding();
    storeForwarding(false);
    return {kNotFound, {}, false, false};
}

PortForwardingSwitch::PortForwardingSwitch(PrefSheetHost* sheets, std::function<QString()> publicAddress, QWidget* parent)
    : QGroupBox(tr("Enable Remote Access (3G,4G)"), parent), m_sheets(sheets), m_publicAddress(std::move(publicAddress))
{
    m_check = new QCheckBox(tr("Automatically configure port forwarding"), this);
    m_check->setChecked(g_bAutoPortforward != 0);
    m_label = new QLabel(tr("This option will enable  to access your PC over the internet using 3G/4G.\r\n"
                            "If you failed to setup up, then click \"Help\" button.").replace("\r\n", "\n"),
                         this);
    m_label->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_check);
    layout->addWidget(m_label);
    // Uses clicked, which Qt does not emit for setChecked, so the corrections made in code do not
    // start another run.
    connect(m_check, &QCheckBox::clicked, this, &PortForwardingSwitch::setAutoPortforwarding);
}

PortForwardingSwitch::~PortForwardingSwitch()
{
    // The worker uses this object and its inbox, so it must end before the members are destroyed.
    if (m_worker.joinable())
        m_worker.join();
}

void PortForwardingSwitch::enableUI(bool enable)
{
    m_check->setEnabled(enable);
    m_label->setEnabled(enable);
}

void PortForwardingSwitch::setAutoPortforwarding()
{
    // The click has already flipped the box; flip it back, as the run under way decides its final
    // state.
    if (m_working) {
        m_check->setChecked(!m_check->isChecked());
        return;
    }
    // Taken from the flag and not from the checkbox, which already shows the new state.
    bool wasOn = g_bAutoPortforward != 0;
    m_sheet = m_sheets->showSheet(PrefSheet::WAITING,
                                  wasOn ? tr("Removing port mapping...") : tr("Looking for UPnP or NAT-PMP compatible device(s)..."));
    connect(m_sheet, &QDialog::finished, this, [](int result) {
        if (result == PrefSheet::ANSWER_HELP)
            PrefLinks_Open(PrefLinks_DoubleNatFaq());
    });
    // Read here, on the main thread, before the worker starts.
    std::string publicAddress = m_publicAddress ? m_publicAddress().toStdString() : std::string();
    int port = g_nServerPort.load();
    // A finished thread stays joinable, and assigning over a joinable std::thread terminates the
    // program. The wait is short, since m_working is cleared by the last thing the worker posts.
    if (m_worker.joinable())
        m_worker.join();
    m_working = true;
    m_worker = std::thread([wasOn, port, publicAddress, this] {
        auto mapping = [this, port] {
            // Runs on the worker, so the sheet is reached through the inbox. Posting order puts
            // this message before the outcome's.
            m_inbox.post([this, port] {
                if (!m_sheet.isNull())
                    m_sheet->setMessage(tr("Setting up port forwarding of port %1...").arg(port));
            });
        };
        Outcome outcome = Run(wasOn, port, publicAddress, mapping);
        m_inbox.post([this, outcome] {
            m_working = false;
            m_check->setChecked(outcome.on);
            // The QPointer turns null if the sheet has been destroyed in the meantime; the
            // checkbox and the finished signal are still handled.
            if (!m_sheet.isNull()) {
                m_sheet->setMessage(tr(outcome.message.toUtf8().constData()));
                m_sheet->setInformativeText(tr(outcome.informative.toUtf8().constData()));
                m_sheet->finish(outcome.withHelp);
            }
            emit finished();
        });
    });
}
