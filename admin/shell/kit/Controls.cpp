/*
 * Builds a list box, an autocompletion, a combo box and a scroll frame on Qt widgets. The list box
 * keeps text and icon in records, which its delegate finds by row number and draws. The
 * autocompletion keeps its own strings, copies them into the completer's model and can also be
 * read in steps. The combo boxes share one tip window that shows cut-off text, driven by their
 * mouse events and by filters on the edit field and the drop-down list. The scroll frame takes a
 * control's place in its parent and holds the control inside.
 */
#include "admin/shell/kit/Controls.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCursor>
#include <QBoxLayout>
#include <QCompleter>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStringListModel>
#include <QStyledItemDelegate>
#include <QTimer>

#include "admin/shell/kit/ControlIds.h"

using plib::TString;

namespace {
QString Q(const TString& t) { return QString::fromUtf16(t.GetBuffer(), t.GetLength()); }
}  // namespace

namespace plib {
TString VersionText(const CVersionInfo& v) {
    if (v.Major == 0 && v.Minor == 0 && v.Build == 0 && v.Revision == 0) return TString("Unknown");
    auto s = [](uint32_t n) { return TString::FromInt(static_cast<int32_t>(n)); };
    return s(v.Major) + TString(".") + s(v.Minor) + TString(".") + s(v.Build) + TString(".") + s(v.Revision);
}
}  // namespace plib

bool IsEmptyText(const TString& text) { return text == TString(); }

// ---- CIconListBox -----------------------------------------------------------

class CIconListBoxDelegate : public QStyledItemDelegate {
public:
    // The list is also the parent, so the delegate is deleted along with the list it points to.
    explicit CIconListBoxDelegate(CIconListBox* list) : QStyledItemDelegate(list), m_list(list) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const CIconListBox::ITEM_DATA* item = m_list->Item(index.row());
        if (!item) return QSize(0, 0);
        QFontMetrics fm(m_list->font());
        int textHeight = fm.boundingRect(QRect(0, 0, 10000, 10000), 0, Q(item->text)).height();
        int iconHeight = item->icon.isNull() ? 0 : item->icon.actualSize(QSize(64, 64)).height();
        // The taller of icon and text decides: a 32-high icon beside a 16-high text gives a row of
        // 40, which leaves 4 above and below the icon.
        return QSize(m_list->viewport()->width(), std::max(iconHeight, textHeight) + 8);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const CIconListBox::ITEM_DATA* item = m_list->Item(index.row());
        if (!item) return;
        QRect r = option.rect;
        // The column is as wide as the widest icon needs, so texts line up on all rows. With a
        // widest icon of 32 it is 42, and a 16-wide icon starts at (42 - 16) / 2 = 13.
        int column = m_list->IconColumnWidth();
        bool selected = option.state & QStyle::State_Selected;
        const QPalette& pal = m_list->palette();
        p->fillRect(r, pal.color(QPalette::Base));
        p->fillRect(QRect(r.left(), r.top(), column, r.height()), pal.color(QPalette::Window));
        if (selected) {
            QRect h = r.adjusted(1, 1, -1, -1);
            p->setPen(pal.color(QPalette::Highlight));
            p->setBrush(pal.color(QPalette::Highlight).lighter(170));
            p->drawRoundedRect(h, 2, 2);
        }
        if (!item->icon.isNull()) {
            QSize s = item->icon.actualSize(QSize(64, 64));
            QPoint at(r.left() + (column - s.width()) / 2, r.top() + (r.height() - s.height()) / 2);
            item->icon.paint(p, QRect(at, s));
        }
        p->setPen(pal.color(QPalette::Text));
        p->drawText(r.adjusted(column + 6, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, Q(item->text));
    }

private:
    CIconListBox* m_list;
};

