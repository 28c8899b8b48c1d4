#pragma once
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <vector>

#include "MainThreadInbox.h"
#include "PrefSheet.h"

class QActionGroup;
class QStackedWidget;
class QToolBar;
class PrefGeneralPane;
class PrefAdvancedPane;
class PrefMultimediaPane;
class PrefAboutPane;

// The settings window: a tool bar of four checkable pane actions over the
// panes; the chosen pane is remembered in "SelectedPrefView". It observes
// the notifications of the shell from its creation to its destruction and
// hands each to the main thread; its sheets are window-modal dialogs.
class PreferenceWindowController : public QMainWindow, public PrefSheetHost {
    Q_OBJECT
public:
    explicit PreferenceWindowController(QWidget* parent = nullptr);
    ~PreferenceWindowController() override;

    // The process's one window, created on first use (main thread).
    static PreferenceWindowController* instance();

    // "TOOLBAR_GENERAL", "TOOLBAR_ADVANCED", "TOOLBAR_MULTIMEDIA" or
    // "TOOLBAR_INFO"; NULL restores the remembered pane.
    void setPrefView(const char* identifier);
    QString selectedIdentifier() const;
    // Enables or disables the controls that need serving.
    void enableUIController(bool enable);

    PrefGeneralPane* generalPane() const { return m_general; }
    PrefAdvancedPane* advancedPane() const { return m_advanced; }
    PrefMultimediaPane* multimediaPane() const { return m_multimedia; }
    PrefAboutPane* aboutPane() const { return m_about; }
    QToolBar* toolBar() const { return m_toolBar; }

    // PrefSheetHost
    void showAlert(const QString& message) override;
    void showMessageAlert(const QString& message) override;
    void showWaitingAlert(const QString& message) override;
    void changeAlertMsg(const QString& text) override;
    void showQuestion(const QString& message, std::function<void(bool)> answer) override;
    PrefSheet* showSheet(PrefSheet::Kind kind, const QString& message) override;
    PrefSheet* currentSheet() const override;
    // A waiting sheet is up (waiting or showing its result).
    bool isWaitingAlertUp() const;

    // Runs work on the main thread (from any thread).
    void postToMainThread(std::function<void()> work) { m_inbox.post(std::move(work)); }
    // One observed notification, on the main thread.
    void handleNotification(const QString& name, const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:

    QToolBar* m_toolBar;
    QActionGroup* m_paneActions;
    QStackedWidget* m_stack;
    PrefGeneralPane* m_general;
    PrefAdvancedPane* m_advanced;
    PrefMultimediaPane* m_multimedia;
    PrefAboutPane* m_about;
    QPointer<PrefSheet> m_sheet;
    QPointer<PrefSheet> m_waitingAlert;
    std::vector<int> m_observers;
    CMainThreadInbox m_inbox;
};

// Shows the settings window centred and in front (the status menu's "Preference").
void PreferenceWindow_Show();
