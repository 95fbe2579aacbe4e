/*
 * Turns a text into a screen reader notification by naming the next hidden child widget after it
 * and raising a show event, while the widget itself stays hidden.
 */
#include "announcer.h"

#include "accessibility.h"

#include <QWidget>

namespace platform {
namespace {

constexpr int spotCount = 4;

} // namespace

Announcer::Announcer(QWidget *window)
    : QObject(window)
{
    for (int i = 0; i < spotCount; ++i) {
        auto *spot = new QWidget(window);
        reportAs(spot, AccessibleKind::Notification);
        spot->setFocusPolicy(Qt::NoFocus);
        spot->setAttribute(Qt::WA_TransparentForMouseEvents);
        spot->hide();
        m_spots.append(spot);
    }
}

void Announcer::say(const QString &text)
{
    if (text.isEmpty() || !accessibilityListening())
        return;
    QWidget *spot = m_spots[m_next];
    // With four spots the index runs 0, 1, 2, 3, 0, so a text is overwritten by the fourth one
    // after it.
    m_next = (m_next + 1) % m_spots.size();
    spot->setAccessibleName(text);
    // What the reader takes as a notification appearing.
    QAccessibleEvent shown(spot, QAccessible::ObjectShow);
    notifyAccessibility(shown);
}

} // namespace platform
