/*
 * Checks the folder table of the multimedia pane against the stored folder list. The tests add,
 * remove and reset folders through the pane, then compare the non-empty rows with what is expected
 * and, in places, with the preferences themselves. The list also lives in process memory, so
 * ReloadMediaPath has to run whenever the preferences or HOME change underneath it.
 */
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableWidget>

#include "PoMediaPath.h"
#include "PrefMultimediaPane.h"
#include "SettingsFixture.h"
#include "UrlRecorder.h"

namespace {

// The table keeps its 128 rows however few folders are listed, so blank rows are left out. Every
// row must have an item, as its text is read without a null check.
QStringList rows(PrefMultimediaPane* pane)
{
    QStringList out;
    for (int row = 0; row < pane->table()->rowCount(); row++) {
        QString text = pane->table()->item(row, 0)->text();
        if (!text.isEmpty())
            out << text;
    }
    return out;
}

// For example, numbered(200, 2) gives /media/folder200 and /media/folder201.
QStringList numbered(int from, int count)
{
    QStringList out;
    for (int i = from; i < from + count; i++)
        out << QString("/media/folder%1").arg(i);
    return out;
}

// Select without Clear adds to the selection, so {1, 3} ends with both rows picked; that is why
// the old selection is cleared first.
void selectRows(PrefMultimediaPane* pane, std::initializer_list<int> picked)
{
    pane->table()->clearSelection();
    for (int row : picked)
        pane->table()->selectionModel()->select(pane->table()->model()->index(row, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

} // namespace

class MultimediaTest : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        // Set before the reload, so the default folder is /home/tester/Videos whoever runs the
        // tests.
        setenv("HOME", "/home/tester", 1);
        ReloadMediaPath();
    }
    QString defaultFolder() const { return "/home/tester/Videos"; }
};

TEST_F(MultimediaTest, TableOfTheStoredList)
{
    PreferenceWindowController* window = open();
    window->setPrefView("TOOLBAR_MULTIMEDIA");
    PrefMultimediaPane* pane = window->multimediaPane();
    EXPECT_EQ(pane->table()->rowCount(), 128);
    EXPECT_EQ(rows(pane), QStringList({defaultFolder()}));
    EXPECT_EQ(pane->defaultButton()->text(), "Default");
    EXPECT_EQ(pane->addButton()->text(), "Add Folder");
    EXPECT_EQ(pane->removeButton()->text(), "Remove Selected");
    EXPECT_EQ(pane->faqButton()->text(), "FAQ / Troubleshooting");

    // 127 listed, one more fits, two more do not.
    pane->addFolders(numbered(1, 126));
    EXPECT_EQ(rows(pane).size(), 127);
    // A batch is taken whole or not at all: 127 + 2 = 129 is over the 128 rows, so not even the
    // first of the two is added.
    pane->addFolders(numbered(200, 2));
    EXPECT_EQ(rows(pane).size(), 127);
    pane->addFolders(numbered(300, 1));
    EXPECT_EQ(rows(pane).size(), 128);
    EXPECT_EQ(rows(pane).last(), "/media/folder300");
    // What is stored is what is shown, with the lengths beside it.
    std::vector<std::string> names, lengths;
    PoConf_ReadStringArray("MultimediaFoldersName", &names);
    PoConf_ReadStringArray("MultimediaFoldersNameLength", &lengths);
    ASSERT_EQ(names.size(), 128u);
    EXPECT_EQ(names[0], defaultFolder().toStdString());
    // The stored length counts a terminator: the default path has 19 characters, so "20" is
    // expected.
    EXPECT_EQ(lengths[0], std::to_string(defaultFolder().size() + 1));
    Settings_SavePicture(window, "pane-multimedia-full");

    // Nothing selected: everything goes, and the default comes back.
    pane->table()->clearSelection();
    pane->delMultimediaFolder();
    EXPECT_EQ(rows(pane), QStringList({defaultFolder()}));
}

TEST_F(MultimediaTest, RemoveSelectedRowsAndDefault)
{
    PreferenceWindowController* window = open();
    PrefMultimediaPane* pane = window->multimediaPane();
    pane->delMultimediaFolder();  // the default alone
    pane->addFolders(numbered(1, 4));
    ASSERT_EQ(rows(pane).size(), 5);
    QStringList before = rows(pane);
    selectRows(pane, {1, 3});
    pane->delMultimediaFolder();
    EXPECT_EQ(rows(pane), QStringList({before[0], before[2], before[4]}));
    // A selection left behind would now point at rows that have moved up, and the next removal
    // would take the wrong folders.
    EXPECT_TRUE(pane->table()->selectionModel()->selectedRows().isEmpty());

    // The default folder again: two equal rows.
    pane->addFolders({defaultFolder()});
    EXPECT_EQ(rows(pane).count(defaultFolder()), 2);

    pane->defaultButton()->click();
    EXPECT_EQ(rows(pane), QStringList({defaultFolder()}));
    // A restart shows the stored list.
    pane->addFolders({"/media/kept"});
    // Closing the window, reopening the preferences and reloading the list leave nothing in memory
    // to show, so the rows must come from the store. The old window and pane pointers are dead
    // after this.
    closeWindow();
    m_prefs.reopen();
    ReloadMediaPath();
    window = open();
    EXPECT_EQ(rows(window->multimediaPane()), QStringList({defaultFolder(), "/media/kept"}));
    window->setPrefView("TOOLBAR_MULTIMEDIA");
    window->resize(window->sizeHint());
    Settings_Spin(50);
    Settings_SavePicture(window, "pane-multimedia");

    // The recorder has to exist before the click in order to catch the address.
    CUrlRecorder urls;
    window->multimediaPane()->faqButton()->click();
    EXPECT_EQ(urls.opened(), QStringList({"http://www.example.com/en/faq.php"}));
}