CIconListBox::CIconListBox(QWidget* parent) : QListWidget(parent) {
    setItemDelegate(new CIconListBoxDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(false);
    // Sorting must stay off: the row number is the index into m_items, and moving entries alone
    // would pair them with the wrong records.
    setSortingEnabled(false);
}

CIconListBox::~CIconListBox() { RemoveAll(); }

void CIconListBox::AddItem(const QIcon& icon, const TString& text) {
    // The record goes in before the entry, because inserting the entry can make the view ask the
    // delegate for that row.
    m_items.push_back(std::make_unique<ITEM_DATA>(ITEM_DATA{text, icon}));
    // The entry carries no text of its own: the record draws it.
    auto* entry = new QListWidgetItem(QString(), this);
    // The entry's display text is empty, so assistive tools get the words through this role.
    entry->setData(Qt::AccessibleTextRole, Q(text));
}

void CIconListBox::RemoveAll() {
    // Entries go before records, so that no row is left whose record has been freed.
    clear();
    m_items.clear();
}

// Goes through all records on each call, and the delegate calls it for every row it paints.
// Without icons the column is 10 wide.
int CIconListBox::IconColumnWidth() const {
    int widest = 0;
    for (const auto& item : m_items)
        if (!item->icon.isNull()) widest = std::max(widest, item->icon.actualSize(QSize(64, 64)).width());
    return widest + 10;
}

// Null for a row without a record, which callers must test. The records are allocated singly, so a
// returned pointer survives later AddItem calls and ends with RemoveAll.
const CIconListBox::ITEM_DATA* CIconListBox::Item(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return nullptr;
    return m_items[static_cast<size_t>(index)].get();
}

// The inner block ends its painter before the base class opens one on the same viewport, as Qt
// allows one active painter per device.
void CIconListBox::paintEvent(QPaintEvent* event) {
    {
        // The icon column and the menu background where there are no entries.
        QPainter p(viewport());
        p.fillRect(viewport()->rect(), palette().color(QPalette::Base));
        p.fillRect(QRect(0, 0, IconColumnWidth(), viewport()->height()), palette().color(QPalette::Window));
    }
    QListWidget::paintEvent(event);
}

// ---- CCustomAutoComplete ----------------------------------------------------

CCustomAutoComplete::CCustomAutoComplete(QLineEdit* edit) : m_edit(edit) { Bind(); }

CCustomAutoComplete::~CCustomAutoComplete() {
    // The edit may have been given another completer meanwhile; that one is left in place.
    if (m_edit && m_active && m_edit->completer() == m_completer) m_edit->setCompleter(nullptr);
    delete m_completer;
}

// Without an edit nothing is created, and the object is then just a string list to be read with
// Next and Skip.
void CCustomAutoComplete::Bind() {
    if (!m_edit) return;
    m_model = new QStringListModel();
    m_completer = new QCompleter(m_model, nullptr);
    // As a child of the completer the model is freed with it. The completer itself has no parent,
    // so the line edit does not delete it; this class does.
    m_model->setParent(m_completer);
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    m_completer->setCompletionMode(QCompleter::PopupCompletion);
    m_edit->setCompleter(m_completer);
    m_active = true;
    Update();
}

// Also empties the string list and puts reading back to the start. The pointers are cleared
// because Bind returns early without an edit, and Update would then use a deleted model.
void CCustomAutoComplete::Rebind() {
    m_strings.clear();
    m_position = 0;
    if (m_active) {
        if (m_edit && m_edit->completer() == m_completer) m_edit->setCompleter(nullptr);
        delete m_completer;
        m_completer = nullptr;
        m_model = nullptr;
        m_active = false;
    }
    Bind();
}

// Succeeds only for a completer that exists but is not attached, so it returns false straight
// after Bind.
bool CCustomAutoComplete::Enable() {
    if (!m_completer || m_active || !m_edit) return false;
    m_edit->setCompleter(m_completer);
    m_active = true;
    return true;
}

void CCustomAutoComplete::AddString(const TString& text) {
    m_strings.push_back(text);
    Update();
}

// Replaces the whole model list, once for each added string: adding 100 strings one by one
// converts 5050 in total.
void CCustomAutoComplete::Update() {
    if (!m_model) return;
    QStringList list;
    for (const TString& s : m_strings) list << Q(s);
    m_model->setStringList(list);
}

// Appends to out without clearing it, and returns 0 if the full count was delivered, else 1. With
// 5 strings and position 3, asking for 4 delivers 2, returns 1 and leaves the position at 5. A
// count of 0 is treated as 1.
int32_t CCustomAutoComplete::Next(uint32_t count, std::vector<TString>& out, uint32_t* fetched) {
    if (count == 0) count = 1;
    uint32_t delivered = 0;
    while (delivered < count && m_position < m_strings.size()) {
        out.push_back(m_strings[m_position++]);
        ++delivered;
    }
    if (fetched) *fetched = delivered;
    return delivered == count ? 0 : 1;
}

int32_t CCustomAutoComplete::Skip(uint32_t count) {
    // The position is kept at or below the number of strings, so this unsigned difference does not
    // wrap. With 2 left, Skip(5) moves by 2 and returns 1.
    size_t left = m_strings.size() - m_position;
    size_t skipped = std::min<size_t>(count, left);
    m_position += skipped;
    return skipped == count ? 0 : 1;
}

// Takes over the strings and the reading position but not the edit or completer, so both copies
// read on independently from the same place.
std::unique_ptr<CCustomAutoComplete> CCustomAutoComplete::Clone() const {
    std::unique_ptr<CCustomAutoComplete> copy(new CCustomAutoComplete());
    copy->m_strings = m_strings;
    copy->m_position = m_position;
    return copy;
}

// ---- CExtComboBoxEx ---------------------------------------------------------

namespace {
constexpr int kTipMs = 9000;

// One tip serves all combo boxes, and boxes counts the living ones. The window pointer is guarded
// and turns null when the window is deleted.
struct TipState {
    QPointer<QLabel> window;
    int boxes = 0;
    QTimer* timer = nullptr;
};
TipState& Tip() {
    static TipState state;
    return state;
}

QIcon BookmarkIcon() {
    // A green star, 16 x 16.
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath star;
    for (int i = 0; i < 10; ++i) {
        // Ten points 36 degrees apart, starting at the top, with the tips at radius 7.5 and the
        // notches at 3.2. For i = 0 the point is (8, 8.5 - 7.5) = (8, 1).
        double a = -M_PI / 2 + i * M_PI / 5;
        double r = i % 2 ? 3.2 : 7.5;
        QPointF pt(8 + r * std::cos(a), 8.5 + r * std::sin(a));
        if (i == 0)
            star.moveTo(pt);
        else
            star.lineTo(pt);
    }
    star.closeSubpath();
    p.setPen(QColor(0, 110, 0));
    p.setBrush(QColor(40, 180, 40));
    p.drawPath(star);
    return QIcon(pm);
}
}  // namespace

// Used both for drawing the tip and for measuring in ShowTipFor; the two must agree, or the tip's
// size would not match its text.
QFont CExtComboBoxEx::TipFont() { return QApplication::font("QStatusBar"); }

QLabel* CExtComboBoxEx::TipWindow() { return Tip().window; }

CExtComboBoxEx::CExtComboBoxEx(QWidget* parent) : QComboBox(parent) {
    TipState& tip = Tip();
    if (!tip.window) {
        // The tip lies over the field it completes: the pointer goes through
        // it, so that the field keeps its moves and its clicks.
        auto* w = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                                          Qt::WindowTransparentForInput);
        w->setAttribute(Qt::WA_ShowWithoutActivating);
        w->setObjectName(QStringLiteral("ComboTip"));
        w->setFont(TipFont());
        w->setTextFormat(Qt::PlainText);
        w->setAlignment(Qt::AlignCenter);
        w->setAutoFillBackground(true);
        QPalette pal = w->palette();
        pal.setColor(QPalette::Window, pal.color(QPalette::ToolTipBase));
        pal.setColor(QPalette::WindowText, pal.color(QPalette::ToolTipText));
        w->setPalette(pal);
        w->setFrameStyle(QFrame::Box | QFrame::Plain);
        // A child of the tip window, so it is deleted along with it.
        tip.timer = new QTimer(w);
        tip.timer->setSingleShot(true);
        QObject::connect(tip.timer, &QTimer::timeout, w, &QWidget::hide);
        tip.window = w;
    }
    ++tip.boxes;
    setMouseTracking(true);
    HookInnerWindows();
}

