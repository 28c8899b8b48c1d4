#pragma once
#include <QDialog>
#include <functional>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;

// A sheet of the settings window: a window-modal dialog with the program's
// icon, a message, an informative text, an optional busy bar and its
// buttons. While the bar runs no button shows and Escape does nothing, so
// the user cannot dismiss it.
class PrefSheet : public QDialog {
    Q_OBJECT
public:
    enum Kind {
        ALERT,     // message and OK
        WAITING,   // message and the busy bar, no button
        QUESTION,  // message, "Yes" (default) and "No"
    };
    PrefSheet(QWidget* window, Kind kind, const QString& message);

    QString message() const;
    void setMessage(const QString& text);
    QString informativeText() const;
    void setInformativeText(const QString& text);
    // Stops and removes the bar and shows OK (and "Help" when asked).
    void finish(bool withHelp = false);
    bool isBusy() const;

    QPushButton* okButton() const { return m_ok; }
    QPushButton* helpButton() const { return m_help; }
    QPushButton* yesButton() const { return m_yes; }
    QPushButton* noButton() const { return m_no; }

    // The answer codes of done().
    enum { ANSWER_OK = 1, ANSWER_HELP = 2, ANSWER_YES = 3, ANSWER_NO = 4 };

public slots:
    void reject() override;

private:
    QLabel* m_message;
    QLabel* m_informative;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_help = nullptr;
    QPushButton* m_yes = nullptr;
    QPushButton* m_no = nullptr;
};

// What the panes ask of their window: its sheets.
class PrefSheetHost {
public:
    virtual ~PrefSheetHost() = default;
    // Validation alert and message sheet: the message and OK.
    virtual void showAlert(const QString& message) = 0;
    virtual void showMessageAlert(const QString& message) = 0;
    // The waiting sheet; it stays until a result text turns it into a message.
    virtual void showWaitingAlert(const QString& message) = 0;
    // With a waiting sheet up, it ends with the text and OK; else a message sheet.
    virtual void changeAlertMsg(const QString& text) = 0;
    // A "Yes"/"No" question; answer gets true for "Yes".
    virtual void showQuestion(const QString& message, std::function<void(bool)> answer) = 0;
    // A new sheet the caller drives (port mapping), shown at once.
    virtual PrefSheet* showSheet(PrefSheet::Kind kind, const QString& message) = 0;
    // The sheet on the window, or NULL.
    virtual PrefSheet* currentSheet() const = 0;
};
