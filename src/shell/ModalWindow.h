#pragma once
class QDialog;

// Runs a window modally on the main thread, centred and in front: the
// result exec gives (QDialog::Accepted or Rejected).
int ModalWindow_Run(QDialog* window);
