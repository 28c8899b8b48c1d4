/*
 * Shows a short message in a frameless window beside the tray icon. ShowText picks the path: empty
 * text hides the window, an open one is resized where it is, and a hidden one is sized, placed
 * through Placement and AnchorPoint, and then shown. The window's own visibility is the open
 * state, and the label keeps its last text after closing.
 */
#include "TrayBubble.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kAnchorX = 155;
constexpr int kAnchorBelowTop = 4;
constexpr int kDistance = 5;

bool iconInLowerHalf(const QRect& screen, const QRect& icon)
{
    // An icon centred exactly on the screen's middle row counts as upper half, as does an invalid
    // rectangle.
    return icon.isValid() && icon.center().y() > screen.center().y();
}

} // namespace

CTrayBubble::CTrayBubble()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
{
    setObjectName("TrayBubble");
    // Lets the desktop show through outside the rounded corners and through the partly transparent
    // fill.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    m_label = new QLabel(this);
    m_label->setObjectName("TrayMessageField");
    // The bubble's border colour: white.
    m_label->setStyleSheet("color: white;");
    QFont font = m_label->font();
    font.setBold(true);
    m_label->setFont(font);
    layout->addWidget(m_label);
}

QPoint CTrayBubble::AnchorPoint(const QRect& screen, const QRect& icon)
{
    if (icon.isValid() && !icon.isEmpty()) {
        // QRect::bottom() is the last row inside the icon: top 0 and height 22 give bottom 21, so
        // y becomes 22.
        int y = iconInLowerHalf(screen, icon) ? icon.top() : icon.bottom() + 1;
        return QPoint(icon.center().x(), y);
    }
    int y = screen.top() + kAnchorBelowTop;
    return QPoint(screen.left() + kAnchorX, screen.height() - kAnchorBelowTop > 0 ? y : screen.top());
}

QPoint CTrayBubble::Placement(const QRect& screen, const QRect& icon, const QSize& size)
{
    QPoint anchor = AnchorPoint(screen, icon);
    int x = anchor.x() - size.width() / 2;
    int y = iconInLowerHalf(screen, icon) ? anchor.y() - kDistance - size.height() : anchor.y() + kDistance;
    // std::clamp needs its upper bound to be no less than the lower one; the inner max ensures
    // that, and a bubble wider than the screen starts at the left edge. On a screen 1920 wide
    // starting at 0, a bubble of 200 anchored at 1900 would start at 1800 and is moved to 1720.
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
    return QPoint(x, y);
}

void CTrayBubble::ShowText(const QString& text, const QRect& screen, const QRect& icon)
{
    if (text.isEmpty()) {
        CloseBubble();
        return;
    }
    m_label->setText(text);
    if (IsOpen()) {
        QPoint corner = pos();
        adjustSize();
        move(corner);
        update();
        return;
    }
    // The size must be settled before Placement uses it.
    adjustSize();
    move(Placement(screen, icon, size()));
    show();
    raise();
}

void CTrayBubble::CloseBubble()
{
    hide();
}

QString CTrayBubble::Text() const
{
    return m_label->text();
}

void CTrayBubble::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The inset of 1 keeps the 2-wide pen, which is centred on the path, inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
    painter.fillPath(path, QColor(30, 30, 30, 215));
    painter.setPen(QPen(Qt::white, 2));
    painter.drawPath(path);
}
