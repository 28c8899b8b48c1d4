#pragma once
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

class QLabel;

// The message bubble next to the status icon: a small frameless,
// translucent, always-on-top window that stays until it is closed. A new
// text replaces the old one in place. Main thread only.
class CTrayBubble : public QWidget {
public:
    CTrayBubble();

    // Where the bubble hangs from: below the middle of the icon when the
    // tray tells where the icon is (above it for an icon in the lower half
    // of the screen); else 155 to the right of the screen's left edge and 4
    // below its top edge.
    static QPoint AnchorPoint(const QRect& screen, const QRect& icon);
    // The bubble's top-left corner for its size: centred on the anchor,
    // 5 below it (5 above for an icon in the lower half), kept on the screen.
    static QPoint Placement(const QRect& screen, const QRect& icon, const QSize& size);

    // Empty text closes the bubble. Otherwise an open bubble shows the text
    // in place (its top-left corner stays); a closed one opens at the anchor.
    void ShowText(const QString& text, const QRect& screen, const QRect& icon);
    void CloseBubble();
    bool IsOpen() const { return isVisible(); }
    QString Text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_label;
};
