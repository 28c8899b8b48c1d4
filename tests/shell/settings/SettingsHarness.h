#pragma once
// The settings window's tests: an offscreen Qt application for the whole
// program, private preferences per test, and a loopback HTTP stub.
#include <QApplication>
#include <QString>

#include <atomic>
#include <string>
#include <thread>

#include "PrefSheet.h"
#include "support/TempPreferences.h"

// The one application (offscreen), created on first use.
QApplication* Settings_App();
// Runs the event loop until cond holds (true) or ms passed (false).
template <typename Cond>
bool Settings_WaitFor(Cond cond, int ms = 10000);
void Settings_Spin(int ms);
// Saves the widget's picture as name.png in the working folder (the test's
// build folder).
void Settings_SavePicture(QWidget* widget, const char* name);
// The message of the sheet now up, or "<none>".
QString Settings_SheetText(PrefSheetHost* host);

// Every GET gets "200" with body; STALL accepts and never answers.
class CHttpStub {
public:
    enum Mode { ANSWER, STALL };
    CHttpStub(Mode mode, std::string body);
    ~CHttpStub();
    std::string hostSetting() const { return "127.0.0.1:" + std::to_string(m_port); }
    int requests() const { return m_requests; }

private:
    void serve();
    Mode m_mode;
    std::string m_body;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

// A loopback port nothing listens on.
std::string Settings_ClosedHost();

template <typename Cond>
bool Settings_WaitFor(Cond cond, int ms)
{
    for (int waited = 0; !cond(); waited += 5) {
        if (waited > ms)
            return false;
        Settings_Spin(5);
    }
    return true;
}
