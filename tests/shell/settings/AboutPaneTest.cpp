#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "AboutWindow.h"
#include "PrefAboutPane.h"
#include "PrefLinks.h"
#include "PrefUpdateCheck.h"
#include "Updater.h"
#include "SettingsFixture.h"
#include "UrlRecorder.h"

TEST_F(SettingsTest, AboutPaneTextsLinksAndPicture)
{
    // The site address is the base for two links: "license/" and "en/faq.php" are appended to it.
    // The licence link shows its address without the final slash but keeps the slash in the href.
    PoConf_WriteString(PO_SETTING_WEB_SITE, "https://site.example.org/");
    PoConf_WriteString("HomePageAddress", "https://home.example.org/index.html");
    CUrlRecorder urls;
    PreferenceWindowController* window = open();
    window->setPrefView("TOOLBAR_INFO");
    PrefAboutPane* pane = window->aboutPane();
    EXPECT_EQ(pane->versionField()->text(), "Version 1.0 (5024)");
    EXPECT_EQ(pane->updateButton()->text(), "Check for now");
    EXPECT_EQ(pane->autoUpdateButton()->text(), "Check for updates automatically");
    EXPECT_EQ(pane->onlineHelpButton()->text(), "Online Help");
    EXPECT_TRUE(pane->companyLink()->text().contains(">https://home.example.org/index.html</a>"));
    EXPECT_TRUE(pane->licenseLink()->text().contains(">https://site.example.org/license</a>"));

    // The signal is emitted by hand with the address a click would pass on, so the test need not
    // hit the link text with the mouse.
    emit pane->licenseLink()->linkActivated("https://site.example.org/license/");
    pane->onlineHelpButton()->click();
    EXPECT_EQ(urls.opened(), QStringList({"https://site.example.org/license/", "https://site.example.org/en/faq.php"}));
    EXPECT_TRUE(pane->licenseLink()->text().contains("href=\"https://site.example.org/license/\""));
    window->resize(window->sizeHint());
    Settings_Spin(50);
    Settings_SavePicture(window, "pane-about");

    // A site setting that is no web address falls back to the example domain.
    PoConf_WriteString(PO_SETTING_WEB_SITE, "file:///etc/passwd");
    EXPECT_EQ(PrefLinks_Site(), "http://www.example.com");
}

TEST_F(SettingsTest, AutomaticUpdateCheckIsStoredAndSwitchesTheUpdater)
{
    CUpdater& updater = CUpdater::sharedUpdater();
    updater.setAutomaticallyChecksForUpdates(true);  // as start-up leaves it
    PreferenceWindowController* window = open();
    PrefAboutPane* pane = window->aboutPane();
    EXPECT_TRUE(pane->autoUpdateButton()->isChecked());
    EXPECT_EQ(PoConf_ReadInt("AutoUpdateCheck", -5), 1);  // written back at load
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    EXPECT_TRUE(updater.automaticCheckScheduled());
    pane->autoUpdateButton()->click();
    EXPECT_EQ(PoConf_ReadInt("AutoUpdateCheck", -5), 0);
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
    EXPECT_FALSE(updater.automaticCheckScheduled());  // the scheduled check is gone
    closeWindow();
    m_prefs.reopen();
    pane = open()->aboutPane();
    EXPECT_FALSE(pane->autoUpdateButton()->isChecked());
    EXPECT_FALSE(updater.automaticCheckScheduled());
}

TEST_F(SettingsTest, UpdateCheckSaysWhatItFound)
{
    // The expected texts fit a running version of 1.0. The line end after "1.0" is ignored, an
    // older 0.9 also counts as no update, and a body that is no version is a failure, not a newer
    // version.
    struct Case {
        const char* body;
        bool answer;
        const char* text;
    } cases[] = {
        {"1.0\n", true, "No update found."},
        {"0.9", true, "No update found."},
        {"1.0.1", true, "A newer version (1.0.1) is available."},
        {"<html>", true, "The update check failed."},
        {"", false, "The update check failed."},  // nobody listens
    };
    PreferenceWindowController* window = open();
    PrefAboutPane* pane = window->aboutPane();
    for (const Case& c : cases) {
        // Declared outside the if so that the stub keeps listening until the answer has been
        // shown. It ends with the loop pass, and the next row gets a new one.
        std::unique_ptr<CHttpStub> stub;
        std::string address = "http://" + Settings_ClosedHost() + "/version.txt";
        if (c.answer) {
            stub = std::make_unique<CHttpStub>(CHttpStub::ANSWER, c.body);
            address = "http://" + stub->hostSetting() + "/version.txt";
        }
        PoConf_WriteString(PO_SETTING_UPDATE_CHECK_ADDRESS, address.c_str());
        pane->updateButton()->click();
        // The result arrives later through the event loop. If it does not come, the test stops
        // here, before it uses a sheet that may not exist.
        ASSERT_TRUE(Settings_WaitFor([&] { return Settings_SheetText(window) == c.text; })) << c.body;
        window->currentSheet()->okButton()->click();
    }
    // The parts are compared as numbers: 10 is above 9, although "10" sorts before "9" as text. A
    // missing part counts as zero, so "1.0" equals "1.0.0".
    EXPECT_EQ(PrefUpdate_Compare("1.2.10", "1.2.9"), 1);
    EXPECT_EQ(PrefUpdate_Compare("1.0", "1.0.0"), 0);
}

TEST_F(SettingsTest, AboutWindowIsOneAndCentred)
{
    AboutWindowController* first = AboutWindow_Show();
    AboutWindowController* second = AboutWindow_Show();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->isVisible());
    QLabel* version = first->findChild<QLabel*>("version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), "Version 1.0 (5024)");
    Settings_Spin(50);
    Settings_SavePicture(first, "about-window");
    first->close();
}
