/*
 * Shows what a tree node holds as a summary line, a capped list of names and a hint. The owner
 * calls SetEntries again whenever the children change, and the form compares the names with those
 * it already shows, so that a new count alone does not rebuild the list.
 */
#include "admin/shell/ChildListForm.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "admin/shell/ShellText.h"

using shelltext::Translate;

CChildListForm::CChildListForm(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    m_summary = new QLabel(this);
    m_summary->setWordWrap(true);
    m_hint = new QLabel(this);
    m_hint->setWordWrap(true);
    m_list = new QListWidget(this);
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(m_summary);
    layout->addWidget(m_list, 1);
    layout->addWidget(m_hint);
    // The row equals the position in the names passed in, since the counting row is added last.
    connect(m_list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (Activated && item) Activated(m_list->row(item));
    });
}

void CChildListForm::SetEntries(const QString& nodeName, const QStringList& names, qsizetype total) {
    if (total == 0)
        m_summary->setText(Translate("\"%1\" holds no entries yet.").arg(nodeName));
    else if (total == 1)
        m_summary->setText(Translate("\"%1\" holds 1 entry:").arg(nodeName));
    else
        m_summary->setText(Translate("\"%1\" holds %2 entries:").arg(nodeName, QString::number(total)));
    m_hint->setText(Translate("Right-click \"%1\" in the tree for its commands; double-click an entry to open it.")
                        .arg(nodeName));
    const QStringList shown = names.mid(0, kMaxListed);
    // With 500 names and a total of 1200 this is true and the last row reads "... and 700 more";
    // with a total of 500 it is false.
    const bool more = total > shown.size() && shown.size() >= kMaxListed;
    // A long list filling in batches changes only its count.
    if (shown != m_names || more != m_more) {
        m_list->setUpdatesEnabled(false);
        m_list->clear();
        m_list->addItems(shown);
        if (more) {
            auto* item = new QListWidgetItem();
            item->setFlags(Qt::NoItemFlags);
            m_list->addItem(item);
        }
        m_list->setUpdatesEnabled(true);
        m_names = shown;
        m_more = more;
    }
    // Outside the rebuild, because the count can change while the names stay the same.
    if (more) m_list->item(m_list->count() - 1)->setText(Translate("... and %1 more").arg(total - shown.size()));
    m_list->setVisible(total > 0);
}