CExtComboBoxEx::~CExtComboBoxEx() {
    TipState& tip = Tip();
    // The last box takes the tip window down, and its timer too. A box created later finds the
    // pointer null and makes a new one.
    if (--tip.boxes == 0 && tip.window) {
        delete tip.window.data();
        tip.timer = nullptr;
    }
}

// May be called repeatedly: Qt keeps a filter installed once per object, and a view or edit field
// that has been replaced since is picked up.
void CExtComboBoxEx::HookInnerWindows() {
    view()->viewport()->setMouseTracking(true);
    view()->viewport()->installEventFilter(this);
    if (lineEdit() && lineEdit() != m_hookedEdit) {
        m_hookedEdit = lineEdit();
        lineEdit()->setMouseTracking(true);
        lineEdit()->installEventFilter(this);
    }
}

int CExtComboBoxEx::AddStringWithIcon(const TString& text, const QIcon& icon) {
    addItem(Q(text));
    int index = count() - 1;
    // Without an image list only the text is added and the icon is ignored.
    if (m_images) {
        m_images->push_back(icon);
        // Stores the image number counted from 1: the first icon gives 1. ItemImage can then
        // return 0 for an entry without an image, since that is what toInt makes of missing data.
        setItemData(index, static_cast<int>(m_images->size()), Qt::UserRole);
        setItemIcon(index, icon);
    }
    return index;
}

