// RavlonMac Uninstaller: asks, then removes the installation. Run by pkexec
// with "--remove-installed" it removes the installed files listed beside it.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AppController.h"
#include "PoUninstall.h"
#include "SystemLog.h"

int main(int argc, char** argv)
{
    SystemLog_Open("RavlonMac Uninstaller");
    if (argc == 2 && strcmp(argv[1], "--remove-installed") == 0) {
        PoUninstallPaths paths;
        if (PoUninstall_Paths(&paths) != 0)
            return 2;
        std::vector<std::string> log;
        int removed = PoUninstall_RemoveInstalled(paths.programDir, &log);
        for (const std::string& line : log)
            printf("%s\n", line.c_str());
        return removed < 0 ? 2 : 0;
    }
    if (argc > 1) {
        fprintf(stderr, "usage: %s\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    return AppController_awakeFromNib(AppController_Confirm);
}
