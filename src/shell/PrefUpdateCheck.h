#pragma once
#include <QObject>
#include <QString>
#include <functional>

// The update check: there is no updater here. It asks the address of the
// setting "UpdateCheckAddress" (a reserved example domain by default) for
// the newest version number and says what it found; nothing is downloaded.

constexpr const char* PO_SETTING_UPDATE_CHECK_ADDRESS = "UpdateCheckAddress";
constexpr const char* PO_UPDATE_CHECK_ADDRESS_DEFAULT = "http://www.example.com/ravlonmac/version.txt";

enum PrefUpdateResult { PO_UPDATE_NONE, PO_UPDATE_NEWER, PO_UPDATE_FAILED };

// -1, 0 or 1 as a is older than, equal to or newer than b ("1.2.10" > "1.2.9");
// a text that is not dotted numbers compares as unknown (-2).
int PrefUpdate_Compare(const QString& a, const QString& b);
// The running program's version ("1.0" of "1.0 (5024)").
QString PrefUpdate_CurrentVersion();
// Asks once, limited to 5 s; done runs on the calling thread with the
// result, the newest version (when known) and the text to show.
void PrefUpdate_Check(QObject* context, std::function<void(PrefUpdateResult, const QString& version, const QString& text)> done);
