#include "admin/pages/IpRestrictionsPage.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>
#include <QVBoxLayout>

#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/ProfUISDlg.h"

using plib::TString;

namespace {

QString Tr(const char16_t* text) { return ToQString(Localization::TranslateText(TString(text))); }

constexpr int kReadOnlyRole = Qt::UserRole + 1;

template <class W>
W* Item(QWidget* form, int id) {
    return form ? qobject_cast<W*>(plib::GetDlgItem(form, id)) : nullptr;
}

// An edit that turns enabled takes the focus, gets the default text when
// empty, and has its text selected; one already in the state is left alone.
void EnableWithDefault(QLineEdit* edit, bool enable, const QString& defaultText) {
    if (!edit || edit->isEnabled() == enable) return;
    edit->setEnabled(enable);
    if (!enable) return;
    if (edit->text().isEmpty()) edit->setText(defaultText);
    edit->setFocus();
    edit->selectAll();
}

}  // namespace

CIpRestrictionsPage::CIpRestrictionsPage(CServerEntry server, const TString& note)
    : CWexaFtpAdminResourcePage<CRuntimeServerSettings>(std::move(server), CRuntimeServerSettings()) {
    m_HintText = note + TString(u"\r\n") +
                 Localization::TranslateText(TString(
                     u"If a conflict arises with allow and deny IP restrictions, deny entries take precedence over allow entries.")) +
                 TString(u"\r\n") +
                 Localization::TranslateText(
                     TString(u"You can use * and ? characters to specify IP masks, for example: 127.0.0.*, 192.168.0.1??"));
}

TString CIpRestrictionsPage::GetName() { return Localization::TranslateText(TString(u"Connection restrictions")); }

void CIpRestrictionsPage::CreatePageWindow() { SetPageWindow(CreateForm(nullptr)); }

QWidget* CIpRestrictionsPage::CreateForm(QWidget* parent) {
    auto* form = new ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kDialogId, parent);
    m_Form = form;
    auto* layout = new QVBoxLayout(form);

    auto* inherit = new QCheckBox(Tr(u"Inherit restrictions"), form);
    plib::SetControlId(inherit, kInherit);
    inherit->setEnabled(false);  // the server level has no level above it
    layout->addWidget(inherit);

    auto* limits = new QGridLayout();
    int row = 0;
    for (const auto& binding : GetLimitBindings()) {
        auto* check = new QCheckBox(Tr(binding.Label), form);
        plib::SetControlId(check, binding.CheckId);
        auto* edit = new QLineEdit(form);
        plib::SetControlId(edit, binding.EditId);
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        edit->setEnabled(false);
        limits->addWidget(check, row, 0);
        limits->addWidget(edit, row, 1);
        if (binding.Speed) limits->addWidget(new QLabel(Tr(u"KB/s"), form), row, 2);
        QObject::connect(check, &QCheckBox::clicked, form, [this] { OnLimitCheckBox(); });
        ++row;
    }
    layout->addLayout(limits);

    layout->addWidget(new QLabel(Tr(u"IP Restrictions:"), form));
    auto* grid = new QTableWidget(0, 2, form);
    plib::SetControlId(grid, kGrid);
    grid->setHorizontalHeaderLabels({Tr(u"IP or hostname"), Tr(u"Access")});
    grid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    grid->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    grid->verticalHeader()->hide();
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_Grid = grid;
    layout->addWidget(grid, 1);

    auto* buttons = new QHBoxLayout();
    auto* add = new QPushButton(Tr(u"Add"), form);
    plib::SetControlId(add, kAdd);
    form->AddToolTip(add, Localization::TranslateText(TString(u"Add IP restriction")));
    auto* remove = new QPushButton(Tr(u"Remove"), form);
    plib::SetControlId(remove, kRemove);
    form->AddToolTip(remove, Localization::TranslateText(TString(u"Remove selected IP restriction")));
    QObject::connect(add, &QPushButton::clicked, form, [this] { OnAdd(); });
    QObject::connect(remove, &QPushButton::clicked, form, [this] { OnRemove(); });
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* hint = new QPlainTextEdit(form);
    plib::SetControlId(hint, kHint);
    hint->setReadOnly(true);
    hint->setPlainText(ToQString(m_HintText));  // plain text, never markup
    hint->setMaximumHeight(hint->fontMetrics().lineSpacing() * 5);
    layout->addWidget(hint);
    return form;
}

void CIpRestrictionsPage::OnLimitCheckBox() {
    for (const auto& binding : GetLimitBindings()) {
        auto* check = Item<QCheckBox>(m_Form, binding.CheckId);
        if (check) EnableWithDefault(Item<QLineEdit>(m_Form, binding.EditId), check->isChecked(), ToQString(TString(binding.DefaultText)));
    }
}

