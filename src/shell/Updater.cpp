#include "Updater.h"

#include "ModalWindow.h"
#include "PoClock.h"
#include "PrefUpdateCheck.h"

#include <QMessageBox>

#include <algorithm>

CUpdater& CUpdater::sharedUpdater()
{
    static CUpdater* updater = new CUpdater;  // lives for the process
    return *updater;
}

CUpdater::CUpdater()
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { automaticCheck(); });
}

void CUpdater::setAutomaticallyChecksForUpdates(bool on)
{
    if (on == m_automatic)
        return;
    m_automatic = on;
    if (on)
        schedule();
    else
        m_timer.stop();
}

void CUpdater::schedule()
{
    uint64_t wait = 0;
    if (m_checked) {
        uint64_t since = PoClock_NowMs() - m_lastCheckMs;
        wait = since < uint64_t{kIntervalMs} ? uint64_t{kIntervalMs} - since : 0;
    }
    m_timer.start(static_cast<int>(wait));
}

void CUpdater::automaticCheck()
{
    m_automaticChecks++;
    m_checked = true;
    m_lastCheckMs = PoClock_NowMs();
    schedule();
    PrefUpdate_Check(this, [this](PrefUpdateResult result, const QString&, const QString& text) {
        if (result == PO_UPDATE_NEWER && m_automatic)
            announce(text);
    });
}

void CUpdater::checkForUpdates(std::function<void(const QString&)> done)
{
    m_checked = true;
    m_lastCheckMs = PoClock_NowMs();
    if (m_automatic)
        schedule();
    PrefUpdate_Check(this, [done](PrefUpdateResult, const QString&, const QString& text) { done(text); });
}

void CUpdater::announce(const QString& text)
{
    if (m_notice) {
        m_notice(text);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Information, "RavlonMac", text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    ShellWindow_ShowCentred(box);
}
