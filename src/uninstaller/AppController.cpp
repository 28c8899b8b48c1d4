/*
 * Runs the uninstallation from question to removal. The question comes in as a function, so the
 * flow does not depend on a message box. After consent it ends the programs, removes the installed
 * files directly or through a privileged second run, removes the user's own files, and prints the
 * collected log lines last.
 */
#include "AppController.h"

#include <QMessageBox>
#include <QPushButton>
#include <cstdio>

#include "PoUninstall.h"
#include "SystemLog.h"

bool AppController_Confirm()
{
    QMessageBox box(QMessageBox::Critical, "RavlonMac Uninstaller", "RavlonMac Uninstaller");
    box.setInformativeText("If you continue, on your computer from a remote location can not be accessed.\r\n\r\n"
                           "Are you sure you want to remove RavlonMac?");
    QPushButton* yes = box.addButton("YES", QMessageBox::AcceptRole);
    box.addButton("NO", QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.exec();
    // Closing the box without a choice does not count as "YES".
    return box.clickedButton() == static_cast<QAbstractButton*>(yes);
}

int AppController_awakeFromNib(const PoUninstallConfirm& confirm)
{
    PoUninstallPaths paths;
    // Checked before asking, so the user is not asked about a removal that cannot start.
    if (PoUninstall_Paths(&paths) != 0) {
        SystemLog_Write("[RavlonMac Uninstaller] the installation or the user's home cannot be found");
        return 2;
    }
    if (!confirm())
        return 1;
    SystemLog_Write("=========RavlonMac UNINSTALL STARTED=========");
    std::vector<std::string> log;
    // Comes before any file is removed, while the executables by which the processes are found are
    // still in place.
    PoUninstall_EndPrograms(paths.programDir, 3000);
    if (PoUninstall_NeedsRoot(paths.programDir)) {
        // The privileged part takes no paths: it finds the list beside itself.
        executeWithPrivileges(paths.programDir + "/RavlonMac Uninstaller", {"--remove-installed"});
    } else {
        PoUninstall_RemoveInstalled(paths.programDir, &log);
    }
    // Stays in this process even when the installed files needed root: a run under pkexec has
    // root's uid and would find root's home.
    PoUninstall_RemoveUserFiles(paths.home, &log);
    for (const std::string& line : log)
        printf("%s\n", line.c_str());
    fflush(stdout);
    SystemLog_Write("=========RavlonMac UNINSTALL ENDED=========");
    return 0;
}
