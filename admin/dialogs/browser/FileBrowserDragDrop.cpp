// The pane's drag and drop and its Copy, Cut and Paste commands: a
// selection travels as the drag-info block in the program's own format
// (and, from the local pane, as a URI list for the desktop); a drop or a
// paste starts a download or an upload, or copies local files on the local
// pane. Remote items are offered to other panes only: there is no way to
// drop them into the desktop's file manager.
#include <atomic>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QTableWidget>

#include "admin/dialogs/browser/BrowserDragDrop.h"
#include "admin/dialogs/browser/FileBrowserDialog.h"
#include "admin/shell/kit/Localization.h"
#include "platform/core/Logger.h"

using plib::TString;
using namespace browser;

namespace {

void LogAssertion(const char* function, const char* condition) {
    plib::Log(plib::kLogAssertion, TString(function) + TString(u" ") + TString(condition));
}

bool IsFolder(const WIN32_FIND_DATAW& e) { return (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The folder a pane shows when a drop begins; shown again when the drop
// handling has moved the pane elsewhere.
struct CPaneUpdate {
    TString folder;
    CFileBrowserDialog::Ptr pane;
    bool navigate = false;
};

CPaneUpdate MakePaneUpdate(const CFileBrowserDialog::Ptr& pane, bool navigate) {
    return CPaneUpdate{pane->GetCurrentPath(), pane, navigate};
}

void RunPaneUpdate(const CPaneUpdate& update) {
    if (!update.pane || update.pane->GetCurrentPath() == update.folder) return;
    if (update.navigate) {
        update.pane->BrowseTo(true, TString(), update.folder);
    } else if (update.pane->GetClient()) {
        Ftp::FileList list;
        update.pane->GetClient()->ListFiles(update.folder, list);
    }
}

// Starts the pane's drag when the mouse moves far enough with the left
// button held after a press on a selected row. A press without keys on one
// row of a selection of several waits for the release, so that the whole
// selection can be dragged.
class CGridDragStarter : public QObject {
public:
    CGridDragStarter(CFileBrowserDialog* pane, QTableWidget* grid) : QObject(grid), m_pane(pane), m_grid(grid) {
        grid->viewport()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_grid->viewport()) return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            m_armed = false;
            m_held = false;
            if (e->button() != Qt::LeftButton) return false;
            const QModelIndex index = m_grid->indexAt(e->position().toPoint());
            if (!index.isValid() || !m_grid->selectionModel()->isRowSelected(index.row(), QModelIndex())) return false;
            m_armed = true;
            m_row = index.row();
            m_pressed = e->position().toPoint();
            m_held = e->modifiers() == Qt::NoModifier && m_grid->selectionModel()->selectedRows().size() > 1;
            return m_held;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (!m_armed || !(e->buttons() & Qt::LeftButton)) return false;
            if ((e->position().toPoint() - m_pressed).manhattanLength() < QApplication::startDragDistance())
                return m_held;
            const bool held = m_held;
            m_armed = false;
            m_held = false;
            m_pane->OnBeginDrag();
            if (!held) {
                // The grid saw the press: let it see the end of it as well,
                // where it began, so that the selection stays as dragged.
                const QPointF at(m_pressed);
                QMouseEvent release(QEvent::MouseButtonRelease, at, m_grid->viewport()->mapToGlobal(at), Qt::LeftButton,
                                    Qt::NoButton, Qt::NoModifier);
                QCoreApplication::sendEvent(m_grid->viewport(), &release);
            }
            return true;
        }
        case QEvent::MouseButtonRelease: {
            if (!m_armed) return false;
            const bool held = m_held;
            m_armed = false;
            m_held = false;
            if (!held) return false;
            // A click without a drag selects the row alone, as the grid would.
            m_grid->clearSelection();
            m_grid->setCurrentCell(m_row, 0);
            m_grid->selectRow(m_row);
            return true;
        }
        default: return false;
        }
    }

private:
    CFileBrowserDialog* m_pane;
    QTableWidget* m_grid;
    bool m_armed = false;
    bool m_held = false;
    int m_row = -1;
    QPoint m_pressed;
};

}  // namespace

int32_t CFileBrowserDialog::NextBrowserId() {
    static std::atomic<int32_t> serial{0};
    return ++serial;
}

