#include "AboutWindow.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "AppEntry.h"
#include "ModalWindow.h"

AboutWindowController::AboutWindowController(QWidget* parent)
    : QDialog(parent)
{
    setObjectName("AboutWindow");
    setWindowTitle(tr("About RavlonMac"));
    auto* icon = new QLabel(this);
    // Without an application icon the theme's "help-about" is used, and the style's information
    // icon when the theme lacks that.
    QIcon program = QApplication::windowIcon();
    if (program.isNull())
        program = QIcon::fromTheme("help-about", QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation));
    icon->setPixmap(program.pixmap(96, 96));
    icon->setAlignment(Qt::AlignCenter);
    auto* name = new QLabel("<b>RavlonMac</b>", this);
    name->setAlignment(Qt::AlignCenter);
    // The version is read once, at construction, and a null pointer gives an empty version.
    auto* version = new QLabel(QString::asprintf("Version %s", g_versionStr != nullptr ? g_versionStr : ""), this);
    version->setObjectName("version");
    version->setAlignment(Qt::AlignCenter);
    auto* notice = new QLabel(tr("Makes this desktop reachable from a Ravlon client."), this);
    notice->setAlignment(Qt::AlignCenter);
    notice->setWordWrap(true);
    auto* copyright = new QLabel(tr("Copyright (c) Quenbrook. All rights reserved."), this);
    copyright->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(icon);
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addWidget(notice);
    layout->addWidget(copyright);
}

void AboutWindowController::showWindow()
{
    adjustSize();
    ShellWindow_ShowCentred(this);
}

AboutWindowController* AboutWindow_Show()
{
    // Closing the dialog only hides it, as no delete-on-close attribute is set, so the pointer
    // stays usable for the next call.
    static AboutWindowController* window = nullptr;
    if (window == nullptr)
        window = new AboutWindowController;
    window->showWindow();
    return window;
}
