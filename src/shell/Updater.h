#pragma once
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>

// The program's updater, one for the process (main thread). With automatic
// checks on it asks once when they are switched on (or when a day has passed
// since its last check in this run) and then once a day; an automatic check
// speaks only when it finds a newer version. A check at once ("Check for
// now") counts as the last check too. What a check asks: PrefUpdate_Check.
class CUpdater : public QObject {
public:
    static CUpdater& sharedUpdater();

    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyChecksForUpdates() const { return m_automatic; }
    // An automatic check is scheduled.
    bool automaticCheckScheduled() const { return m_timer.isActive(); }
    // Milliseconds until the scheduled check, -1 when none is.
    int msUntilAutomaticCheck() const { return m_timer.isActive() ? m_timer.remainingTime() : -1; }

    // A check at once: done gets the text to show.
    void checkForUpdates(std::function<void(const QString& text)> done);

    // How an automatic check shows a newer version: by default a message
    // box. Tests pass their own; an empty function restores the box.
    void setNotice(std::function<void(const QString& text)> notice) { m_notice = std::move(notice); }
    // Automatic checks begun so far.
    int automaticChecks() const { return m_automaticChecks; }

    static constexpr int kIntervalMs = 24 * 60 * 60 * 1000;

private:
    CUpdater();
    void automaticCheck();
    // The next automatic check, a day after the last check (at once when
    // there was none).
    void schedule();
    void announce(const QString& text);

    QTimer m_timer;
    bool m_automatic = false;
    bool m_checked = false;
    uint64_t m_lastCheckMs = 0;
    int m_automaticChecks = 0;
    std::function<void(const QString&)> m_notice;
};
