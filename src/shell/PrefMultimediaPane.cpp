/*
 * Lists the movie folders in a table and adds, removes or resets them. The PoMediaPath list is the
 * real store and the table only a view: a change builds a whole new list, passes it to
 * storeFolders and ends in reloadTable. Row numbers equal positions in what folderList returns,
 * which is how a selected row is matched to its folder.
 */
#include "PrefMultimediaPane.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeView>
#include <QVBoxLayout>
#include <set>
#include <string>
#include <vector>

#include "PoMediaPath.h"
#include "PrefLinks.h"

namespace {

std::vector<std::string> folderList()
{
    std::vector<std::string> list;
    int count = PoMediaPath_Count();
    // One buffer serves all the calls, as emplace_back makes a new string from it each time. An
    // entry whose read returns a negative value is left out.
    std::vector<char> path(PO_MEDIA_PATH_MAX);
    for (int i = 0; i < count; i++)
        if (PoMediaPath_GetFolder(i, path.data(), path.size()) >= 0)
            list.emplace_back(path.data());
    return list;
}

// The table becomes list: stored, then loaded again (an empty list loads
// as the default folder).
void storeFolders(const std::vector<std::string>& list)
{
    // The pointers borrow the strings in list, which must stay unchanged until
    // PoMediaPath_SetFolders returns.
    std::vector<const char*> paths;
    for (const std::string& path : list)
        paths.push_back(path.c_str());
    PoMediaPath_SetFolders(paths.data(), static_cast<int>(paths.size()));
    WriteMediaPath();
    ReloadMediaPath();
}

} // namespace

PrefMultimediaPane::PrefMultimediaPane(PrefSheetHost* sheets, QWidget* parent)
    : QWidget(parent), m_sheets(sheets)
{
    auto* folders = new QGroupBox(tr("Movie Folder"), this);
    // The number of rows is fixed, one for each possible folder; unused rows are blank.
    m_table = new QTableWidget(PO_MEDIA_FOLDER_MAX, 1, folders);
    m_table->horizontalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Cells cannot be typed into, so the user changes the list only through the buttons.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_default = new QPushButton(tr("Default"), folders);
    m_add = new QPushButton(tr("Add Folder"), folders);
    m_remove = new QPushButton(tr("Remove Selected"), folders);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_default);
    buttons->addStretch(1);
    buttons->addWidget(m_add);
    buttons->addWidget(m_remove);
    auto* folderLayout = new QVBoxLayout(folders);
    folderLayout->addWidget(m_table);
    folderLayout->addLayout(buttons);

    auto* faqBox = new QGroupBox(tr("FAQ / Troubleshooting"), this);
    auto* faqDesc = new QLabel(tr("\"FAQ/Troubleshooting\" is available when you experience problems with plackback movie."), faqBox);
    faqDesc->setWordWrap(true);
    m_faq = new QPushButton(tr("FAQ / Troubleshooting"), faqBox);
    auto* faqLayout = new QHBoxLayout(faqBox);
    faqLayout->addWidget(faqDesc, 1);
    faqLayout->addWidget(m_faq);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(folders, 1);
    layout->addWidget(faqBox);

    connect(m_default, &QPushButton::clicked, this, &PrefMultimediaPane::setMultimediaDefaultFolder);
    connect(m_add, &QPushButton::clicked, this, &PrefMultimediaPane::addMultimediaFolder);
    connect(m_remove, &QPushButton::clicked, this, &PrefMultimediaPane::delMultimediaFolder);
    connect(m_faq, &QPushButton::clicked, this, &PrefMultimediaPane::goFAQ);
    reloadTable();
}

void PrefMultimediaPane::reloadTable()
{
    std::vector<std::string> list = folderList();
    // Walks all rows, not just the filled ones, so that a row whose folder is gone turns blank.
    // Items are made on the first pass, owned by the table, and reused after that.
    for (int row = 0; row < PO_MEDIA_FOLDER_MAX; row++) {
        QString text = row < static_cast<int>(list.size()) ? QString::fromStdString(list[row]) : QString();
        QTableWidgetItem* item = m_table->item(row, 0);
        if (item == nullptr) {
            item = new QTableWidgetItem;
            m_table->setItem(row, 0, item);
        }
        item->setText(text);
    }
}

void PrefMultimediaPane::addMultimediaFolder()
{
    // open() returns at once, so the dialog lives on the heap and deletes itself on closing; the
    // choice is handled in the finished lambda.
    auto* sheet = new QFileDialog(window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFileMode(QFileDialog::Directory);
    sheet->setOption(QFileDialog::ShowDirsOnly, true);
    // Qt's own dialog, so several folders can be chosen at once.
    sheet->setOption(QFileDialog::DontUseNativeDialog, true);
    sheet->setLabelText(QFileDialog::Accept, tr("Select"));
    // Directory mode lets the user pick one entry, so the views' selection mode is widened by
    // hand. This follows the option above because the views belong to Qt's own dialog.
    for (QAbstractItemView* view : sheet->findChildren<QAbstractItemView*>())
        if (qobject_cast<QListView*>(view) != nullptr || qobject_cast<QTreeView*>(view) != nullptr)
            view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(sheet, &QFileDialog::finished, this, [this, sheet](int result) {
        if (result == QDialog::Accepted)
            addFolders(sheet->selectedFiles());
        reloadTable();
    });
    sheet->open();
}

void PrefMultimediaPane::addFolders(const QStringList& paths)
{
    std::vector<std::string> list = folderList();
    // With two rows free, choosing three folders drops all three, and choosing two adds both. An
    // empty list skips this test, and the loop below then takes folders until PO_MEDIA_FOLDER_MAX
    // is reached.
    size_t count = list.size();
    // Too many for the free rows: the choice is dropped, the table stays.
    if (count > 0 && static_cast<size_t>(paths.size()) > PO_MEDIA_FOLDER_MAX - count)
        return;
    for (const QString& path : paths)
        if (!path.isEmpty() && list.size() < PO_MEDIA_FOLDER_MAX)
            list.push_back(path.toStdString());
    storeFolders(list);
    reloadTable();
}

void PrefMultimediaPane::delMultimediaFolder()
{
    QModelIndexList selected = m_table->selectionModel()->selectedRows();
    std::vector<std::string> kept;
    if (!selected.isEmpty()) {
        // Rows are gathered first and the list is filtered by position, so dropping one folder
        // does not shift the others: with A, B, C and rows 0 and 2 selected, B is kept. A selected
        // blank row matches no folder.
        std::set<int> gone;
        for (const QModelIndex& index : selected)
            gone.insert(index.row());
        std::vector<std::string> list = folderList();
        for (size_t i = 0; i < list.size(); i++)
            if (gone.count(static_cast<int>(i)) == 0)
                kept.push_back(list[i]);
    }
    storeFolders(kept);
    // The rows themselves stay, so a selection left in place would cover whichever folder moved
    // up.
    m_table->clearSelection();
    reloadTable();
}

void PrefMultimediaPane::setMultimediaDefaultFolder()
{
    storeFolders({});
    m_table->clearSelection();
    reloadTable();
}

void PrefMultimediaPane::goFAQ()
{
    PrefLinks_Open(PrefLinks_Faq());
}
