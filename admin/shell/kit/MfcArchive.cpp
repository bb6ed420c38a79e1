/*
 * Gives dialog code one way to read and write the text or check state of a control, whatever its
 * class, by trying Qt casts in turn. SetText and SelectText hand over to each other: the first
 * passes on combo boxes that are not editable, the second everything that is no combo box, so they
 * cannot loop. ParseInt supplies the value for spin boxes. A null or unsupported control reads as
 * empty or unchecked, and writing to it does nothing.
 */
#include "admin/shell/kit/MfcArchive.h"

#include <cxxabi.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTextEdit>

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"

namespace plib::archive {

namespace {
QString Q(const TString& t) { return QString::fromUtf16(t.GetBuffer(), t.GetLength()); }
TString T(const QString& q) { return TString(reinterpret_cast<const char16_t*>(q.utf16()), q.size()); }
}  // namespace

TString TypeName(const std::type_info& type) {
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
    // fails, the raw name is returned.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return TString(status == 0 && name ? name.get() : type.name());
}

bool IsButton(const QWidget* control) { return qobject_cast<const QAbstractButton*>(control) != nullptr; }

bool IsChecked(const QWidget* control) {
    auto* b = qobject_cast<const QAbstractButton*>(control);
    return b && b->isChecked();
}

void SetChecked(QWidget* control, bool checked) {
    if (auto* b = qobject_cast<QAbstractButton*>(control)) {
        // Qt ignores setChecked on a button that is not checkable, which is the default for push
        // buttons.
        if (!b->isCheckable()) b->setCheckable(true);
        b->setChecked(checked);
    }
}

TString GetText(const QWidget* control) {
    if (auto* e = qobject_cast<const QLineEdit*>(control)) return T(e->text());
    if (auto* c = qobject_cast<const QComboBox*>(control)) return T(c->currentText());
    if (auto* p = qobject_cast<const QPlainTextEdit*>(control)) return T(p->toPlainText());
    if (auto* t = qobject_cast<const QTextEdit*>(control)) return T(t->toPlainText());
    if (auto* s = qobject_cast<const QSpinBox*>(control)) return T(s->text());
    if (auto* l = qobject_cast<const QLabel*>(control)) return T(l->text());
    if (auto* b = qobject_cast<const QAbstractButton*>(control)) return T(b->text());
    return TString();
}

void SetText(QWidget* control, const TString& text) {
    if (auto* e = qobject_cast<QLineEdit*>(control)) {
        e->setText(Q(text));
    } else if (auto* c = qobject_cast<QComboBox*>(control)) {
        // A list without an edit field can only show one of its items, so the text has to be
        // matched to an item.
        if (c->isEditable())
            c->setEditText(Q(text));
        else
            SelectText(c, text);
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(control)) {
        p->setPlainText(Q(text));
    } else if (auto* t = qobject_cast<QTextEdit*>(control)) {
        t->setPlainText(Q(text));
    } else if (auto* s = qobject_cast<QSpinBox*>(control)) {
        // Text without a leading number gives 0, and the spin box then limits the value to its own
        // range.
        s->setValue(ParseInt(text));
    } else if (auto* l = qobject_cast<QLabel*>(control)) {
        // Keeps text such as "<b>" visible as typed; by default a label may take it for markup.
        l->setTextFormat(Qt::PlainText);
        l->setText(Q(text));
    } else if (auto* b = qobject_cast<QAbstractButton*>(control)) {
        b->setText(Q(text));
    }
}

// Selects the first item that begins with the text, ignoring case; an item that matches in full
// gets no preference. Without a match, an editable box takes the text itself and any other box
// keeps its selection.
void SelectText(QWidget* control, const TString& text) {
    auto* c = qobject_cast<QComboBox*>(control);
    if (!c) {
        SetText(control, text);
        return;
    }
    QString wanted = Q(text);
    for (int i = 0; i < c->count(); ++i) {
        if (c->itemText(i).startsWith(wanted, Qt::CaseInsensitive)) {
            c->setCurrentIndex(i);
            // Must follow setCurrentIndex, which puts the whole item into the edit field. With the
            // item "Monospace" and the text "Mono", the item is selected but the field shows
            // "Mono".
            if (c->isEditable() && c->itemText(i).compare(wanted, Qt::CaseInsensitive) != 0) c->setEditText(wanted);
            return;
        }
    }
    if (c->isEditable()) c->setEditText(wanted);
}

// Reads optional blanks, a sign and digits, and stops at the first other character: "12abc" gives
// 12 and an empty text 0.
int32_t ParseInt(const TString& text) {
    std::string s = text.ToNarrow();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Limiting inside the loop keeps long digit runs from overflowing. The limit is one above
        // INT_MAX because "-2147483648" needs that magnitude; without the minus sign, the check
        // below brings it down to 2147483647.
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<int32_t>(v);
}

bool IsEmptyControlText(const QWidget* control) { return GetText(control).IsEmpty(); }

void Assertion(const TString& function, const TString& condition) { plib::LogAssertion(function, condition); }

uint32_t SaveLastError() { return plib::GetLastError(); }
void RestoreLastError(uint32_t saved) { plib::SetLastError(saved); }

}  // namespace plib::archive
