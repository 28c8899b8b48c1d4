#pragma once
#include <QDialog>
#include <QString>

#include "LoopbackProbe.h"

class QLabel;
class QProgressBar;
class QPushButton;

// The sound-capture check. System sound reaches the client through the
// sound server's loopback: the monitor source of the output sink. Nothing is
// downloaded or installed: the window asks the sound server whether that
// loopback exists and says so, or says what to install. Where there is none
// sound redirection is switched off: "AutoMute" 0, and
// SoundflowerDownloadFail is posted. Cancelling the check (the button, Escape
// or closing the window while it runs) changes and posts nothing.
class AudioDriverWindowController : public QDialog {
public:
    explicit AudioDriverWindowController(QWidget* parent = nullptr);
    ~AudioDriverWindowController() override;

    // Starts the check (once per showing).
    void start();

    bool checking() const { return m_probe.checking(); }
    bool found() const { return m_found; }
    QString message() const;
    QPushButton* button() const { return fCancelButton; }

private:
    void btnCancelClicked();
    void checkDone(const QString& monitor);
    void failed();

    QLabel* m_message;
    QProgressBar* fProgressBar;
    QPushButton* fCancelButton;
    bool m_found = false;
    bool m_failureReported = false;
    CLoopbackProbe m_probe{this};
};

// Shows the window modally, on the main thread, until the user closes it:
// true when the loopback exists.
bool AudioDriverWindow_Run();

// Tests: waits up to timeoutMs until no check runs any more (a cancelled one
// goes on to its end beside the program); true when none runs.
bool AudioDriverWindow_WaitForChecks(int timeoutMs);
