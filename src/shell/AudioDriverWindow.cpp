/*
 * Checks on a separate thread whether the sound server offers a loopback, and shows the answer in
 * a modal dialog. AudioDriverWindow_Run reuses one window and calls start, which numbers the check
 * and launches a detached thread; the result comes back as a queued call to checkDone, which shows
 * it and calls failed when nothing was found. The window pointer and current number sit in the
 * shared ProbeTarget under its lock, so a cancelled check or a destroyed window receives nothing.
 */
#include "AudioDriverWindow.h"

#include "SoundLoopback.h"
#include "ModalWindow.h"
#include "PoAgentApp.h"
#include "PoNotificationCenter.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

AudioDriverWindowController* g_pAudioDriverWindow = nullptr;

constexpr const char* kNotifyDownloadFail = "SoundflowerDownloadFail";

// Checks still running, for the tests' wait.
std::mutex g_checksLock;
std::condition_variable g_checksEnded;
int g_checksRunning = 0;

} // namespace

AudioDriverWindowController::AudioDriverWindowController(QWidget* parent)
    : QDialog(parent), m_target(std::make_shared<ProbeTarget>())
{
    m_target->window = this;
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
    // Closing the window, or Escape, is the button while checking, else OK.
    connect(this, &QDialog::rejected, this, [this] {
        // After a successful check, closing the window must not switch sound redirection off,
        // hence the test.
        if (m_checking || !m_found)
            failed();
    });
}

AudioDriverWindowController::~AudioDriverWindowController()
{
    {
        // A check still running delivers nothing from here on.
        std::lock_guard<std::mutex> hold(m_target->lock);
        m_target->window = nullptr;
    }
    if (g_pAudioDriverWindow == this)
        g_pAudioDriverWindow = nullptr;
}

QString AudioDriverWindowController::message() const
{
    return m_message->text();
}

void AudioDriverWindowController::start()
{
    m_checking = true;
    m_found = false;
    m_failureReported = false;
    m_message->setText(tr("Looking for the loopback of the sound output (the monitor of the default sink)..."));
    fProgressBar->show();
    fCancelButton->setText(tr("Cancel"));
    uint64_t check;
    {
        std::lock_guard<std::mutex> hold(m_target->lock);
        // The first start makes this 1 and a cancel makes it 2, so a late result carrying 1 no
        // longer matches.
        check = ++m_target->check;
    }
    // The sound server may take its time: the check runs beside the window.
    {
        std::lock_guard<std::mutex> hold(g_checksLock);
        // Counted before the thread exists, so a wait begun right after start cannot see zero too
        // early.
        g_checksRunning++;
    }
    // The thread holds its own reference to the target, which therefore outlives the window if
    // need be.
    std::thread([target = m_target, check] {
        // Bounded inside: it gives up when the server does not answer in time.
        std::string monitor = SoundLoopback_OutputMonitor();
        bool found = !monitor.empty();
        QString name = QString::fromStdString(monitor);
        {
            // Held across the post as well: the destructor needs this lock to clear the pointer,
            // so the window cannot go away between the test and the call.
            std::lock_guard<std::mutex> hold(target->lock);
            AudioDriverWindowController* window = target->window;
            if (window != nullptr && target->check == check)
                QMetaObject::invokeMethod(
                    window, [window, check, found, name] { window->checkDone(check, found, name); },
                    Qt::QueuedConnection);
        }
        // The count drops only after the post, so a finished wait means results are queued, though
        // perhaps not yet handled.
        std::lock_guard<std::mutex> hold(g_checksLock);
        g_checksRunning--;
        g_checksEnded.notify_all();
    }).detach();
}

void AudioDriverWindowController::checkDone(uint64_t check, bool found, const QString& monitor)
{
    {
        // The thread compared the numbers before posting, but a cancel can come while the call
        // waits in the queue. The lock ends with this block because failed() takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> hold(m_target->lock);
        if (check != m_target->check)
            return;  // cancelled meanwhile
    }
    if (!m_checking)
        return;
    m_checking = false;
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
    m_checking = false;
    // After a failed check, OK rejects the dialog and leads here again; the flag keeps the
    // notification to one per start.
    if (m_failureReported)
        return;
    m_failureReported = true;
    {
        std::lock_guard<std::mutex> hold(m_target->lock);
        ++m_target->check;  // a result still to come is stale
    }
    // The running flag and the stored option change together, before the post, so an observer
    // reading either finds 0.
    g_bAutoMute = 0;
    theApp.MyWriteProfileInt("Option", "AutoMute", 0);
    PoNotification_Post(kNotifyDownloadFail, nullptr);
}

void AudioDriverWindowController::btnCancelClicked()
{
    // While checking: cancel, a failure. Afterwards: OK.
    if (m_checking) {
        // Emits rejected, whose handler calls failed(), so the button and Escape take the same
        // path.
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
    std::unique_lock<std::mutex> hold(g_checksLock);
    // Returns at once when the count is already zero, and false if checks still run at the
    // timeout.
    return g_checksEnded.wait_for(hold, std::chrono::milliseconds(timeoutMs), [] { return g_checksRunning == 0; });
}
