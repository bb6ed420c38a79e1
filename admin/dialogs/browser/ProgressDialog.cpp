/*
 * Shows the progress of work that runs on another thread and takes the user's Cancel. Setters
 * called from a different thread post themselves to the window's thread, so widgets are touched
 * only there. The button's label doubles as state: while it reads Cancel, a press asks the work to
 * stop, and once it reads Close, a press ends the dialog. After the end, late messages are
 * ignored.
 */
#include "admin/dialogs/browser/ProgressDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "admin/shell/kit/Localization.h"

using plib::TString;

namespace {
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
QString QTr(const char16_t* text) { return Q(Localization::TranslateText(TString(text))); }
}  // namespace

CProgressDialog::CProgressDialog(QWidget* parent, bool disableParent)
    : CExtNCW(kTemplateId, nullptr), m_DisableParent(disableParent) {
    QWidget* owner = parent ? parent->window() : QApplication::activeWindow();
    m_Parent = owner;
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(this);
    m_Message = new QLabel(this);
    plib::SetControlId(m_Message, kMessageId);
    m_Message->setTextFormat(Qt::PlainText);
    m_Message->setWordWrap(true);
    m_Message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_Message->setMinimumHeight(m_Message->fontMetrics().lineSpacing() * 3);
    m_Message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(m_Message, 1);
    m_Progress = new QProgressBar(this);
    plib::SetControlId(m_Progress, kProgressId);
    m_Progress->hide();
    layout->addWidget(m_Progress);
    auto* row = new QHBoxLayout();
    m_Button = new QPushButton(QTr(u"Cancel"), this);
    plib::SetControlId(m_Button, 2);
    m_Button->setAutoDefault(false);
    row->addStretch(1);
    row->addWidget(m_Button);
    row->addStretch(1);
    layout->addLayout(row);
    // 254 by 92 dialog units.
    const int unit = fontMetrics().averageCharWidth();
    // A dialog unit is a quarter of the average character width and an eighth of the font height.
    // With 8 by 16 pixels this gives 508 by 184.
    resize(254 * unit / 4, 92 * fontMetrics().height() / 8);
    if (m_Parent && m_DisableParent) m_Parent->setEnabled(false);
    EnsureInitialized();
}

CProgressDialog::~CProgressDialog() {
    m_Ended = true;
    EnableParent();
}

std::shared_ptr<CProgressDialog> CProgressDialog::Create(QWidget* parent, bool disableParent) {
    // A widget must be destroyed on its own thread, but the last reference may be dropped on the
    // worker's; deleteLater then hands the deletion over.
    return std::shared_ptr<CProgressDialog>(new CProgressDialog(parent, disableParent), [](CProgressDialog* p) {
        if (QThread::currentThread() == p->thread()) delete p;
        else p->deleteLater();
    });
}

bool CProgressDialog::OnInitDialog() {
    CExtNCW::OnInitDialog();
    if (m_Parent && !m_DisableParent) {
        // Its top-left corner at the parent's bottom-left corner, its own size kept.
        const QRect frame = m_Parent->frameGeometry();
        // QRect's bottom() is the last row inside the frame, hence the 1.
        QPoint at(frame.left(), frame.bottom() + 1);
        if (QScreen* screen = m_Parent->screen()) {
            const QRect area = screen->availableGeometry();
            // Moves the dialog up if it would reach below the screen: with the area's bottom at
            // 1039 and a height of 184, y is at most 855.
            at.setY(std::min(at.y(), area.bottom() - height()));
        }
        move(at);
    }
    return true;
}

bool CProgressDialog::OnCommand(int id) {
    if (id == 2) {
        OnCancel();
        return true;
    }
    return false;
}

void CProgressDialog::ShowWithoutActivating() {
    if (m_Ended) return;
    show();
}

void CProgressDialog::SetCaption(const TString& text) {
    if (!IsOnWindowThread()) {
        Post(&CProgressDialog::SetCaption, text);
        return;
    }
    if (m_Ended) return;
    setWindowTitle(Q(text));
}

void CProgressDialog::SetMessage(const TString& text, bool finished) {
    if (!IsOnWindowThread()) {
        Post(&CProgressDialog::SetMessage, text, finished);
        return;
    }
    if (m_Ended) return;
    m_Message->setText(Q(text));
    if (finished) {
        // OnCancel compares against this label, so both places must use the same text.
        m_Button->setText(QTr(u"Close"));
        m_Button->setEnabled(true);
        // A finished message the user has to read: shown again if hidden.
        if (!isVisible()) show();
    }
}

void CProgressDialog::PostClose() {
    if (!IsOnWindowThread()) {
        Post(&CProgressDialog::OnClose);
        return;
    }
    OnClose();
}

// The label is switched first so that OnCancel takes its Close branch and ends the dialog instead
// of waiting for the work.
void CProgressDialog::OnClose() {
    EnableParent();
    if (m_Ended) return;
    hide();
    m_Button->setText(QTr(u"Close"));
    OnCancel();
}

// Has three outcomes: End when the label reads Close, a disabled button and a waiting text when
// the dialog stays on cancel, otherwise just hiding. A dialog that is only hidden has not ended,
// and a finished message brings it back.
void CProgressDialog::OnCancel() {
    EnableParent();
    m_Cancelled = true;
    if (m_Button->text() == QTr(u"Close")) {
        End();
        return;
    }
    if (m_StayOnCancel) {
        // The work stops at its next check and says how it ended.
        m_Message->setText(QTr(u"Cancelling..."));
        m_Button->setEnabled(false);
        return;
    }
    hide();
}

void CProgressDialog::End() {
    // Set first, so that messages still queued for the window find the dialog ended.
    m_Ended = true;
    hide();
    done(2);
}

void CProgressDialog::EnableParent() {
    // Does nothing unless this dialog disabled the parent; it may run several times, from OnClose,
    // OnCancel and the destructor.
    if (m_Parent && m_DisableParent) m_Parent->setEnabled(true);
}

void CProgressDialog::showEvent(QShowEvent* event) {
    CExtNCW::showEvent(event);
    m_Visible = true;
}

void CProgressDialog::hideEvent(QHideEvent* event) {
    m_Visible = false;
    CExtNCW::hideEvent(event);
}

void CProgressDialog::closeEvent(QCloseEvent* event) {
    // The title bar's close button is the Cancel button.
    event->ignore();
    // With the event ignored Qt does not close the window itself, and OnCancel decides what
    // happens.
    OnCommand(2);
}

// Escape arrives here in a Qt dialog and so acts as the Cancel button too.
void CProgressDialog::reject() { OnCommand(2); }

void CProgressDialog::accept() { OnClose(); }
