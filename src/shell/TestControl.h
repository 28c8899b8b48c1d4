#pragma once
#include <memory>
#include <string>

class AppController;
class QSocketNotifier;

// A control channel for the program's own tests: with RAVLON_TEST_CONTROL
// set to a socket path, the program answers one-line commands on that
// local socket (mode 0600), one command per connection, on the main thread:
//   state            serving, menu title, icon, tray icon visibility and geometry
//   menu             the menu's item texts, "-" for a separator, joined by "|"
//   trigger N        triggers menu item N (1-based) after the answer
//   modal            the text of the open question, or "none"
//   answer ok|cancel presses a button of the open question
//   bubble           "closed", or "open X,Y,W,H" and the text
//   menuopen         1 while the menu is shown, else 0
//   shot PATH        saves a picture of the whole screen
//   post NAME [TEXT] posts a notification (what the settings window posts)
// Without the variable nothing listens.
class CTestControl {
public:
    static std::unique_ptr<CTestControl> FromEnvironment(AppController* controller);
    ~CTestControl();

private:
    CTestControl(AppController* controller, int fd, std::string path);
    void accept();
    std::string answer(const std::string& command);

    AppController* m_controller;
    int m_fd;
    std::string m_path;
    QSocketNotifier* m_notifier;
};
