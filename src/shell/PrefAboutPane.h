#pragma once
#include <QWidget>

#include "PrefSheet.h"

class QCheckBox;
class QLabel;
class QPushButton;

// The About pane: the version, the maker's home page, the updater's switch
// for automatic checks and its check at once, the licence notice and online
// help. Links open in the default browser.
class PrefAboutPane : public QWidget {
    Q_OBJECT
public:
    PrefAboutPane(PrefSheetHost* sheets, QWidget* parent);

    void enableUI(bool enable);
    void setAutoUpdateCheck();
    // "Check for now": the result in a message sheet.
    void checkForUpdates();
    void showOnlineHelp();

    QLabel* versionField() const { return m_version; }
    QLabel* companyLink() const { return m_company; }
    QLabel* licenseLink() const { return m_license; }
    QCheckBox* autoUpdateButton() const { return m_autoUpdate; }
    QPushButton* updateButton() const { return m_update; }
    QPushButton* onlineHelpButton() const { return m_help; }

private:
    PrefSheetHost* m_sheets;
    QLabel* m_version;
    QLabel* m_company;
    QLabel* m_license;
    QCheckBox* m_autoUpdate;
    QPushButton* m_update;
    QPushButton* m_help;
};

// A link label: blue, underlined text that opens url when clicked.
QString PrefAbout_Hyperlink(const QString& text, const QUrl& url);
