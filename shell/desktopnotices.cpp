#include "desktopnotices.h"

#include "platform/desktopnotifier.h"

#include <QEvent>
#include <QWidget>

namespace shell {

DesktopNotices::DesktopNotices(QWidget *window, std::function<bool()> enabled)
    : QObject(window)
    , m_window(window)
    , m_enabled(std::move(enabled))
    , m_notifier(new platform::DesktopNotifier(QStringLiteral("Vortenix"), QStringLiteral("vortenix"), this))
{
    m_clock.start();
    window->installEventFilter(this);
    connect(m_notifier, &platform::DesktopNotifier::ended, this, [this] { m_burst.ended(); });
    connect(m_notifier, &platform::DesktopNotifier::activated, this, [this] {
        // showNormal() is kept for a minimised window, as it would also undo a maximised one.
        if (m_window->isMinimized())
            m_window->showNormal();
        else
            m_window->show();
        m_window->raise();
        m_window->activateWindow();
    });
}

bool DesktopNotices::windowAway() const
{
    // A window in plain view but without the focus counts as away too.
    return !m_window->isVisible() || m_window->isMinimized() || !m_window->isActiveWindow();
}

void DesktopNotices::lineArrived(const chat::ShowLine &line, QStringView currentNick, bool away)
{
    if (!away || !m_enabled())
        return;
    if (const std::optional<chat::DesktopNotice> notice = chat::desktopNoticeFor(line, currentNick)) {
        const chat::NoticeBurst::Shown shown = m_burst.add(*notice, m_clock.elapsed());
        m_notifier->show(shown.notice.summary, shown.notice.body, shown.replacesLast);
    }
}

void DesktopNotices::pastArrived(const QString &summary)
{
    if (!windowAway() || !m_enabled())
        return;
    m_burst.ended();
    m_notifier->show(summary, QString(), false);
}

bool DesktopNotices::eventFilter(QObject *watched, QEvent *event)
{
    // Back in front of the user: what the notice said is on the screen.
    // Restored from the taskbar, a window the system still counts as
    // active gets no activation of its own: its state change says it.
    const QEvent::Type type = event->type();
    if (watched == m_window
        && (type == QEvent::WindowActivate || type == QEvent::WindowStateChange || type == QEvent::Show)
        && !windowAway()) {
        m_burst.ended();
        m_notifier->withdraw();
    }
    return QObject::eventFilter(watched, event);
}

} // namespace shell