void CIpRestrictionsPage::DoExchange(CRuntimeServerSettings& record) {
    if (!m_Form) return;
    const bool loading = IsLoading();
    if (!loading) {
        m_ErrorEdit = 0;
        m_ErrorText = TString();
    }
    for (const auto& binding : GetLimitBindings()) {
        auto* check = Item<QCheckBox>(m_Form, binding.CheckId);
        auto* edit = Item<QLineEdit>(m_Form, binding.EditId);
        if (!check || !edit) continue;
        uint32_t& field = record.Restrictions.*binding.Field;
        if (loading) {
            CLimitView view = LimitToView(field, binding.Speed);
            check->setChecked(view.Ticked);
            if (view.Ticked) edit->setText(ToQString(view.Text));
            edit->setEnabled(view.Ticked);
            continue;
        }
        CLimitView view;
        view.Ticked = check->isChecked();
        view.Text = FromQString(edit->text());
        uint32_t value = field;
        TString error;
        if (ViewToLimit(view, binding.Speed, field, value, error)) {
            field = value;
        } else if (m_ErrorEdit == 0) {
            m_ErrorEdit = binding.EditId;
            m_ErrorText = Localization::TranslateText(error);
        }
    }
    if (loading) {
        FillGrid(record.Restrictions.IpRestriction);
        return;
    }
    ApplyIpRows(ReadGrid(), record.Restrictions.IpRestriction);
}

bool CIpRestrictionsPage::Validate(CRuntimeServerSettings&) {
    if (m_ErrorEdit == 0) return true;
    QWidget* edit = plib::GetDlgItem(m_Form, m_ErrorEdit);
    plib::ShowWarningBalloon(m_ErrorText, edit);
    return false;
}

void CIpRestrictionsPage::AddGridRow(const CIpRow& row) {
    const int at = m_Grid->rowCount();
    m_Grid->insertRow(at);
    auto* address = new QTableWidgetItem(ToQString(row.Address));
    address->setData(kReadOnlyRole, row.ReadOnly);
    if (row.ReadOnly) {
        address->setFlags(address->flags() & ~Qt::ItemIsEditable);
        address->setForeground(m_Grid->palette().brush(QPalette::Disabled, QPalette::Text));
    }
    if (row.Header) {
        QFont bold = address->font();
        bold.setBold(true);
        address->setFont(bold);
        m_Grid->setItem(at, 0, address);
        m_Grid->setSpan(at, 0, 1, 2);
        return;
    }
    m_Grid->setItem(at, 0, address);
    const QString allow = Tr(u"Allow"), deny = Tr(u"Deny");
    if (row.ReadOnly) {
        auto* access = new QTableWidgetItem(row.Allow ? allow : deny);
        access->setFlags(access->flags() & ~Qt::ItemIsEditable);
        access->setForeground(address->foreground());
        m_Grid->setItem(at, 1, access);
        return;
    }
    auto* combo = new QComboBox(m_Grid);
    combo->addItems({allow, deny});
    combo->setCurrentIndex(row.Allow ? 0 : 1);
    m_Grid->setCellWidget(at, 1, combo);
}

void CIpRestrictionsPage::FillGrid(const CIpRestrictionSet& entries) {
    if (!m_Grid) return;
    m_Grid->clearSpans();
    m_Grid->setRowCount(0);
    for (const auto& row : BuildIpRows(entries, Localization::TranslateText(TString(u"Inherited from %s"))))
        AddGridRow(row);
}

std::vector<CIpRow> CIpRestrictionsPage::ReadGrid() const {
    std::vector<CIpRow> rows;
    if (!m_Grid) return rows;
    const QString allow = Tr(u"Allow");
    for (int r = 0; r < m_Grid->rowCount(); ++r) {
        QTableWidgetItem* address = m_Grid->item(r, 0);
        if (!address || address->data(kReadOnlyRole).toBool()) continue;
        CIpRow row;
        row.Address = FromQString(address->text().trimmed());
        if (row.Address.IsEmpty()) continue;  // a row added and left empty says nothing
        auto* combo = qobject_cast<QComboBox*>(m_Grid->cellWidget(r, 1));
        row.Allow = combo && combo->currentText() == allow;
        rows.push_back(row);
    }
    return rows;
}

void CIpRestrictionsPage::OnAdd() {
    if (!m_Grid) return;
    CIpRow row;
    row.Allow = true;
    AddGridRow(row);
    const int at = m_Grid->rowCount() - 1;
    m_Grid->setCurrentCell(at, 0);
    m_Grid->editItem(m_Grid->item(at, 0));
}

void CIpRestrictionsPage::OnRemove() {
    if (!m_Grid) return;
    const int r = m_Grid->currentRow();
    if (r < 0) return;
    QTableWidgetItem* address = m_Grid->item(r, 0);
    if (address && address->data(kReadOnlyRole).toBool()) return;  // inherited rows stay
    m_Grid->removeRow(r);
}
