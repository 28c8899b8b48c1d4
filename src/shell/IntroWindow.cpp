/*
 * Asks for the security code in a modal dialog and puts it into use. Each edit passes through
 * IntroWindow_CodeAcceptable to enable or disable Apply; applying writes the stored code, then the
 * running program's copy, then the first-start settings, and only then accepts. IntroWindow_Run
 * decides from those settings whether to show the dialog, and remembers its result for later
 * calls.
 */
#include "IntroWindow.h"
#include "PoTextRules.h"

#include "ModalWindow.h"
#include "PoAgentApp.h"
#include "PoConf.h"
#include "PoUtils.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <cstring>

namespace {

// How the last window of this process ended.
std::atomic<bool> g_IsEnterSecurityCode{true};
IntroWindowController* g_pIntroWindow = nullptr;

// Overwrites the bytes first, since clear() alone only lets go of the buffer. The array must be
// the sole holder of its data: on a shared one, data() would detach and only the new copy would be
// zeroed.
void wipe(QByteArray* bytes)
{
    if (!bytes->isEmpty())
        memset(bytes->data(), 0, static_cast<size_t>(bytes->size()));
    bytes->clear();
}

} // namespace

bool IntroWindow_CodeAcceptable(const QString& code)
{
    // Both limits count: seven ASCII letters are too few, and nine characters of two UTF-8 bytes
    // each are refused as 18 bytes.
    return PoText_Check(code.toUtf8().constData(), 8, 16) == PO_TEXT_OK;
}

IntroWindowController::IntroWindowController(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("Ravlon - Security Code"));
    setModal(true);

    _box = new QGroupBox(tr("Security Code"), this);
    _explain1 = new QLabel(tr("Specify the security code to be used from the client for accessing this computer."));
    _explain1->setWordWrap(true);
    _explain2 = new QLabel(tr("Security code must be between 8 to 16 characters."));
    _codetitle = new QLabel(tr("Security Code:"));
    _securityCode = new QLineEdit;
    _securityCode->setEchoMode(QLineEdit::Password);
    _securityCode->setMinimumWidth(220);
    _additionExplain = new QLabel(tr("* Ravlon remote session will never be started without security code."));
    _additionExplain->setWordWrap(true);
    _btnApply = new QPushButton(tr("Apply"));
    // Return is this window's own business: it applies only while Apply is
    // enabled, so no button may take it as the default.
    _btnApply->setAutoDefault(false);
    _btnApply->setDefault(false);
    // textChanged fires only on a change, so the state for the empty field is set by hand.
    _btnApply->setEnabled(false);

    auto* field = new QHBoxLayout;
    field->addWidget(_codetitle);
    field->addWidget(_securityCode, 1);
    auto* boxLayout = new QVBoxLayout(_box);
    boxLayout->addWidget(_explain1);
    boxLayout->addWidget(_explain2);
    boxLayout->addLayout(field);
    boxLayout->addWidget(_additionExplain);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_btnApply);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_box);
    layout->addLayout(buttons);
    setFixedWidth(460);

    connect(_securityCode, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    connect(_btnApply, &QPushButton::clicked, this, [this] { btnApplyPressed(); });
}

void IntroWindowController::controlTextDidChange()
{
    _btnApply->setEnabled(IntroWindow_CodeAcceptable(_securityCode->text()));
}

void IntroWindowController::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (_btnApply->isEnabled())
            btnApplyPressed();
        // Accepted even when Apply is disabled, so Return never goes on to QDialog's own handling.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);  // Escape closes, as the close button does
}

void IntroWindowController::btnApplyPressed()
{
    // Checked again because the button state alone is no guarantee here; a call while the window
    // is not visible stores nothing.
    if (!isVisible() || !IntroWindow_CodeAcceptable(_securityCode->text()))
        return;
    QByteArray code = _securityCode->text().toUtf8();
    // The credential store keeps it; the preference file never sees it.
    if (PoConf_WriteString("SecurityCode", code.constData()) < 0) {
        // A negative result keeps the window open with the settings and the code in use unchanged,
        // so the user can press Apply again.
        wipe(&code);
        PoUtils_StrErrorPrint("[IntroWindow] the security code could not be stored.");
        _additionExplain->setText(tr("The security code could not be stored. Please try again."));
        return;
    }
    PoAgent_SetSecurityCode(code.constData());
    wipe(&code);
    // Cleared only after the code was stored: otherwise a failed write would leave no code, and
    // the next start would not ask for one.
    theApp.MyWriteProfileInt("Option", "FirstStartAfterInstall", 0);
    theApp.MyWriteProfileInt("Option", "InitialStatus", 0);
    accept();
}

bool IntroWindow_Run()
{
    // A missing setting counts as 1, so a fresh profile brings up the window.
    if (theApp.MyGetProfileInt("Option", "FirstStartAfterInstall", 1) == 0)
        return g_IsEnterSecurityCode.load();
    if (g_pIntroWindow == nullptr)
        g_pIntroWindow = new IntroWindowController;
    bool entered = ModalWindow_Run(g_pIntroWindow) == QDialog::Accepted;
    // After a closed window this is false and the setting is still 1, so the next call asks again;
    // after an entered code later calls return true without a window.
    g_IsEnterSecurityCode = entered;
    return entered;
}
