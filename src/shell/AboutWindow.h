#pragma once
#include <QDialog>

// The About window of the status menu: the program's icon, name, notice and
// version. One for the process; each show centres it and brings it to the front.
class AboutWindowController : public QDialog {
    Q_OBJECT
public:
    explicit AboutWindowController(QWidget* parent = nullptr);
    void showWindow();
};

// Creates the window on first use (main thread) and shows it.
AboutWindowController* AboutWindow_Show();
