/*
 * Moves file-browser data through Qt's drag and drop: MakeTransferGlobal wraps a payload on the
 * way out and ReadTransferGlobal unwraps it on the way in. A drop target filters its widget's
 * events: an enter picks the format, then each move and the drop compute the effect afresh from
 * the keys and the query handlers. A drop with an effect offers its bytes to the drop handlers
 * until one takes them. The chosen format and the accepted flag carry over from the enter, so a
 * move or drop depends on an enter having come first.
 */
#include "admin/dialogs/browser/BrowserDragDrop.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QWidget>

namespace browser {

namespace {

// The widget carries its target under this property, so a second registration finds the first
// filter instead of installing another.
const char* const kTargetProperty = "wexaDropTarget";

QString Mime(CDropFormat format) { return QString::fromLatin1(MimeTypeOf(format)); }

}  // namespace

void CBrowserMimeData::SetFormatData(CDropFormat format, const Bytes& data) {
    const Bytes block = MakeTransferGlobal(format, data.data(), data.size());
    setData(Mime(format), QByteArray(reinterpret_cast<const char*>(block.data()), static_cast<qsizetype>(block.size())));
}

bool OffersFormat(const QMimeData* data, CDropFormat format) {
    if (!data || format == CDropFormat::Unknown || !data->hasFormat(Mime(format))) return false;
    // The ids of another process's browsers would name ours.
    if (format == CDropFormat::UploadInfo) return qobject_cast<const CBrowserMimeData*>(data) != nullptr;
    return true;
}

// The output is emptied first, so a failed call leaves no bytes of an earlier one behind.
bool GetFormatData(const QMimeData* data, CDropFormat format, Bytes& out) {
    out.clear();
    if (!OffersFormat(data, format)) return false;
    const QByteArray block = data->data(Mime(format));
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (!ReadTransferGlobal(format, reinterpret_cast<const uint8_t*>(block.constData()), static_cast<size_t>(block.size()),
                            p, n))
        return false;
    // Copied while block is still alive, as p may point into it.
    out.assign(p, p + n);
    return true;
}

// One variable is both input and output: it goes in as the set of allowed effects, with copy and
// move giving 1 | 2 = 3, and comes back as the choice. The mask removes the other bits a Qt action
// can carry.
uint32_t DropEffectFromKeys(bool accepted, Qt::KeyboardModifiers keys, Qt::DropActions allowed) {
    uint32_t effect = static_cast<uint32_t>(allowed.toInt()) & (kDropEffectCopy | kDropEffectMove | kDropEffectLink);
    ChooseDropEffect(accepted, keys.testFlag(Qt::ControlModifier), keys.testFlag(Qt::ShiftModifier), effect);
    return effect;
}

// The target is a child of the widget, so Qt deletes both together and the plain m_widget pointer
// needs no guard.
CDropTarget::CDropTarget(QWidget* widget) : QObject(widget), m_widget(widget) {
    widget->setAcceptDrops(true);
    widget->installEventFilter(this);
    widget->setProperty(kTargetProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

CDropTarget* CDropTarget::RegisterDropHandler(QWidget* widget, CDropFormat format, Handler drop, Handler query) {
    auto* target = qobject_cast<CDropTarget*>(widget->property(kTargetProperty).value<QObject*>());
    if (!target) target = new CDropTarget(widget);
    target->m_records.push_back(CRecord{format, std::move(drop), std::move(query)});
    return target;
}

// Registration order decides, not the order of formats in the data: the first record whose format
// is offered wins, and that format stays fixed until the next enter.
void CDropTarget::Enter(const QMimeData* data) {
    m_accepted = false;
    m_format = CDropFormat::Unknown;
    for (const CRecord& r : m_records)
        if (OffersFormat(data, r.format)) {
            m_format = r.format;
            m_accepted = true;
            return;
        }
}

bool CDropTarget::ComputeEffect(const QMimeData* data, Qt::KeyboardModifiers keys, Qt::DropActions allowed,
                                const QPoint& global, uint32_t& effect) {
    effect = DropEffectFromKeys(m_accepted, keys, allowed);
    if (effect == kDropEffectNone) return false;
    Bytes bytes;
    if (!GetFormatData(data, m_format, bytes)) {
        effect = kDropEffectNone;
        return false;
    }
    // Records without a query handler have no vote, so a format that has none is accepted on the
    // keys and readable data alone.
    for (const CRecord& r : m_records) {
        if (r.format != m_format || !r.query) continue;
        if (!r.query(m_format, global, bytes.data(), bytes.size())) {
            effect = kDropEffectNone;
            return false;
        }
    }
    return true;
}

void CDropTarget::Answer(QDropEvent* event, bool ok, uint32_t effect) {
    if (ok) {
        // The action is set before accept(), which keeps it; acceptProposedAction() would put the
        // proposed one back.
        event->setDropAction(static_cast<Qt::DropAction>(effect));
        event->accept();
    } else {
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
    }
}

bool CDropTarget::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_widget) return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so this cast serves both event types.
        auto* e = static_cast<QDragMoveEvent*>(event);
        if (event->type() == QEvent::DragEnter) Enter(e->mimeData());
        uint32_t effect = kDropEffectNone;
        const QPoint global = m_widget->mapToGlobal(e->position().toPoint());
        const bool ok = ComputeEffect(e->mimeData(), e->modifiers(), e->possibleActions(), global, effect);
        Answer(e, ok, effect);
        // Entering with data of a format we take keeps the moves coming, so
        // that another cell under the mouse may accept.
        if (event->type() == QEvent::DragEnter && m_accepted) e->accept();
        // Returning true ends the event here; the widget's own drag handling does not see it.
        return true;
    }
    case QEvent::DragLeave:
        m_accepted = false;
        m_format = CDropFormat::Unknown;
        return true;
    case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        uint32_t effect = kDropEffectNone;
        const QPoint global = m_widget->mapToGlobal(e->position().toPoint());
        // Computed again rather than kept from the last move, as the keys or the cursor may have
        // changed since.
        const bool ok = ComputeEffect(e->mimeData(), e->modifiers(), e->possibleActions(), global, effect);
        bool handled = false;
        if (ok) {
            Bytes bytes;
            if (!GetFormatData(e->mimeData(), m_format, bytes)) {
                Answer(e, false, kDropEffectNone);
                m_accepted = false;
                return true;
            }
            // A handler that returns false passes the data on to the next record of the format;
            // the first that returns true ends the search.
            for (const CRecord& r : m_records)
                if (r.format == m_format && r.drop && r.drop(m_format, global, bytes.data(), bytes.size())) {
                    handled = true;
                    break;
                }
        }
        // A drop that took nothing answers "none". One that was taken is a
        // copy: its transfer has at most started, and a source told "moved"
        // would delete files that have not arrived (or never will).
        Answer(e, handled, handled ? kDropEffectCopy : kDropEffectNone);
        m_accepted = false;
        return true;
    }
    default: return QObject::eventFilter(watched, event);
    }
}

// The object must come from the heap and be left alone afterwards, since setMimeData gives it to
// the drag. Its data is stored before exec, which returns only when the drag has ended.
uint32_t CacheAndDoDragDrop(QWidget* source, const Bytes& data, CBrowserMimeData* object, CDropFormat format) {
    object->SetFormatData(format, data);
    auto* drag = new QDrag(source);
    drag->setMimeData(object);
    const Qt::DropAction done = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
    return static_cast<uint32_t>(done);
}

}  // namespace browser
