#pragma once
class QDialog;
class QWidget;

// Shows a window centred on the main screen and in front, even while the
// program is not the active one. A window never sized before takes the size
// its contents ask for; one the program or the user sized keeps its size.
// The title bar stays on the screen when the window is larger than it.
void ShellWindow_ShowCentred(QWidget* window);

// Runs a window modally on the main thread, centred and in front: the
// result exec gives (QDialog::Accepted or Rejected).
int ModalWindow_Run(QDialog* window);
