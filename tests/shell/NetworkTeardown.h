#pragma once
// The test programs' QApplication lives to the process's end. Before the
// process ends, its network managers go, and with them their threads, so
// that no answer still on its way is handled while static objects are
// destroyed.
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <gtest/gtest.h>

inline void ShellTest_EndNetworkBeforeExit()
{
    struct End : ::testing::Environment {
        void TearDown() override
        {
            if (QCoreApplication* app = QCoreApplication::instance())
                for (QNetworkAccessManager* manager : app->findChildren<QNetworkAccessManager*>())
                    delete manager;
        }
    };
    static const bool registered = (::testing::AddGlobalTestEnvironment(new End), true);
    (void)registered;
}
