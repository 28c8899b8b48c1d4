#include "AudioDriverWindow.h"

#include "ModalWindow.h"
#include "PoAgentApp.h"
#include "PoNotificationCenter.h"
#include "PrefNotifications.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

AudioDriverWindowController* g_pAudioDriverWindow = nullptr;

} // namespace

AudioDriverWindowController::AudioDriverWindowController(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Checking system sound..."));
    setModal(true);
    m_message = new QLabel;
    m_message->setWordWrap(true);
    m_message->setMinimumWidth(420);
    fProgressBar = new QProgressBar;
    fProgressBar->setRange(0, 0);  // the check cannot be shown as a fraction
    fProgressBar->setTextVisible(false);
    fCancelButton = new QPushButton;
    fCancelButton->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(fCancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_message);
    layout->addWidget(fProgressBar);
    layout->addLayout(buttons);
    connect(fCancelButton, &QPushButton::clicked, this, [this] { btnCancelClicked(); });
    // Closing the window, or Escape, is the button: while checking it
    // cancels, and nothing changes.
    connect(this, &QDialog::rejected, this, [this] { m_probe.cancel(); });
}

AudioDriverWindowController::~AudioDriverWindowController()
{
    if (g_pAudioDriverWindow == this)
        g_pAudioDriverWindow = nullptr;
}

QString AudioDriverWindowController::message() const
{
    return m_message->text();
}

void AudioDriverWindowController::start()
{
    m_found = false;
    m_failureReported = false;
    m_message->setText(tr("Looking for the loopback of the sound output (the monitor of the default sink)..."));
    fProgressBar->show();
    fCancelButton->setText(tr("Cancel"));
    m_probe.start([this](const QString& monitor) { checkDone(monitor); });
}

void AudioDriverWindowController::checkDone(const QString& monitor)
{
    bool found = !monitor.isEmpty();
    m_found = found;
    fProgressBar->hide();
    fCancelButton->setText(tr("OK"));
    if (found) {
        m_message->setText(tr("System sound can be captured: the sound server's loopback \"%1\" gives back what "
                              "is played.")
                               .arg(monitor));
    } else {
        m_message->setText(tr("No PulseAudio or PipeWire sound server with a loopback (a monitor of the default "
                              "output) answers, so system sound cannot be sent. Install and start PulseAudio "
                              "(package pulseaudio) or PipeWire's Pulse server (package pipewire-pulse), then "
                              "switch sound redirection on again in the settings."));
        failed();
    }
    adjustSize();
}

void AudioDriverWindowController::failed()
{
    if (m_failureReported)
        return;
    m_failureReported = true;
    g_bAutoMute = 0;
    theApp.MyWriteProfileInt("Option", "AutoMute", 0);
    PoNotification_Post(PO_NOTIFY_SOUNDFLOWER_DOWNLOAD_FAIL, nullptr);
}

void AudioDriverWindowController::btnCancelClicked()
{
    // While checking: cancel. Afterwards: OK.
    if (m_probe.checking()) {
        reject();
        return;
    }
    if (m_found)
        accept();
    else
        reject();
}

bool AudioDriverWindow_Run()
{
    // Created on first use and kept for later calls; start() resets its state each time.
    if (g_pAudioDriverWindow == nullptr)
        g_pAudioDriverWindow = new AudioDriverWindowController;
    g_pAudioDriverWindow->start();
    return ModalWindow_Run(g_pAudioDriverWindow) == QDialog::Accepted;
}

bool AudioDriverWindow_WaitForChecks(int timeoutMs)
{
    return CLoopbackProbe::WaitForAll(timeoutMs);
}
