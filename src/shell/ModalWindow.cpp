#include "ModalWindow.h"

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

void ShellWindow_ShowCentred(QWidget* window)
{
    window->ensurePolished();
    if (!window->testAttribute(Qt::WA_Resized))
        window->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        QSize size = window->frameGeometry().size();
        int x = area.x() + (area.width() - size.width()) / 2;
        int y = area.y() + (area.height() - size.height()) / 2;
        window->move(std::max(x, area.x()), std::max(y, area.y()));
    }
    window->show();
    window->raise();
    window->activateWindow();
}

int ModalWindow_Run(QDialog* window)
{
    ShellWindow_ShowCentred(window);
    return window->exec();
}
