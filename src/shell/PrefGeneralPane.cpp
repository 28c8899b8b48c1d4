#include "PrefGeneralPane.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "AudioDriverWindow.h"
#include "HubAccountControls.h"
#include "Markers.h"
#include "PoAgentApp.h"
#include "PoAgentSettings.h"
#include "PoConf.h"
#include "PoNet.h"
#include "PoNet_Utils.h"
#include "PoNotificationCenter.h"
#include "PoSessionIntake.h"
#include "PoTextRules.h"
#include "PoUtils.h"
#include "PrefHttp.h"
#include "PrefNotifications.h"

namespace {

const char* const kLanPortInUse = "Port %1 is in use by another program, so this computer cannot be automatically discovered.";
const char* const kApplying = "\r\nApplying - Please wait a moment.";
const char* const kNetworkDown = "Network connection is down.";
const char* const kHubFailed = "\r\nLogin failed to HUB server";
const char* const kSoundPluginQuestion = "The required plugin is not installed properly. Would you like to install?";

// The record's name: the UTF-16 units before the first zero unit.
QString recordName()
{
    // The bytes are copied under the lock and decoded after it is released, so the lock is held
    // for the memcpy alone.
    uint8_t bytes[sizeof(theApp.m_serverInfo.computerName)];
    {
        std::lock_guard<std::mutex> hold(PoAgent_ServerInfoLock());
        memcpy(bytes, theApp.m_serverInfo.computerName, sizeof(bytes));
    }
    QString name;
    // Units are stored low byte first: 0x41 0x00 gives U+0041, the letter A. The loop ends at a
    // zero unit, at 16 units or at the end of the array, so a name that fills the array needs no
    // terminator.
    for (size_t i = 0; i + 1 < sizeof(theApp.m_serverInfo.computerName) && name.size() < 16; i += 2) {
        char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0)
            break;
        name.append(QChar(unit));
    }
    return name;
}

QString storedText(const char* key)
{
    // The returned buffer is the caller's to free, and QString has made its own copy by then. Null
    // reads as empty text.
    char* stored = PoConf_ReadString(key, "");
    QString text = QString::fromUtf8(stored != nullptr ? stored : "");
    PoUtils_Free(stored);
    return text;
}

// A dotted IPv4 address and nothing else, or empty.
QString parsedAddress(const QByteArray& body)
{
    // Trimming drops a line end after the address. 15 is the longest dotted form, four groups of
    // three digits and three dots, and inet_pton refuses names, ports and shortened forms.
    QByteArray text = body.trimmed();
    in_addr parsed;
    if (text.isEmpty() || text.size() > 15 || inet_pton(AF_INET, text.constData(), &parsed) != 1)
        return {};
    return QString::fromLatin1(text);
}

QGroupBox* box(const QString& title, QWidget* parent)
{
    auto* group = new QGroupBox(title, parent);
    return group;
}

} // namespace

