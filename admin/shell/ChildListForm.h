#pragma once
// The form of a node that only holds other nodes (a category, the users, the
// local instances): what it holds, and where its commands are.
#include <functional>

#include <QStringList>
#include <QWidget>

class QLabel;
class QListWidget;

class CChildListForm : public QWidget {
    Q_OBJECT
public:
    // The list shows at most this many names; the count says how many there are.
    static constexpr qsizetype kMaxListed = 500;

    explicit CChildListForm(QWidget* parent = nullptr);

    // names: the children's tree texts, at most kMaxListed of them; total:
    // how many children the node has.
    void SetEntries(const QString& nodeName, const QStringList& names, qsizetype total);

    QLabel* Summary() const { return m_summary; }
    QLabel* Hint() const { return m_hint; }
    QListWidget* List() const { return m_list; }

    // A name was double-clicked (or Enter pressed on it): its row.
    std::function<void(int)> Activated;

private:
    QLabel* m_summary;
    QLabel* m_hint;
    QListWidget* m_list;
    QStringList m_names;  // what the list shows
    bool m_more = false;  // and a last row counting the others
};