void CFileBrowserDialog::InitDragDrop() {
    // The own format first: a drag that carries both is the browser's own.
    for (CDropFormat format : {CDropFormat::UploadInfo, CDropFormat::UriList}) {
        auto cellAt = [this](const QPoint& global) {
            return m_grid->itemAt(m_grid->viewport()->mapFromGlobal(global));
        };
        CDropTarget::RegisterDropHandler(
            m_grid->viewport(), format,
            [this, cellAt](CDropFormat f, const QPoint& global, const uint8_t* data, size_t size) {
                return OnDragDropOnCell(f, cellAt(global), data, size, false, TString());
            },
            [this, cellAt](CDropFormat f, const QPoint& global, const uint8_t* data, size_t size) {
                return OnQueryCanDropOnCell(f, cellAt(global), data, size, false);
            });
    }
    new CGridDragStarter(this, m_grid);
    // Another Copy or Cut, here, in another pane or another program, ends
    // this pane's cut.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        connect(clipboard, &QClipboard::dataChanged, this, [this, clipboard] {
            if (!clipboard->ownsClipboard() || !m_clipboardData || clipboard->mimeData() != m_clipboardData.data())
                m_IsCut = false;
        });
}

bool CFileBrowserDialog::SerializeSelection(Bytes& out) const {
    return WriteDragInfo(m_BrowserId, m_CurrentPath, GetSelectedFiles(), out);
}

CFileBrowserDialog::Ptr CFileBrowserDialog::GetBrowserById(int32_t id) {
    if (!GetConnectedBrowsersCallback) {
        LogAssertion("CFileBrowserDialog::GetBrowserById", "GetConnectedBrowsersCallback");
        return Ptr();
    }
    for (const Ptr& pane : GetConnectedBrowsersCallback())
        if (pane && pane->m_BrowserId == id) return pane;
    if (id == 0) return GetLocalBrowser();
    return Ptr();
}

void CFileBrowserDialog::OnBeginDrag() {
    if (!m_DownloadCallback) return;
    const Ftp::FileList selection = GetSelectedFiles();
    if (selection.empty()) return;
    Bytes block;
    if (!SerializeSelection(block)) {
        AddStatusMessage(TranslateFormat(TString(u"Error. A path in %s is too long to be transferred"), m_CurrentPath));
        return;
    }
    m_grid->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    auto* data = new CBrowserMimeData(this);
    if (IsLocal()) {
        std::vector<TString> paths;
        for (const auto& e : selection) paths.push_back(ItemFullPath(m_CurrentPath, TString(e.cFileName)));
        data->SetFormatData(CDropFormat::UriList, MakeUriList(paths));
    }
    CacheAndDoDragDrop(m_grid->viewport(), block, data, CDropFormat::UploadInfo);
}

bool CFileBrowserDialog::OnQueryCanDropOnCell(CDropFormat format, QTableWidgetItem* cell, const uint8_t* data,
                                              size_t size, bool testOnly) {
    CDropQuery query;
    query.thisRemote = !IsLocal();
    if (format == CDropFormat::UploadInfo) {
        Ftp::FileList items;
        int32_t id = 0;
        if (!GetFilesFromClipboard(format, data, size, items, id)) return false;
        const Ptr source = GetBrowserById(id);
        if (!source) {
            LogAssertion("CFileBrowserDialog::OnQueryCanDropOnCell", "BrowserDroppedFrom");
            return false;
        }
        query.ownFormat = true;
        query.sourceIsThis = source.get() == this;
        query.sourceRemote = !source->IsLocal();
    } else if (format == CDropFormat::UriList) {
        // Only local files are taken from the desktop.
        std::vector<TString> paths;
        if (!ReadUriList(data, size, paths) || paths.empty()) return false;
    } else {
        return false;
    }
    const WIN32_FIND_DATAW* entry = cell ? GetCellData(cell) : nullptr;
    query.hasCell = cell != nullptr;
    query.cellHasItem = entry && entry != &m_InfoEntry && entry->cFileName[0] != 0;
    query.cellIsFolder = query.cellHasItem && IsFolder(*entry);
    query.cellInThisGrid = cell && cell->tableWidget() == m_grid;
    query.rowSelected = cell && m_grid->selectionModel()->isRowSelected(cell->row(), QModelIndex());
    query.testOnly = testOnly;
    const CDropAnswer answer = DecideDrop(query);
    if (answer.highlight == CDropHighlight::FocusRow)
        m_grid->selectionModel()->setCurrentIndex(m_grid->model()->index(cell->row(), 0), QItemSelectionModel::NoUpdate);
    else if (answer.highlight == CDropHighlight::ClearFocus)
        m_grid->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    return answer.accept;
}

