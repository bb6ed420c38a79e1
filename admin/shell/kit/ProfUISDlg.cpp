#include "admin/shell/kit/ProfUISDlg.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>

namespace ProfuisDialogNs {

namespace {
const char kRouted[] = "wexaCommandRouted";
QString Q(const plib::TString& t) { return QString::fromUtf16(t.GetBuffer(), t.GetLength()); }
}  // namespace

CProfUISDlg::CProfUISDlg(int templateId, QWidget* parent) : CProfUISDlg(templateId, parent, false) {}

CProfUISDlg::CProfUISDlg(int templateId, QWidget* parent, bool embedded)
    : QDialog(parent), m_templateId(templateId), m_embedded(embedded) {
    if (embedded) setWindowFlags(Qt::Widget);
}

CProfUISDlg::~CProfUISDlg() = default;

bool CProfUISDlg::OnInitDialog() {
    AttachControls();
    return true;
}

bool CProfUISDlg::EnsureInitialized() {
    if (!m_initialised) {
        m_initialised = true;
        m_initResult = OnInitDialog();
    }
    return m_initResult;
}

void CProfUISDlg::AttachControls() {
    for (QAbstractButton* b : findChildren<QAbstractButton*>()) {
        if (b->property(kRouted).toBool()) continue;
        int id = plib::GetControlId(b);
        if (id < 0) continue;
        // Only the nearest dialog base routes a button (a child page routes its own).
        QWidget* owner = b->parentWidget();
        while (owner && !qobject_cast<CProfUISDlg*>(owner)) owner = owner->parentWidget();
        if (owner != this) continue;
        b->setProperty(kRouted, true);
        connect(b, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
    }
}

void CProfUISDlg::AddToolTip(QWidget* control, const plib::TString& text) {
    if (!control) return;
    // Rich text wraps; the text itself is escaped so it shows as written.
    QString escaped = Q(text).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    control->setToolTip(QStringLiteral("<p style='white-space:pre-wrap; max-width:900px'>") + escaped +
                        QStringLiteral("</p>"));
}

bool CProfUISDlg::OnCommand(int id) { return false; }

void CProfUISDlg::PostCommand(int id) {
    QPointer<CProfUISDlg> self(this);
    QTimer::singleShot(0, this, [self, id] {
        if (self) self->OnCommand(id);
    });
}

void CProfUISDlg::showEvent(QShowEvent* event) {
    EnsureInitialized();
    QDialog::showEvent(event);
}

void CProfUISDlg::keyPressEvent(QKeyEvent* event) {
    // A page inside another window leaves Esc, Enter and Ctrl/Alt keys to
    // the window above (its dialog keys and the main window's shortcuts).
    if (m_embedded) {
        event->ignore();
        return;
    }
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace ProfuisDialogNs
