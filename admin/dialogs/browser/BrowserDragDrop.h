#pragma once
// Drag and drop and the clipboard for the file browser's grids: the data
// object a drag or a Copy carries, and the drop target, an event filter on
// the widget that takes the drops (a grid's viewport).
#include <functional>
#include <vector>

#include <QMimeData>
#include <QObject>
#include <QPoint>
#include <QPointer>

#include "admin/dialogs/browser/TransferBlock.h"

class QDropEvent;
class QWidget;

namespace browser {

// The data object of every drag and Copy the browser starts. The program's
// own format is taken only from an object of this class: it is made in this
// process, so the browser ids in it mean this process's browsers; the same
// bytes from another process are refused.
class CBrowserMimeData : public QMimeData {
    Q_OBJECT
public:
    explicit CBrowserMimeData(QObject* owner = nullptr) : m_owner(owner) {}
    // The window that put the data on the clipboard (or started the drag).
    QObject* Owner() const { return m_owner; }
    // Stores data of a format in the format's layout.
    void SetFormatData(CDropFormat format, const Bytes& data);

private:
    QPointer<QObject> m_owner;
};

// Whether the object offers the format as the browser takes it: the own
// format only from this process.
bool OffersFormat(const QMimeData* data, CDropFormat format);
// The decoded data of a format; false when it is not offered or malformed.
bool GetFormatData(const QMimeData* data, CDropFormat format, Bytes& out);

// The effect from the keys and the effects the source allows (Qt's drop
// actions have the same bits as the effects).
uint32_t DropEffectFromKeys(bool accepted, Qt::KeyboardModifiers keys, Qt::DropActions allowed);

class CDropTarget : public QObject {
    Q_OBJECT
public:
    // Format, the cursor in global coordinates, the data; either may be empty.
    using Handler = std::function<bool(CDropFormat, const QPoint&, const uint8_t*, size_t)>;

    // The widget's drop target (made on first use, an event filter on the
    // widget), with one more record: handlers for one format. Records are
    // tried in registration order.
    static CDropTarget* RegisterDropHandler(QWidget* widget, CDropFormat format, Handler drop, Handler query);

    CDropFormat CurrentFormat() const { return m_format; }
    bool IsAccepted() const { return m_accepted; }

    // The effect for the data at the cursor: the keys' choice, then the data
    // is read and every query handler of the format must agree. False (and
    // none) otherwise.
    bool ComputeEffect(const QMimeData* data, Qt::KeyboardModifiers keys, Qt::DropActions allowed,
                       const QPoint& global, uint32_t& effect);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct CRecord {
        CDropFormat format;
        Handler drop;
        Handler query;
    };
    explicit CDropTarget(QWidget* widget);
    void Enter(const QMimeData* data);
    void Answer(QDropEvent* event, bool ok, uint32_t effect);

    QWidget* m_widget;
    std::vector<CRecord> m_records;
    CDropFormat m_format = CDropFormat::Unknown;
    bool m_accepted = false;
};

// Stores the data in the format's layout on the data object (which the drag
// then owns) and runs a drag of it from the widget with the effects copy,
// move and link allowed; the effect the drag ended with (none when nothing
// was dropped).
uint32_t CacheAndDoDragDrop(QWidget* source, const Bytes& data, CBrowserMimeData* object, CDropFormat format);

}  // namespace browser
