/*
 * Builds the window-modal dialogs of the settings window and ends them with an answer code. The
 * kind given at construction decides the widgets: a question gets Yes and No, the other kinds get
 * OK and a hidden Help, and a waiting sheet also gets a busy bar. The presence of that bar is the
 * busy state: finish deletes it and brings up OK, which turns a waiting sheet into an ordinary
 * message. The buttons and Escape end in done() with an ANSWER code.
 */
#include "PrefSheet.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// Texts may start with "\r\n" to push the message down a line; a label
// shows that as one empty line.
QString shown(const QString& text)
{
    QString out = text;
    out.replace("\r\n", "\n");
    return out;
}

QIcon programIcon()
{
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = QIcon::fromTheme("preferences-system", QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation));
    return icon;
}

} // namespace

PrefSheet::PrefSheet(QWidget* window, Kind kind, const QString& message)
    : QDialog(window)
{
    setWindowModality(Qt::WindowModal);
    // A sheet is deleted after it closes, so whoever keeps one needs a guarded pointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QApplication::applicationName());

    auto* icon = new QLabel(this);
    icon->setPixmap(programIcon().pixmap(64, 64));
    icon->setAlignment(Qt::AlignTop);
    m_message = new QLabel(this);
    m_message->setWordWrap(true);
    // The label shows a converted text, so the raw one is kept as a property for message():
    // "\r\nDone" is displayed as "\nDone" but read back with its "\r\n".
    m_message->setProperty("sheetText", message);
    m_message->setText(shown(message));
    m_informative = new QLabel(this);
    m_informative->setWordWrap(true);
    m_informative->hide();

    auto* texts = new QVBoxLayout;
    texts->addWidget(m_message);
    texts->addWidget(m_informative);
    if (kind == WAITING) {
        m_bar = new QProgressBar(this);
        // An empty range makes Qt draw a moving busy indicator instead of a percentage.
        m_bar->setRange(0, 0);
        m_bar->setTextVisible(false);
        m_bar->setFixedWidth(400);
        texts->addWidget(m_bar);
    }
    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addLayout(texts, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    if (kind == QUESTION) {
        m_no = new QPushButton(tr("No"), this);
        m_yes = new QPushButton(tr("Yes"), this);
        m_yes->setDefault(true);
        buttons->addWidget(m_no);
        buttons->addWidget(m_yes);
        connect(m_yes, &QPushButton::clicked, this, [this] { done(ANSWER_YES); });
        connect(m_no, &QPushButton::clicked, this, [this] { done(ANSWER_NO); });
    } else {
        m_help = new QPushButton(tr("Help"), this);
        m_ok = new QPushButton(tr("OK"), this);
        m_ok->setDefault(true);
        buttons->addWidget(m_help);
        buttons->addWidget(m_ok);
        m_help->hide();
        m_ok->setVisible(kind == ALERT);
        connect(m_ok, &QPushButton::clicked, this, [this] { done(ANSWER_OK); });
        connect(m_help, &QPushButton::clicked, this, [this] { done(ANSWER_HELP); });
    }

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
}

QString PrefSheet::message() const
{
    return m_message->property("sheetText").toString();
}

void PrefSheet::setMessage(const QString& text)
{
    m_message->setProperty("sheetText", text);
    m_message->setText(shown(text));
}

QString PrefSheet::informativeText() const
{
    return m_informative->text();
}

void PrefSheet::setInformativeText(const QString& text)
{
    m_informative->setText(text);
    m_informative->setVisible(!text.isEmpty());
}

void PrefSheet::finish(bool withHelp)
{
    // Deleting the bar also takes it out of the layout, and the null pointer makes isBusy() false,
    // so Escape works again.
    if (m_bar != nullptr) {
        delete m_bar;
        m_bar = nullptr;
    }
    if (m_ok != nullptr) {
        m_ok->show();
        m_ok->setFocus();
    }
    if (m_help != nullptr)
        m_help->setVisible(withHelp);
    adjustSize();
}

bool PrefSheet::isBusy() const
{
    return m_bar != nullptr;
}

void PrefSheet::reject()
{
    // Escape: only a sheet with a visible way out may be dismissed.
    if (isBusy())
        return;
    // QDialog's own reject() would finish with 0, which is no ANSWER code. Escape on a question
    // counts as No, on an alert or a finished waiting sheet as OK.
    if (m_no != nullptr)
        done(ANSWER_NO);
    else
        done(ANSWER_OK);
}