int CExtComboBoxEx::AddBookmarkString(const TString& text) { return AddStringWithIcon(text, BookmarkIcon()); }

int CExtComboBoxEx::ItemImage(int index) const { return itemData(index, Qt::UserRole).toInt(); }

// The rectangle is in the widget's own coordinates. Returns true if the tip was shown; text that
// fits hides a tip still standing.
bool CExtComboBoxEx::ShowTipFor(QWidget* widget, const QString& text, const QRect& rect, bool useRectBottom) {
    TipState& tip = Tip();
    if (!tip.window) return false;
    QFontMetrics fm(TipFont());
    // Centring in an empty rectangle spreads the text around its corner, so the result is moved
    // back to start at that corner.
    QRect measured = fm.boundingRect(QRect(rect.left(), rect.top(), 0, 0),
                                     Qt::AlignVCenter | Qt::AlignHCenter | Qt::TextSingleLine, text);
    measured.moveLeft(rect.left());
    measured.moveTop(rect.top());
    // Cut off is what the field cannot show in its own font, which may be
    // larger than the tip's.
    const bool cut = measured.right() > rect.right() || widget->fontMetrics().horizontalAdvance(text) > rect.width();
    if (!cut) {
        tip.window->hide();
        return false;
    }
    // Over a field the tip reaches down to the field's bottom edge; over a list row it keeps the
    // height of its text.
    if (useRectBottom) measured.setBottom(rect.bottom());
    QRect r = measured.adjusted(-2, -2, 2, 2);
    r.moveTopLeft(widget->mapToGlobal(r.topLeft()));
    tip.window->setText(text);
    tip.window->setGeometry(r);
    tip.window->show();
    tip.window->raise();
    // Starting a running timer restarts it, so each new tip gets the full time.
    tip.timer->start(kTipMs);
    return true;
}

void CExtComboBoxEx::mouseMoveEvent(QMouseEvent* event) {
    if (!rect().contains(event->position().toPoint())) {
        // The null event marks a call from here: leaveEvent then skips the pointer check and the
        // base class, but still resets the tracking and hides the tip.
        leaveEvent(nullptr);
    } else if (!m_tracking && !isEditable()) {
        // An edit field tracks its own moves: the pointer that crosses the
        // box's frame on its way in must not count as over the field.
        m_tracking = true;
        QStyleOptionComboBox opt;
        initStyleOption(&opt);
        QRect button = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, this);
        QRect r = rect().adjusted(2, 2, -2, -2);
        // What remains is the room for the text: a 120-wide box with a 20-wide button leaves 120 -
        // 4 - 20 = 96.
        r.setRight(r.right() - button.width());
        ShowTipFor(this, currentText(), r, true);
    }
    QComboBox::mouseMoveEvent(event);
}

namespace {
// A tip that comes up under the pointer makes the window system say that
// the pointer left the field it lies over; it has not.
bool PointerStillOver(QWidget* widget) {
    QLabel* tip = Tip().window;
    return tip && tip->isVisible() && widget->rect().contains(widget->mapFromGlobal(QCursor::pos()));
}
}  // namespace

void CExtComboBoxEx::leaveEvent(QEvent* event) {
    if (event && PointerStillOver(this)) return;
    // Lets the next move into the box show a tip again; while the flag is set, further moves do
    // not.
    m_tracking = false;
    if (Tip().window) Tip().window->hide();
    if (event) QComboBox::leaveEvent(event);
}

void CExtComboBoxEx::mousePressEvent(QMouseEvent* event) {
    if (Tip().window && Tip().window->isVisible()) Tip().window->hide();
    QComboBox::mousePressEvent(event);
}

void CExtComboBoxEx::showPopup() {
    HookInnerWindows();
    // -1 matches no row, so the first row under the pointer gets its tip even if it was the last
    // one tipped before.
    m_lastTippedItem = -1;
    QComboBox::showPopup();
}

bool CExtComboBoxEx::event(QEvent* event) {
    // The edit field comes with setEditable, after construction.
    const bool result = QComboBox::event(event);
    if (event->type() == QEvent::ChildPolished || event->type() == QEvent::Polish) HookInnerWindows();
    return result;
}

