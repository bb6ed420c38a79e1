/*
 * Draws the shell's icons in code instead of loading bitmaps. ShellImage looks the number up in
 * the table of drawing functions, has Paint run the function at two sizes and keeps the resulting
 * icon for later calls. The drawing functions are put together from a few shared shapes, all in
 * 16-unit coordinates, so one function serves each pixel size. Pixmaps need a running GUI
 * application and the cache has no lock, so ask for images on the window thread.
 */
#include "admin/shell/ShellImages.h"

#include <map>
#include <vector>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// Every image is drawn on a 16-unit grid and scaled to its size.
using Draw = void (*)(QPainter&);

const QColor kOutline(60, 60, 70);

// The point (x, y) is the centre of the head and scale stretches everything but the outline's
// width. At (8, 5) with scale 1.3 the body runs from x 2.15 to 13.85 and down to y 14.1, which
// still fits the 16-unit grid.
void Person(QPainter& p, qreal x, qreal y, qreal scale, const QColor& colour) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(colour);
    QPainterPath body;
    body.moveTo(x - 4.5 * scale, y + 7 * scale);
    // With both control points at y + 2, the curve peaks at y + 3.25 (times scale), just below the
    // head's radius of 2.6.
    body.cubicTo(x - 4.5 * scale, y + 2 * scale, x + 4.5 * scale, y + 2 * scale, x + 4.5 * scale, y + 7 * scale);
    body.closeSubpath();
    p.drawPath(body);
    p.setBrush(QColor(250, 214, 170));
    p.drawEllipse(QPointF(x, y), 2.6 * scale, 2.6 * scale);
}

void Folder(QPainter& p, const QColor& colour) {
    p.setPen(QPen(kOutline, 0.8));
    // The darker tab goes first, because the front covers its lower half: the tab spans y 3 to 6
    // and the front starts at 4.5.
    p.setBrush(colour.darker(115));
    p.drawRoundedRect(QRectF(1.5, 3, 6, 3), 1, 1);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(1.5, 4.5, 13, 9), 1, 1);
}

// The point (x, y) is the top left corner of a fixed 9 x 7 body. There is no scale, so x may be at
// most 7 and y at most 9 to stay on the grid.
void Socket(QPainter& p, qreal x, qreal y, const QColor& colour) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(x, y, 9, 7), 1.5, 1.5);
    p.setBrush(QColor(40, 40, 40));
    p.drawRect(QRectF(x + 2.5, y + 2, 4, 3));
    p.setPen(QPen(QColor(230, 190, 60), 0.9));
    // Three contact pins, at x + 3.2, x + 4.5 and x + 5.8, within the dark opening.
    for (int i = 0; i < 3; ++i) p.drawLine(QPointF(x + 3.2 + i * 1.3, y + 2.3), QPointF(x + 3.2 + i * 1.3, y + 3.4));
}

// Fills the whole grid, symmetric about x = 8, with a white tick on top.
void Shield(QPainter& p, const QColor& colour) {
    QPainterPath shield;
    shield.moveTo(8, 1);
    shield.lineTo(14, 3);
    shield.cubicTo(14, 9, 11.5, 12.5, 8, 15);
    shield.cubicTo(4.5, 12.5, 2, 9, 2, 3);
    shield.closeSubpath();
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(colour);
    p.drawPath(shield);
    p.setPen(QPen(QColor(255, 255, 255), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(5.2, 8), QPointF(7.3, 10.2), QPointF(11, 5.6)}));
}

void Arrow(QPainter& p, bool down, const QColor& colour) {
    // The two outlines mirror each other about y = 8: a point at 1.5 in one lies at 14.5 in the
    // other. Change them together.
    QPolygonF arrow = down ? QPolygonF({QPointF(6, 1.5), QPointF(10, 1.5), QPointF(10, 8), QPointF(13.5, 8),
                                        QPointF(8, 14.5), QPointF(2.5, 8), QPointF(6, 8)})
                           : QPolygonF({QPointF(6, 14.5), QPointF(10, 14.5), QPointF(10, 8), QPointF(13.5, 8),
                                        QPointF(8, 1.5), QPointF(2.5, 8), QPointF(6, 8)});
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(colour);
    p.drawPolygon(arrow);
}

void Lock(QPainter& p, qreal x, qreal y, qreal scale) {
    p.setPen(QPen(kOutline, 1.1 * scale));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, so this is the upper half of the ellipse.
    // Its ends lie at y + 2.5 * scale, exactly where the body's top edge begins.
    p.drawArc(QRectF(x + 1.2 * scale, y, 4.6 * scale, 5 * scale), 0, 180 * 16);
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(235, 185, 40));
    p.drawRoundedRect(QRectF(x, y + 2.5 * scale, 7 * scale, 5 * scale), 1, 1);
}

void Server(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    // The gradient runs left to right in grid units and is scaled with the shape.
    QLinearGradient g(3, 0, 13, 0);
    g.setColorAt(0, QColor(205, 210, 220));
    g.setColorAt(1, QColor(150, 158, 172));
    p.setBrush(g);
    p.drawRoundedRect(QRectF(3.5, 1, 9, 14), 1.2, 1.2);
    p.setBrush(QColor(80, 86, 100));
    for (int i = 0; i < 3; ++i) p.drawRect(QRectF(5, 3 + i * 2.5, 6, 1.2));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 200, 80));
    p.drawEllipse(QPointF(10.3, 12.5), 1.1, 1.1);
}

