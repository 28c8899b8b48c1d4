#pragma once
#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PoAgentApp.h"
#include "PoAgentSettings.h"
#include "PoConf.h"
#include "PoNet_Utils.h"
#include "PoNotificationCenter.h"
#include "PreferenceWindowController.h"
#include "PrefUpdateCheck.h"
#include "SettingsHarness.h"

// A settings window on private preferences, with the process-wide state
// set as a fresh start would, and a record of what the window posted.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Settings_App();
        g_bShowInLan = 0;  // no LAN responder in tests unless asked
        g_bAutoMute = 1;
        g_bAutoStart = 1;
        g_bHubLogin = 0;
        g_bHubLogged_in = 0;
        g_bAutoPortforward = 0;
        g_bServerStreamingOff = 0;
        g_bIsInternetAvailable = 1;
        g_nServerPort = 2500;
        PoConf_WriteString(PO_SETTING_PUBLIC_ADDRESS_HOST, Settings_ClosedHost().c_str());
        PoConf_WriteString(PO_SETTING_UPDATE_CHECK_ADDRESS, ("http://" + Settings_ClosedHost() + "/version.txt").c_str());
        m_observer = PoNotification_AddObserver(nullptr, &SettingsTest::record, this);
    }
    void TearDown() override
    {
        m_window.reset();
        PoNotification_RemoveObserver(m_observer);
        for (int id : m_receivers)
            PoNotification_RemoveObserver(id);
        Settings_Spin(1);
    }

    PreferenceWindowController* open()
    {
        // The new window is built before the old one is destroyed; pointers from an earlier open()
        // are dead afterwards.
        m_window = std::make_unique<PreferenceWindowController>();
        m_window->show();
        return m_window.get();
    }
    void closeWindow() { m_window.reset(); }

    // What the status-bar controller does: on request, post reply with text.
    void answer(const char* request, const char* reply, const char* text)
    {
        // Each pair has its own heap block, so the address given to the observer stays good when
        // the vector grows.
        m_answers.push_back(std::make_unique<std::pair<std::string, std::string>>(reply, text));
        m_receivers.push_back(PoNotification_AddObserver(
            request,
            [](const char*, const char*, void* context) {
                auto* p = static_cast<std::pair<std::string, std::string>*>(context);
                PoNotification_Post(p->first.c_str(), p->second.c_str());
            },
            m_answers.back().get()));
    }

    // Names and texts posted so far, as "name|text".
    std::vector<std::string> posted()
    {
        // Flushed before the lock is taken: record() takes the same non-recursive mutex, so
        // delivery with it held could deadlock.
        PoNotification_Flush();
        std::lock_guard<std::mutex> hold(m_lock);
        return m_posted;
    }
    bool wasPosted(const std::string& entry)
    {
        for (const std::string& p : posted())
            if (p == entry)
                return true;
        return false;
    }

    // Built with the fixture, before SetUp writes any preference, and declared before m_window so
    // that it is destroyed after it.
    CTempPreferences m_prefs;
    std::unique_ptr<PreferenceWindowController> m_window;

private:
    static void record(const char* name, const char* text, void* context)
    {
        auto* self = static_cast<SettingsTest*>(context);
        std::lock_guard<std::mutex> hold(self->m_lock);
        self->m_posted.push_back(std::string(name) + "|" + (text != nullptr ? text : ""));
    }
    std::mutex m_lock;
    std::vector<std::string> m_posted;
    int m_observer = -1;
    std::vector<int> m_receivers;
    std::vector<std::unique_ptr<std::pair<std::string, std::string>>> m_answers;
};