bool CExtComboBoxEx::eventFilter(QObject* watched, QEvent* event) {
    // The edit field uses the same m_tracking flag as the box, so one entry of the pointer gives
    // one tip.
    if (watched == m_hookedEdit.data()) {
        if (event->type() == QEvent::MouseMove && !m_tracking) {
            m_tracking = true;
            ShowTipFor(m_hookedEdit, m_hookedEdit->text(), m_hookedEdit->rect(), true);
        } else if (event->type() == QEvent::Leave && !PointerStillOver(m_hookedEdit)) {
            m_lastTippedItem = -1;
            m_tracking = false;
            if (Tip().window) Tip().window->hide();
        }
    } else if (watched == view()->viewport()) {
        if (event->type() == QEvent::MouseMove) {
            auto* me = static_cast<QMouseEvent*>(event);
            QModelIndex index = view()->indexAt(me->position().toPoint());
            // Asks only when the row changes; once the timer has hidden a tip, moving on within
            // the same row does not bring it back.
            if (index.isValid() && index.row() != m_lastTippedItem) {
                m_lastTippedItem = index.row();
                ShowTipFor(view()->viewport(), index.data().toString(), view()->visualRect(index), false);
            }
        } else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide) {
            // Hide is handled as well, because the list can close under a pointer that has not
            // left it.
            m_lastTippedItem = -1;
            m_tracking = false;
            if (Tip().window) Tip().window->hide();
        }
    }
    return QComboBox::eventFilter(watched, event);
}

// ---- CSkinScrollWnd ---------------------------------------------------------

CSkinScrollWnd::CSkinScrollWnd(QWidget* parent) : QFrame(parent) {}

void CSkinScrollWnd::Attach(QWidget* control) {
    if (!control) return;
    QWidget* parent = control->parentWidget();
    // Parent and geometry must be read first, as the reparenting below changes them.
    QRect outer = control->geometry();
    m_control = control;
    setParent(parent);
    setWindowTitle(QStringLiteral("SkinnedScrollBarFrame"));
    setObjectName(QStringLiteral("SkinnedScrollBarFrame"));
    setProperty("controlId", plib::GetControlId(control));
    // The control's border moves to the frame.
    if (auto* f = qobject_cast<QFrame*>(control)) {
        setFrameStyle(f->frameStyle());
        // Without this the border would be drawn twice, once by the frame and once by the control.
        f->setFrameStyle(QFrame::NoFrame);
    }
    m_limit = new QWidget(this);
    m_limit->setObjectName(QStringLiteral("LIMIT"));
    // Take the control's place in its parent's layout, else its geometry.
    QLayout* layout = parent ? parent->layout() : nullptr;
    // Must come before the control gets its new parent, which would take it out of the layout and
    // lose its place. The returned item is the caller's to delete and does not own the control; it
    // is null if the layout did not hold the control.
    QLayoutItem* replaced = layout ? layout->replaceWidget(control, this) : nullptr;
    delete replaced;
    auto* inner = new QGridLayout(this);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(m_limit);
    auto* limitLayout = new QGridLayout(m_limit);
    limitLayout->setContentsMargins(0, 0, 0, 0);
    control->setParent(m_limit);
    limitLayout->addWidget(control);
    if (!layout) setGeometry(outer);
    // Changing the parent hides a widget, so the control has to be shown again. The frame is shown
    // only under a visible parent; otherwise it appears when the parent does.
    control->show();
    if (parent && parent->isVisible()) show();
}

// Null before Attach and for a control that is not a scroll area, since qobject_cast passes null
// through.
QScrollBar* CSkinScrollWnd::HorizontalBar() const {
    auto* area = qobject_cast<QAbstractScrollArea*>(m_control.data());
    return area ? area->horizontalScrollBar() : nullptr;
}

QScrollBar* CSkinScrollWnd::VerticalBar() const {
    auto* area = qobject_cast<QAbstractScrollArea*>(m_control.data());
    return area ? area->verticalScrollBar() : nullptr;
}

// The control's former parent owns the frame. With a null control Attach does nothing, and the
// caller gets an empty frame without a parent, which it has to delete.
CSkinScrollWnd* AttachSkinnedScrollBars(QWidget* control) {
    auto* frame = new CSkinScrollWnd(control ? control->parentWidget() : nullptr);
    frame->Attach(control);
    return frame;
}
