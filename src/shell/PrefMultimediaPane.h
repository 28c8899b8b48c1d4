#pragma once
#include <QStringList>
#include <QWidget>

#include "PrefSheet.h"

class QPushButton;
class QTableWidget;

// The Multimedia pane: the media folders (a table of 128 rows), added
// through a folder-choosing sheet, removed by selection, or reset to the
// default folder; and the FAQ box. The table always shows the stored list.
class PrefMultimediaPane : public QWidget {
    Q_OBJECT
public:
    PrefMultimediaPane(PrefSheetHost* sheets, QWidget* parent);

    // "Add Folder": the folder sheet; its choice goes to addFolders.
    void addMultimediaFolder();
    // The chosen folders, in order: all or none of them are added.
    void addFolders(const QStringList& paths);
    void delMultimediaFolder();
    void setMultimediaDefaultFolder();
    void goFAQ();
    // The table from the stored list.
    void reloadTable();

    QTableWidget* table() const { return m_table; }
    QPushButton* defaultButton() const { return m_default; }
    QPushButton* addButton() const { return m_add; }
    QPushButton* removeButton() const { return m_remove; }
    QPushButton* faqButton() const { return m_faq; }

private:
    PrefSheetHost* m_sheets;
    QTableWidget* m_table;
    QPushButton* m_default;
    QPushButton* m_add;
    QPushButton* m_remove;
    QPushButton* m_faq;
};
