// The first-run security-code window: when Apply may be used, Return, what
// Apply stores and where, and the gate's answers.
#include "FirstRunQt.h"
#include "IntroWindow.h"

#include "PoAgentApp.h"
#include "PoUtils.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using firstrun::Settings;

// The setting is returned as a buffer the caller must give back with PoUtils_Free, so the text is
// copied into the std::string before the free. The default passed here is what a missing code
// reads as, which is why the tests compare with "" for "nothing stored".
std::string storedCode()
{
    char* code = PoConf_ReadString("SecurityCode", "");
    std::string out = code;
    PoUtils_Free(code);
    return out;
}

// Reads the whole file at once. A file that cannot be opened gives an empty string and no error,
// so only a search that must find something proves that the file was there.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Passes a null code to the agent before and after each test, so that no test starts with a code
// another one applied. The settings member is constructed before SetUp and destroyed after
// TearDown, so both calls run while it exists.
class IntroWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before the first widget is constructed, and the tests
        // build their windows right after this.
        firstrun::App();
        PoAgent_SetSecurityCode(nullptr);
    }
    void TearDown() override { PoAgent_SetSecurityCode(nullptr); }

    Settings m_settings;
};

TEST_F(IntroWindow, ApplyIsEnabledOnlyForEightToSixteenUnitsOfAtMostSixteenBytes)
{
    struct Case {
        const char* text;
        bool enabled;
    };
    const Case cases[] = {
        {"", false},
        {"1234567", false},                              // 7 characters
        {"12345678", true},                              // 8
        {"1234567890123456", true},                      // 16
        {"12345678901234567", false},                    // 17
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", true},  // 8 x "ä": 16 bytes
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4x", false},  // 9 units, 17 bytes
        // 16 units, 17 bytes: the unit rule alone would take it and cut "é" in half.
        {"abcdefghijklmno\xC3\xA9", false},
        // 4 characters outside the BMP: 8 units, 16 bytes.
        {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", true},
    };
    IntroWindowController window;
    window.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // One window serves all rows, so Apply must follow each text change in both directions.
        // The button and the plain check function are held to the same expectation, which keeps
        // the two from drifting apart.
        window.securityCodeField()->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(window.applyButton()->isEnabled(), c.enabled);
        EXPECT_EQ(IntroWindow_CodeAcceptable(QString::fromUtf8(c.text)), c.enabled);
    }
    // Typed key by key, the eighth character enables Apply and a 17th disables it.
    window.securityCodeField()->clear();
    QTest::keyClicks(window.securityCodeField(), "1234567");
    EXPECT_FALSE(window.applyButton()->isEnabled());
    QTest::keyClicks(window.securityCodeField(), "8");
    EXPECT_TRUE(window.applyButton()->isEnabled());
    // Nine more characters on top of the eight already typed make 17, one over the limit. The
    // field has to take the extra character for Apply to go off again.
    QTest::keyClicks(window.securityCodeField(), "901234567");
    EXPECT_FALSE(window.applyButton()->isEnabled());
    EXPECT_EQ(window.securityCodeField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window.windowTitle(), QString("Ravlon - Security Code"));
    window.securityCodeField()->setText("12345678");
    firstrun::SavePicture(&window, "security_code_window.png");
}

