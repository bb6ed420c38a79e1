#pragma once
// The small controls that pages and dialogs share: the icon list box (menu
// look), the auto-completion source of an edit, the combo box with icons
// and tips for cut-off texts, and the scroll-bar frame; two text utilities.
#include <cstdint>
#include <memory>
#include <vector>

#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QFrame>
#include <QIcon>
#include <QListWidget>
#include <QPointer>

#include "platform/core/TString.h"
#include "platform/sys/Version.h"

class QScrollBar;
class QStringListModel;

namespace plib {
// "a.b.c.d" (each number signed decimal); "Unknown" when all four are 0.
TString VersionText(const CVersionInfo& version);
}  // namespace plib

// True exactly when the text has no characters.
bool IsEmptyText(const plib::TString& text);

// A list whose entries look like popup-menu items: an icon column, the icon
// and the text; the selected entry is highlighted like a menu item.
class CIconListBox : public QListWidget {
    Q_OBJECT
public:
    struct ITEM_DATA {
        plib::TString text;
        QIcon icon;
    };
    explicit CIconListBox(QWidget* parent = nullptr);
    ~CIconListBox() override;

    void AddItem(const QIcon& icon, const plib::TString& text);
    void RemoveAll();
    // The widest icon plus 10 (10 without entries).
    int IconColumnWidth() const;
    const ITEM_DATA* Item(int index) const;
    int ItemCount() const { return static_cast<int>(m_items.size()); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    friend class CIconListBoxDelegate;
    std::vector<std::unique_ptr<ITEM_DATA>> m_items;
};

// The suggestions shown under an edit. The owner calls Rebind, then adds
// strings; the enumeration (Next, Skip, Reset, Clone) hands them out in order.
class CCustomAutoComplete {
public:
    explicit CCustomAutoComplete(QLineEdit* edit);
    ~CCustomAutoComplete();
    CCustomAutoComplete(const CCustomAutoComplete&) = delete;
    CCustomAutoComplete& operator=(const CCustomAutoComplete&) = delete;

    void Rebind();
    // Enables a completion object that is not active; true when it did.
    bool Enable();
    bool IsActive() const { return m_active; }
    void AddString(const plib::TString& text);
    const std::vector<plib::TString>& Strings() const { return m_strings; }
    QCompleter* Completer() const { return m_completer; }

    // Up to count strings (0 counts as 1) from the position; S_OK (0) when
    // all were delivered, else S_FALSE (1).
    int32_t Next(uint32_t count, std::vector<plib::TString>& out, uint32_t* fetched);
    int32_t Skip(uint32_t count);
    void Reset() { m_position = 0; }
    // A new enumerator over the same strings at the same position, not bound to an edit.
    std::unique_ptr<CCustomAutoComplete> Clone() const;

private:
    CCustomAutoComplete() = default;
    void Bind();
    void Update();

    QPointer<QCompleter> m_completer;
    QStringListModel* m_model = nullptr;
    size_t m_position = 0;
    bool m_active = false;
    QPointer<QLineEdit> m_edit;
    std::vector<plib::TString> m_strings;
};

// A combo box with an image before each item and a tip with the full text
// wherever a text is cut off (the box, its edit field, its list). All boxes
// share one tip window, which goes with the last box.
class CExtComboBoxEx : public QComboBox {
    Q_OBJECT
public:
    explicit CExtComboBoxEx(QWidget* parent = nullptr);
    ~CExtComboBoxEx() override;

    // Not owned; set before icons are added.
    void SetImageList(std::vector<QIcon>* images) { m_images = images; }
    std::vector<QIcon>* GetImageList() const { return m_images; }
    int AddStringWithIcon(const plib::TString& text, const QIcon& icon);
    int AddBookmarkString(const plib::TString& text);
    // The image index + 1 of an item; 0 without an image.
    int ItemImage(int index) const;

    // The shared tip window (null when no box exists).
    static QLabel* TipWindow();
    // Shows the tip when text does not fit in rect (widget coordinates);
    // hides it otherwise. Returns whether it is shown.
    bool ShowTipFor(QWidget* widget, const QString& text, const QRect& rect, bool useRectBottom);
    static QFont TipFont();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showPopup() override;

private:
    void HookInnerWindows();
    std::vector<QIcon>* m_images = nullptr;
    bool m_tracking = false;
    int m_lastTippedItem = -1;
    QPointer<QLineEdit> m_hookedEdit;
};

// Hosts a control in a frame of the same size and place; the control keeps
// its own scroll bars, which the style paints. The frame deletes itself with
// its parent.
class CSkinScrollWnd : public QFrame {
    Q_OBJECT
public:
    explicit CSkinScrollWnd(QWidget* parent = nullptr);
    void Attach(QWidget* control);
    QWidget* Control() const { return m_control; }
    QWidget* LimitWindow() const { return m_limit; }
    QScrollBar* HorizontalBar() const;
    QScrollBar* VerticalBar() const;

private:
    QPointer<QWidget> m_control;
    QWidget* m_limit = nullptr;
};

CSkinScrollWnd* AttachSkinnedScrollBars(QWidget* control);
