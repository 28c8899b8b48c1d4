#pragma once
// The uninstaller's whole flow: the confirmation, then the removal.
#include <functional>

// Shown to the user; true for "YES".
typedef std::function<bool()> PoUninstallConfirm;

// The confirmation as a critical-style message box with "YES" as default.
bool AppController_Confirm();

// Asks, then removes: ends this user's programs, removes the installed files
// (through pkexec when they need administrator rights), the preference file,
// the secrets and the markers. 0 after a completed run, 1 after "NO", 2 when
// the installation could not be found.
int AppController_awakeFromNib(const PoUninstallConfirm& confirm);
