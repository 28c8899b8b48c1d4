#include "PrefAboutPane.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "AppEntry.h"
#include "PoAgentApp.h"
#include "PrefLinks.h"
#include "Updater.h"

// The URL is percent-encoded first and HTML-escaped second, so both layers are right inside href.
// Both values go into one arg() call because a chained second call would take the %2 of an encoded
// slash, %2F, for its own placeholder.
QString PrefAbout_Hyperlink(const QString& text, const QUrl& url)
{
    return QString("<a href=\"%1\" style=\"color: blue; text-decoration: underline;\">%2</a>")
        .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped());
}

namespace {

QLabel* linkLabel(const QString& text, const QUrl& url, QWidget* parent)
{
    auto* label = new QLabel(PrefAbout_Hyperlink(text, url), parent);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // QLabel emits linkActivated only while it does not open links itself, so this must stay false
    // for a click to reach PrefLinks_Open.
    label->setOpenExternalLinks(false);
    QObject::connect(label, &QLabel::linkActivated, label, [](const QString& link) { PrefLinks_Open(QUrl(link)); });
    return label;
}

} // namespace

PrefAboutPane::PrefAboutPane(PrefSheetHost* sheets, QWidget* parent)
    : QWidget(parent), m_sheets(sheets)
{
    auto* software = new QGroupBox(tr("Software"), this);
    m_version = new QLabel(QString::asprintf("Version %s", g_versionStr != nullptr ? g_versionStr : ""), software);
    m_update = new QPushButton(tr("Check for now"), software);
    m_autoUpdate = new QCheckBox(tr("Check for updates automatically"), software);
    auto* form = new QFormLayout;
    form->addRow(tr("Version :"), m_version);
    auto* updateRow = new QHBoxLayout;
    updateRow->addWidget(m_autoUpdate, 1);
    updateRow->addWidget(m_update);
    auto* softwareLayout = new QVBoxLayout(software);
    softwareLayout->addLayout(form);
    softwareLayout->addLayout(updateRow);
    // Crash reports are not collected here: "UseCrashreport" is kept as
    // stored and its box never shown.

    auto* company = new QGroupBox(tr("Company"), this);
    QString site = PrefLinks_Site();
    QString home = PrefLinks_HomePage().toString();
    m_company = linkLabel(home, QUrl(home), company);
    auto* licenseDesc = new QLabel(
        tr("This software includes some open source software.\r\nFor more information, please see the next page.").replace("\r\n", "\n"),
        company);
    licenseDesc->setWordWrap(true);
    m_license = linkLabel(site + "/license", PrefLinks_Page("/license/"), company);
    m_help = new QPushButton(tr("Online Help"), company);
    auto* companyLayout = new QVBoxLayout(company);
    companyLayout->addWidget(m_company);
    companyLayout->addWidget(licenseDesc);
    companyLayout->addWidget(m_license);
    auto* helpRow = new QHBoxLayout;
    helpRow->addStretch(1);
    helpRow->addWidget(m_help);
    companyLayout->addLayout(helpRow);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(software);
    layout->addWidget(company);
    layout->addStretch(1);

    connect(m_autoUpdate, &QCheckBox::clicked, this, &PrefAboutPane::setAutoUpdateCheck);
    connect(m_update, &QPushButton::clicked, this, &PrefAboutPane::checkForUpdates);
    connect(m_help, &QPushButton::clicked, this, &PrefAboutPane::showOnlineHelp);

    m_autoUpdate->setChecked(theApp.MyGetProfileInt("Option", "AutoUpdateCheck", 1) != 0);
    setAutoUpdateCheck();
}

void PrefAboutPane::enableUI(bool enable)
{
    m_autoUpdate->setEnabled(enable);
    m_update->setEnabled(enable);
}

void PrefAboutPane::setAutoUpdateCheck()
{
    bool on = m_autoUpdate->isChecked();
    CUpdater::sharedUpdater().setAutomaticallyChecksForUpdates(on);
    theApp.MyWriteProfileInt("Option", "AutoUpdateCheck", on ? 1 : 0);
}

void PrefAboutPane::checkForUpdates()
{
    m_update->setEnabled(false);
    QPointer<PrefAboutPane> pane(this);
    CUpdater::sharedUpdater().checkForUpdates([pane](const QString& text) {
        if (pane.isNull())
            return;
        pane->m_update->setEnabled(pane->m_autoUpdate->isEnabled());
        pane->m_sheets->showMessageAlert(text);
    });
}

void PrefAboutPane::showOnlineHelp()
{
    PrefLinks_Open(PrefLinks_Faq());
}
