/*
 * Sizes and raises a dialog first, then blocks in exec for its result.
 */
#include "ModalWindow.h"

#include <QDialog>

int ModalWindow_Run(QDialog* window)
{
    window->adjustSize();
    window->show();
    window->raise();
    window->activateWindow();
    return window->exec();
}
