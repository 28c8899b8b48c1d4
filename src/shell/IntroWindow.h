#pragma once
#include <QDialog>
#include <QString>

class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

// The first-run security-code window. A client opens a session only with
// the security code, so on a first start (and whenever the stored code was
// found too short) every way into serving first asks for one here.

// Whether a text can be the security code: 8 to 16 UTF-16 units and at most
// 16 bytes of UTF-8 (the code is kept and compared as 16 bytes).
bool IntroWindow_CodeAcceptable(const QString& code);

// The window: one secure field and Apply, enabled only while the field holds
// an acceptable code. Apply (or Return while it is enabled) stores the code
// in the credential store and ends the modal run with Accepted; closing the
// window ends it with Rejected and stores nothing.
class IntroWindowController : public QDialog {
public:
    explicit IntroWindowController(QWidget* parent = nullptr);

    QLineEdit* securityCodeField() const { return _securityCode; }
    QPushButton* applyButton() const { return _btnApply; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void controlTextDidChange();
    void btnApplyPressed();

    QGroupBox* _box;
    QLabel* _explain1;
    QLabel* _explain2;
    QLabel* _codetitle;
    QLabel* _additionExplain;
    QLineEdit* _securityCode;
    QPushButton* _btnApply;
};

// The first-run gate, on the main thread. With "FirstStartAfterInstall" 0 it
// shows nothing and answers how the last window of this process ended (true
// when none was shown). Otherwise it shows the window modally; a code
// entered stores "FirstStartAfterInstall" 0 and "InitialStatus" 0 and
// answers true, a closed window answers false and changes no setting. The
// window is created once and kept, so a later call shows the field as the
// user left it.
bool IntroWindow_Run();
