#pragma once
#include <QDialog>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

class QLabel;
class QProgressBar;
class QPushButton;

// The sound-capture check. System sound reaches the client through the
// sound server's loopback: the monitor source of the output sink. Nothing is
// downloaded or installed: the window asks the sound server whether that
// loopback exists and says so, or says what to install. Where there is none
// (or the user cancels the check) sound redirection is switched off:
// "AutoMute" 0, and SoundflowerDownloadFail is posted.
class AudioDriverWindowController : public QDialog {
public:
    explicit AudioDriverWindowController(QWidget* parent = nullptr);
    ~AudioDriverWindowController() override;

    // Starts the check (once per showing).
    void start();

    bool checking() const { return m_checking; }
    bool found() const { return m_found; }
    QString message() const;
    QPushButton* button() const { return fCancelButton; }

private:
    void btnCancelClicked();
    void checkDone(uint64_t check, bool found, const QString& monitor);
    void failed();

    QLabel* m_message;
    QProgressBar* fProgressBar;
    QPushButton* fCancelButton;
    bool m_checking = false;
    bool m_found = false;
    bool m_failureReported = false;
    // Shared with the detached check threads: where a result goes, and which
    // check it must come from (a cancelled one delivers nothing).
    struct ProbeTarget {
        std::mutex lock;
        AudioDriverWindowController* window = nullptr;
        uint64_t check = 0;
    };
    std::shared_ptr<ProbeTarget> m_target;
};

// Shows the window modally, on the main thread, until the user closes it:
// true when the loopback exists.
bool AudioDriverWindow_Run();

// Tests: waits up to timeoutMs until no check runs any more (a cancelled one
// goes on to its end beside the program); true when none runs.
bool AudioDriverWindow_WaitForChecks(int timeoutMs);