bool CFileBrowserDialog::OnDragDropOnCell(CDropFormat format, QTableWidgetItem* cell, const uint8_t* data, size_t size,
                                          bool move, const TString& targetFolder) {
    if (!OnQueryCanDropOnCell(format, cell, data, size, false)) return false;
    Ftp::FileList items;
    int32_t id = 0;
    if (!GetFilesFromClipboard(format, data, size, items, id)) {
        AddStatusMessage(Localization::TranslateText(
            TString(u"Error. The dropped items could not be taken: a file is missing or its path is too long")));
        return false;
    }
    const Ptr source = GetBrowserById(id);
    const WIN32_FIND_DATAW* entry = cell ? GetCellData(cell) : nullptr;
    const bool onFolder = entry && entry != &m_InfoEntry && cell->tableWidget() == m_grid && IsFolder(*entry) &&
                          entry->cFileName[0] != 0;
    const TString target = DropTargetFolder(targetFolder, m_CurrentPath, onFolder ? TString(entry->cFileName) : TString());
    Ftp::FileList scratch;

    if (source.get() == this && IsLocal()) {
        const CPaneUpdate back = MakePaneUpdate(shared_from_this(), false);
        // Local files onto the local pane: a plain copy.
        if (m_Client) m_Client->ListFiles(target, scratch);
        std::vector<TString> paths;
        for (const auto& e : items) paths.push_back(TString(e.cFileName));
        TString error;
        const bool copied = ShellCopyFiles(paths, target, error);
        if (!copied) AddStatusMessage(TranslateFormat(TString(u"Error. Could not copy: %s"), error));
        if (m_Client) m_Client->ListFiles(target, scratch);
        RunPaneUpdate(back);
        return copied;
    }
    if (!source) {
        LogAssertion("CFileBrowserDialog::OnDragDropOnCell", "BrowserDroppedFrom");
        return false;
    }
    if (GetCurrentPath() != target) {
        if (IsLocal()) {
            if (m_Client) m_Client->ListFiles(target, scratch);
        } else {
            BrowseTo(true, TString(), target);
        }
    }
    // The pane stays in the target folder: the transfer reads it from the
    // pane once the pane's listing is done, and going back at once would
    // send the items elsewhere.
    if (IsLocal()) {
        source->StartDownload(items);
    } else if (source->IsLocal()) {
        source->StartUpload(shared_from_this(), items, move);
    } else {
        LogAssertion("CFileBrowserDialog::OnDragDropOnCell", "BrowserDroppedFrom->m_Server.IsLocal()");
        return false;
    }
    return true;
}

void CFileBrowserDialog::OnEditCopy(bool cut) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || GetSelectedFiles().empty()) return;
    Bytes block;
    if (!SerializeSelection(block)) {
        AddStatusMessage(TranslateFormat(TString(u"Error. A path in %s is too long to be transferred"), m_CurrentPath));
        return;
    }
    auto* data = new CBrowserMimeData(this);
    data->SetFormatData(CDropFormat::UploadInfo, block);
    clipboard->setMimeData(data);
    m_clipboardData = data;
    m_IsCut = cut;
}

namespace {

// The clipboard's data as a paste takes it: the own format, else desktop files.
CDropFormat PasteFormat(const QMimeData* data, Bytes& bytes) {
    for (CDropFormat format : {CDropFormat::UploadInfo, CDropFormat::UriList})
        if (GetFormatData(data, format, bytes)) return format;
    return CDropFormat::Unknown;
}

}  // namespace

bool CFileBrowserDialog::CanPaste() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    Bytes bytes;
    const CDropFormat format = PasteFormat(clipboard->mimeData(), bytes);
    if (format == CDropFormat::Unknown) return false;
    const int row = m_grid->currentRow();
    return OnQueryCanDropOnCell(format, row >= 0 ? m_grid->item(row, 0) : nullptr, bytes.data(), bytes.size(), true);
}

void CFileBrowserDialog::OnEditPaste() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    const QMimeData* data = clipboard->mimeData();
    Bytes bytes;
    const CDropFormat format = PasteFormat(data, bytes);
    if (format == CDropFormat::Unknown) return;
    bool move = false;
    if (auto* own = qobject_cast<const CBrowserMimeData*>(data))
        if (auto* owner = qobject_cast<CFileBrowserDialog*>(own->Owner())) move = owner->m_IsCut;
    QTableWidgetItem* cell = m_grid->currentRow() >= 0 ? m_grid->item(m_grid->currentRow(), 0) : nullptr;
    OnDragDropOnCell(format, cell, bytes.data(), bytes.size(), move, TString());
}
