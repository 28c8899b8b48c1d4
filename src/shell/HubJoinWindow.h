#pragma once
#include <QDialog>
#include <QString>
#include <QTimer>

class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

// The hub join window of a first start: the user enters a hub account and
// joins (registers it at the hub), or skips. The hub's replies arrive as
// notifications of the message-queue handler; the wait for them runs on
// timers, so the window stays responsive: 5 s for the first attempt, then
// the same command once more by TCP and 5 s more. An account that exists
// already counts as joined only when its password logs in.
class HubSettingWindowController : public QDialog {
public:
    explicit HubSettingWindowController(QWidget* parent = nullptr);
    ~HubSettingWindowController() override;

    // Fills the fields from the settings and marks the window open.
    void prepare();

    QLineEdit* idField() const { return fIDField; }
    QLineEdit* passwordField() const { return fPWField; }
    QPushButton* joinButton() const { return fRegisterButton; }
    QPushButton* skipButton() const { return fSkipButton; }
    // The sheet over the form: its text as given (results begin with
    // "\r\n"), whether it is up, whether it still waits for the hub.
    QString sheetText() const { return m_sheetText; }
    bool sheetShown() const;
    bool waiting() const { return m_phase != PHASE_IDLE; }
    QPushButton* sheetButton() const { return m_sheetOk; }

    void registerButtonClicked();
    void skipButtonClicked();

    void done(int result) override;
    // A notification of the message-queue handler, handed to the main thread.
    void hubNotificationOnMain(const QString& name, const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum Phase { PHASE_IDLE, PHASE_REGISTERING, PHASE_LOGGING_IN };

    bool doHubCommon();
    bool validateField(QLineEdit* field, const char* emptyMessage, const char* longMessage);
    void startAttempts(Phase phase);
    void sendCommand();
    void attemptTimedOut();
    void endForce();
    void showSheet(const QString& text, bool waiting);
    void changeAlertMsg(const QString& text);
    void closeSheet();
    void joined();

    QLabel* fWindowLabel;
    QGroupBox* fBox;
    QLabel* fBoxDescLabel;
    QLabel* fIDLabel;
    QLabel* fPWLabel;
    QLineEdit* fIDField;
    QLineEdit* fPWField;
    QPushButton* fRegisterButton;
    QLabel* fBoxDescLabel2;
    QPushButton* fSkipButton;
    QWidget* m_form;
    QWidget* m_sheet;
    QLabel* m_sheetLabel;
    QProgressBar* m_pWaitingProgressIndic;
    QPushButton* m_sheetOk;
    QString m_sheetText;

    Phase m_phase = PHASE_IDLE;
    int m_attempt = 0;
    bool m_forced = false;
    bool m_closing = false;
    QTimer m_replyTimer;
    int m_observer = -1;
};

// Wait for a hub reply per attempt.
constexpr int PO_HUB_JOIN_REPLY_WAIT_MS = 5000;

// OSX_ShowHubSettingWindow, on the main thread: on a first start shows the
// window modally until the user joined or skipped; otherwise nothing.
void HubJoinWindow_Run();