// Built on the first call and not changed afterwards. The lambdas capture nothing, which lets them
// convert to the plain function pointer Draw. A new image needs an entry here, and the map's order
// is the order in which ShellImageIds lists the numbers.
const std::map<int, Draw>& Drawings() {
    static const std::map<int, Draw> drawings = {
        {143, [](QPainter& p) { Server(p); }},                                 // a server
        {144, [](QPainter& p) { Person(p, 8, 5, 1.3, QColor(70, 120, 210)); }},  // a user of the server's own
        {154, [](QPainter& p) {                                                 // a user of the machine
             // The person comes first, as the small box at the lower right has to cover part of
             // the body.
             Person(p, 7, 5, 1.2, QColor(60, 160, 90));
             p.setPen(QPen(kOutline, 0.6));
             p.setBrush(QColor(150, 158, 172));
             p.drawRect(QRectF(10.5, 10, 5, 4));
         }},
        {145, [](QPainter& p) { Socket(p, 3.5, 4.5, QColor(120, 170, 230)); }},  // an access point
        {146, [](QPainter& p) {                                                  // the access points
             Socket(p, 1, 1.5, QColor(160, 195, 240));
             // Painted second so that it overlaps the first socket's lower right corner, between
             // (6, 7.5) and (10, 8.5).
             Socket(p, 6, 7.5, QColor(120, 170, 230));
         }},
        {147, [](QPainter& p) {  // the users
             Person(p, 10.5, 4, 1.0, QColor(110, 150, 220));
             Person(p, 6, 6.5, 1.15, QColor(70, 120, 210));
         }},
        {164, [](QPainter& p) {  // a group of users
             // The two at the back are drawn before the larger one in front.
             Person(p, 4.5, 4.5, 0.9, QColor(220, 150, 60));
             Person(p, 11.5, 4.5, 0.9, QColor(220, 150, 60));
             Person(p, 8, 7, 1.1, QColor(200, 110, 40));
         }},
        {156, [](QPainter& p) { Shield(p, QColor(60, 110, 200)); }},  // security
        {159, [](QPainter& p) { Arrow(p, true, QColor(70, 180, 80)); }},   // a download
        {161, [](QPainter& p) { Arrow(p, false, QColor(220, 120, 50)); }},  // an upload
        {160, [](QPainter& p) { Folder(p, QColor(245, 200, 80)); }},        // a folder
        {165, [](QPainter& p) {                                              // permissions of folders
             Folder(p, QColor(245, 200, 80));
             Lock(p, 8, 7, 1.0);
         }},
        // The wizard's pages.
        {188, [](QPainter& p) {  // protocols
             Socket(p, 1, 1.5, QColor(160, 195, 240));
             Socket(p, 6, 7.5, QColor(120, 170, 230));
         }},
        {189, [](QPainter& p) {  // administration
             Server(p);
             Lock(p, 8.5, 8, 0.9);
         }},
        {190, [](QPainter& p) {  // summary
             p.setPen(QPen(kOutline, 0.8));
             p.setBrush(QColor(250, 250, 245));
             p.drawRect(QRectF(3, 1.5, 10, 13));
             p.setPen(QPen(QColor(60, 160, 90), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             // The rows are 3.5 units apart; the ticks here and the text lines below use the same
             // step to stay level.
             for (int i = 0; i < 3; ++i)
                 p.drawPolyline(QPolygonF({QPointF(4.5, 4.5 + i * 3.5), QPointF(5.5, 5.5 + i * 3.5),
                                           QPointF(7, 3.5 + i * 3.5)}));
             p.setPen(QPen(QColor(120, 120, 130), 0.9));
             for (int i = 0; i < 3; ++i) p.drawLine(QPointF(8, 4.8 + i * 3.5), QPointF(11.5, 4.8 + i * 3.5));
         }},
        {191, [](QPainter& p) { Folder(p, QColor(245, 200, 80)); }},  // content
        {192, [](QPainter& p) {                                      // authentication
             Person(p, 6.5, 5, 1.2, QColor(70, 120, 210));
             Lock(p, 8.5, 7.5, 0.95);
         }},
    };
    return drawings;
}

QPixmap Paint(Draw draw, int size) {
    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined, so it must be cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // At 24 pixels a grid unit is 1.5 pixels, and the 0.8 outline becomes 1.2 pixels wide.
    p.scale(size / 16.0, size / 16.0);
    draw(p);
    return pixmap;
}

}  // namespace

QIcon ShellImage(int bitmapId) {
    static std::map<int, QIcon> cache;
    auto cached = cache.find(bitmapId);
    if (cached != cache.end()) return cached->second;
    const auto& drawings = Drawings();
    auto it = drawings.find(bitmapId);
    // Unknown numbers give a null icon and are not put into the cache.
    if (it == drawings.end()) return QIcon();
    // The wizard's page images are 24 x 24, the others 16 x 16.
    const int size = bitmapId >= 188 && bitmapId <= 192 ? 24 : 16;
    QIcon icon;
    icon.addPixmap(Paint(it->second, size));
    // The double size gives the icon a sharper source on high-density screens: 143 gets 16 and 32
    // pixels, 188 gets 24 and 48.
    icon.addPixmap(Paint(it->second, size * 2));
    return cache.emplace(bitmapId, icon).first->second;
}

// Taken once from the drawing table, in ascending order.
const std::vector<int>& ShellImageIds() {
    static const std::vector<int> ids = [] {
        std::vector<int> out;
        for (const auto& [id, draw] : Drawings()) out.push_back(id);
        return out;
    }();
    return ids;
}