TEST_F(IntroWindow, ReturnAppliesOnlyWhenEnabledAndTheCodeGoesToTheCredentialStoreOnly)
{
    IntroWindowController window;
    window.show();
    QTest::keyClicks(window.securityCodeField(), "1234567");
    QTest::keyClick(window.securityCodeField(), Qt::Key_Return);
    EXPECT_TRUE(window.isVisible());
    // A QDialog reports Rejected before it has finished as well as after a cancel, so this line
    // alone would not show that Return was ignored. The visibility check above does.
    EXPECT_EQ(window.result(), QDialog::Rejected);
    EXPECT_EQ(storedCode(), "");
    EXPECT_TRUE(Settings::Absent("FirstStartAfterInstall"));

    // The seven characters are still in the field, so this single key completes "12345678".
    QTest::keyClicks(window.securityCodeField(), "8");
    QTest::keyClick(window.securityCodeField(), Qt::Key_Return);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.result(), QDialog::Accepted);
    EXPECT_EQ(storedCode(), "12345678");
    // PoAgent_GetSecurityCode is given no length, so the buffer must hold the longest code plus
    // its terminating zero.
    char inForce[PO_SECURITY_CODE_MAX + 1];
    PoAgent_GetSecurityCode(inForce);
    EXPECT_STREQ(inForce, "12345678");
    // The default of -1 tells a stored 0 from a setting that was never written.
    EXPECT_EQ(PoConf_ReadInt("FirstStartAfterInstall", -1), 0);
    EXPECT_EQ(PoConf_ReadInt("InitialStatus", -1), 0);
    std::string plist = m_settings.PlistText();
    // Finding this key first proves that the settings text was really read. Without it, the search
    // for the code below would also pass on an empty text.
    EXPECT_NE(plist.find("FirstStartAfterInstall"), std::string::npos);
    EXPECT_EQ(plist.find("12345678"), std::string::npos);
    EXPECT_NE(fileText(m_settings.SecretsPath()).find("12345678"), std::string::npos);
}

TEST_F(IntroWindow, SixteenNonAsciiBytesAreStoredWhole)
{
    IntroWindowController window;
    window.show();
    const char* code = "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4";
    window.securityCodeField()->setText(QString::fromUtf8(code));
    // Applies with the mouse, where the test before used Return. The eight two-byte characters
    // make exactly 16 bytes, so a copy that stopped one byte early would split the last one and
    // fail both comparisons.
    QTest::mouseClick(window.applyButton(), Qt::LeftButton);
    EXPECT_EQ(window.result(), QDialog::Accepted);
    EXPECT_EQ(storedCode(), code);
    char inForce[PO_SECURITY_CODE_MAX + 1];
    PoAgent_GetSecurityCode(inForce);
    EXPECT_STREQ(inForce, code);
}

// The gate as start-up calls it: modal; closing answers false and changes
// nothing; the next call shows the same window; a code answers true; with
// the first-start setting 0 nothing is shown and the last answer stays.
TEST_F(IntroWindow, GateAnswersFalseWhenClosedTrueWithACodeAndShowsNothingAfterwards)
{
    QWidget* shown = nullptr;
    // IntroWindow_Run blocks in its modal loop, so the timer is set beforehand and fires inside
    // that loop. A failed ASSERT in the lambda leaves only the lambda, hence the second check of
    // the pointer after the call.
    QTimer::singleShot(0, [&] {
        shown = QApplication::activeModalWidget();
        ASSERT_NE(shown, nullptr);
        auto* field = shown->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        field->setText("left-as-typed");
        shown->close();
    });
    EXPECT_FALSE(IntroWindow_Run());
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(Settings::Absent("FirstStartAfterInstall"));
    EXPECT_TRUE(Settings::Absent("InitialStatus"));
    EXPECT_EQ(storedCode(), "");

    QWidget* again = nullptr;
    QString leftText;
    QTimer::singleShot(0, [&] {
        again = QApplication::activeModalWidget();
        ASSERT_NE(again, nullptr);
        auto* field = again->findChild<QLineEdit*>();
        leftText = field->text();
        // "left-as-typed" has 13 characters, within 8 to 16, so Return can apply it without any
        // further typing.
        QTest::keyClick(field, Qt::Key_Return);
    });
    EXPECT_TRUE(IntroWindow_Run());
    EXPECT_EQ(again, shown);
    EXPECT_EQ(leftText, QString("left-as-typed"));
    EXPECT_EQ(storedCode(), "left-as-typed");
    EXPECT_EQ(PoConf_ReadInt("FirstStartAfterInstall", -1), 0);

    bool showedAnything = false;
    QTimer::singleShot(0, [&] { showedAnything = QApplication::activeModalWidget() != nullptr; });
    EXPECT_TRUE(IntroWindow_Run());
    // No modal loop runs this time, so the timer is still waiting when the gate returns. It has to
    // fire here, while the local variable it writes to still exists.
    QCoreApplication::processEvents();
    EXPECT_FALSE(showedAnything);
}

} // namespace