PrefGeneralPane::PrefGeneralPane(PrefSheetHost* sheets, QWidget* parent)
    : QWidget(parent), m_sheets(sheets)
{
    // Basic Information
    QGroupBox* basic = box(tr("Basic Information"), this);
    m_computerName = new QLineEdit(recordName(), basic);
    m_computerNameApply = new QPushButton(tr("Apply"), basic);
    m_publicAddress = new QLineEdit(basic);
    m_publicAddress->setReadOnly(true);
    m_privateAddress = new QLineEdit(basic);
    m_privateAddress->setReadOnly(true);
    m_showInLan = new QCheckBox(tr("Allow this computer to be automatically discovered"), basic);
    m_autoMute = new QCheckBox(tr("Automatically redirect the all sound to Ravlon when remotely connecting"), basic);
    m_autoStart = new QCheckBox(tr("Automatically start with computer power on"), basic);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(m_computerName, 1);
    nameRow->addWidget(m_computerNameApply);
    auto* basicForm = new QFormLayout;
    basicForm->addRow(tr("Computer name :"), nameRow);
    basicForm->addRow(tr("Public IP Address :"), m_publicAddress);
    basicForm->addRow(tr("Private IP Address :"), m_privateAddress);
    auto* basicLayout = new QVBoxLayout(basic);
    basicLayout->addLayout(basicForm);
    basicLayout->addWidget(m_showInLan);
    basicLayout->addWidget(m_autoMute);
    basicLayout->addWidget(m_autoStart);

    // Security Code
    QGroupBox* security = box(tr("Security Code"), this);
    auto* securityDesc = new QLabel(tr("Specify the security code to be used from client to access this computer"), security);
    securityDesc->setWordWrap(true);
    m_securityCode = new QLineEdit(storedText("SecurityCode"), security);
    m_securityCode->setEchoMode(QLineEdit::Password);
    m_securityCodeApply = new QPushButton(tr("Apply"), security);
    auto* codeRow = new QHBoxLayout;
    codeRow->addWidget(m_securityCode, 1);
    codeRow->addWidget(m_securityCodeApply);
    auto* securityForm = new QFormLayout;
    securityForm->addRow(tr("Security Code :"), codeRow);
    auto* securityLayout = new QVBoxLayout(security);
    securityLayout->addWidget(securityDesc);
    securityLayout->addLayout(securityForm);

    m_hub = new HubAccountControls(sheets, this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(basic);
    layout->addWidget(security);
    layout->addWidget(m_hub);
    layout->addStretch(1);

    m_showInLan->setChecked(lanDiscoveryOn());
    m_autoMute->setChecked(g_bAutoMute != 0);
    m_autoStart->setChecked(g_bAutoStart != 0);

    connect(m_computerNameApply, &QPushButton::clicked, this, &PrefGeneralPane::setComputerName);
    connect(m_securityCodeApply, &QPushButton::clicked, this, &PrefGeneralPane::setSecurityCode);
    connect(m_showInLan, &QCheckBox::clicked, this, &PrefGeneralPane::setShowInLan);
    connect(m_autoMute, &QCheckBox::clicked, this, &PrefGeneralPane::setAutoMuteWhenStreaming);
    connect(m_autoStart, &QCheckBox::clicked, this, &PrefGeneralPane::setAutoStart);

    m_nameQuestion.setSingleShot(true);
    connect(&m_nameQuestion, &QTimer::timeout, this, &PrefGeneralPane::nameQuestionTimedOut);

    setIPAddress();
}

void PrefGeneralPane::enableUI(bool enable)
{
    for (QWidget* control : std::initializer_list<QWidget*>{m_computerName, m_computerNameApply, m_showInLan, m_autoMute,
                                                             m_autoStart, m_securityCode, m_securityCodeApply})
        control->setEnabled(enable);
    m_hub->enableUI(enable);
}

void PrefGeneralPane::handleNotification(const QString& name, const QString& text)
{
    if (name == PO_NOTIFY_CHANGE_COMPUTER_NAME_DID_END) {
        // A late answer to a question that already ended is not shown.
        if (!m_nameQuestion.isActive())
            return;
        m_nameQuestion.stop();
        QTimer::singleShot(kConfirmDelayMs, this, [this, text] { m_sheets->changeAlertMsg(text); });
    } else if (name == PO_NOTIFY_CHANGE_SECURITY_CODE_DID_END) {
        QTimer::singleShot(kConfirmDelayMs, this, [this, text] { m_sheets->changeAlertMsg(text); });
    } else if (name == PO_NOTIFY_CHANGE_IP_ADDRESS_DID_END) {
        setIPAddress();
    } else if (name == PO_NOTIFY_SOUNDFLOWER_DOWNLOAD_FAIL) {
        soundRedirectionOff();
    } else {
        if (name == PO_NOTIFY_SHOW_HUB_REPLY_WITH_NO_DELAY)
            m_nameQuestion.stop();  // the hub refused the name
        m_hub->handleNotification(name, text);
    }
}

void PrefGeneralPane::setIPAddress()
{
    char* local = PoNet_GetIpAddressString(PoNet_GetLocalIpAddress());
    QString localText = QString::fromLatin1(local != nullptr ? local : "0.0.0.0");
    PoUtils_Free(local);

    // Each call takes a new number. If call 2 starts while lookup 1 is out, lookup 1 later
    // compares 1 with 2 and returns without touching the fields or emitting the signal.
    int generation = ++m_lookupGeneration;
    m_publicLookup.clear();
    // Without a network no lookup starts, so publicAddressLookupEnded is not emitted for this
    // call.
    if (localText == "0.0.0.0" || g_bIsInternetAvailable == 0) {
        m_publicAddress->setText(tr(kNetworkDown));
        m_privateAddress->setText(tr(kNetworkDown));
        return;
    }
    m_privateAddress->setText(localText);
    // Until the lookup answers, and when it fails, the public field shows
    // the local address; the lookup's own result is kept apart.
    m_publicAddress->setText(localText);

    char* host = PoSettings_ReadString(PO_SETTING_PUBLIC_ADDRESS_HOST);
    // An unusable host setting gives an empty URL, which PrefHttp_Get reports as a failure, so it
    // takes the same path as a lookup that got no answer.
    QUrl url = PrefHttp_UrlOfHost(QString::fromUtf8(host != nullptr ? host : ""), "/getmyip.php");
    PoUtils_Free(host);
    PrefHttp_Get(this, url, kPublicAddressTimeoutMs, [this, generation](bool ok, const QByteArray& body) {
        if (generation != m_lookupGeneration)
            return;
        QString address = ok ? parsedAddress(body) : QString();
        // Set to empty on failure: the field then keeps the local address, while
        // publicAddressLookup() tells that no public one is known.
        m_publicLookup = address;
        if (!address.isEmpty())
            m_publicAddress->setText(address);
        // Emitted last, so a slot that reads publicAddressLookup() gets the new value.
        emit publicAddressLookupEnded();
    });
}

void PrefGeneralPane::setComputerName()
{
    // The name travels as 16 UTF-16 units, whatever it takes as UTF-8.
    QByteArray name = m_computerName->text().toUtf8();
    switch (PoText_Check(name.constData(), 1, 16, PO_TEXT_ANY_BYTES)) {
    case PO_TEXT_EMPTY:
        m_sheets->showAlert(tr("Computer name field is empty."));
        m_computerName->clear();
        return;
    case PO_TEXT_TOO_SHORT:
    case PO_TEXT_TOO_LONG:
        m_sheets->showAlert(tr("Computer name is too long (max 16 character)."));
        m_computerName->clear();
        return;
    case PO_TEXT_OK:
        break;
    }
    m_sheets->showWaitingAlert(tr(kApplying));
    m_nameQuestion.start(kNameQuestionTimeoutMs);
    PoNotification_Post(PO_NOTIFY_CHANGE_COMPUTER_NAME, name.constData());
}

// The timer is single-shot and so inactive once this runs; an answer that comes later is ignored
// by handleNotification.
void PrefGeneralPane::nameQuestionTimedOut()
{
    // The hub never answered: the name waiting for its word is dropped.
    PoConf_Remove("ComputerNameTmp");
    m_sheets->changeAlertMsg(tr(kHubFailed));
}

void PrefGeneralPane::setSecurityCode()
{
    QByteArray code = m_securityCode->text().toUtf8();
    const char* message = nullptr;
    switch (PoText_Check(code.constData(), 8, 16)) {
    case PO_TEXT_EMPTY:
        message = "Security Code field is empty.";
        break;
    case PO_TEXT_TOO_SHORT:
        message = "Security code is too short.";
        break;
    case PO_TEXT_TOO_LONG:
        message = "Security code is too long (max 16 character).";
        break;
    case PO_TEXT_OK:
        break;
    }
    // message stays null when the code passed. A refusal clears the field and posts nothing, so no
    // change is asked for.
    if (message != nullptr) {
        m_sheets->showAlert(tr(message));
        m_securityCode->clear();
        return;
    }
    m_sheets->showWaitingAlert(tr(kApplying));
    PoNotification_Post(PO_NOTIFY_CHANGE_SECURITY_CODE, code.constData());
}

// Discovery as it really is: switched on, and its responder running (at
// start another program may have held the port).
bool PrefGeneralPane::lanDiscoveryOn()
{
    return g_bShowInLan != 0 && g_hBRDSocket.load() != nullptr;
}

void PrefGeneralPane::setShowInLan()
{
    if (lanDiscoveryOn()) {
        theApp.MyWriteProfileInt("Option", "ShowInLan", 0);
        g_bShowInLan = 0;
        PoNet_BroadcastRelease(g_hBRDSocket.exchange(nullptr));
    } else {
        PoNet_BroadcastRelease(g_hBRDSocket.exchange(nullptr));
        BRDSOCKET* responder = PoNet_BroadcastInit(NetworkCallback, theApp.m_pStreamer);
        if (responder != nullptr) {
            PoNet_BroadcastRelease(g_hBRDSocket.exchange(responder));
            theApp.MyWriteProfileInt("Option", "ShowInLan", 1);
            g_bShowInLan = 1;
        } else {
            // Another program holds the port: discovery stays off, and the
            // user is told why.
            theApp.MyWriteProfileInt("Option", "ShowInLan", 0);
            g_bShowInLan = 0;
            m_sheets->showAlert(tr(kLanPortInUse).arg(PO_BROADCAST_PORT));
        }
    }
    m_showInLan->setChecked(lanDiscoveryOn());
}

void PrefGeneralPane::setAutoMuteWhenStreaming()
{
    if (g_bAutoMute != 0) {
        m_soundCheck.cancel();
        soundRedirectionOff();
        return;
    }
    theApp.MyWriteProfileInt("Option", "AutoMute", 1);
    g_bAutoMute = 1;
    m_autoMute->setChecked(true);
    checkSoundflowerInstalled();
}

void PrefGeneralPane::checkSoundflowerInstalled()
{
    // The loopback is the sound server's monitor of the default output.
    m_soundCheck.start([this](const QString& monitor) {
        if (!monitor.isEmpty() || g_bAutoMute == 0)
            return;
        m_sheets->showQuestion(tr(kSoundPluginQuestion), [this](bool yes) {
            if (!yes) {
                soundRedirectionOff();
                return;
            }
            if (g_bAutoMute == 0)
                return;  // switched off meanwhile
            // The check window says what to install; when it finds no
            // loopback either, its SoundflowerDownloadFail switches the
            // box off.
            AudioDriverWindow_Run();
        });
    });
}

void PrefGeneralPane::soundRedirectionOff()
{
    theApp.MyWriteProfileInt("Option", "AutoMute", 0);
    g_bAutoMute = 0;
    m_autoMute->setChecked(false);
}

void PrefGeneralPane::setAutoStart()
{
    if (g_bAutoStart != 0) {
        theApp.MyWriteProfileInt("Option", "AutoStartAtWindowStart", 0);
        g_bAutoStart = 0;
        // The marker works the other way round from the setting: it is created when auto start is
        // turned off and removed when it is turned on, so the two must change together.
        PoMarker_Create(PO_MARKER_NO_AUTO_START);
    } else {
        theApp.MyWriteProfileInt("Option", "AutoStartAtWindowStart", 1);
        g_bAutoStart = 1;
        PoMarker_Remove(PO_MARKER_NO_AUTO_START);
    }
    m_autoStart->setChecked(g_bAutoStart != 0);
}
