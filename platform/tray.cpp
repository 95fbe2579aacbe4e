#include "tray.h"

#include <QCursor>
#include <QGuiApplication>

namespace platform {
namespace {

std::optional<bool> &availabilityOverride()
{
    static std::optional<bool> value;
    return value;
}

} // namespace

TrayMouseEvent trayMouseEvent(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Context: return TrayRightButtonDown;
    case QSystemTrayIcon::DoubleClick: return TrayLeftButtonDoubleClick;
    case QSystemTrayIcon::MiddleClick: return TrayMiddleButtonDown;
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::Unknown: break;
    }
    return TrayLeftButtonDown;
}

TrayIcon::TrayIcon(const QIcon &icon, const QString &tip, QObject *parent)
    : QObject(parent)
    , m_image(icon)
    , m_tip(tip)
{
}

void TrayIcon::overrideAvailability(std::optional<bool> available)
{
    availabilityOverride() = available;
}

void TrayIcon::add()
{
    if (m_added)
        return;
    m_added = true;
    // On X11 made and shown whether or not a tray is there now: Qt watches
    // for one there, and docks a shown icon when a tray appears later (a
    // session whose autostart runs before its panel) and again when the
    // tray restarts. Elsewhere nothing would ever dock it.
    if (!QSystemTrayIcon::isSystemTrayAvailable() && QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    m_icon = new QSystemTrayIcon(m_image, this);
    m_icon->setToolTip(m_tip);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { deliver(trayMouseEvent(reason)); });
    m_icon->show();
}

bool TrayIcon::isDocked() const
{
    if (availabilityOverride())
        return m_added && *availabilityOverride();
    // A shown icon is in the tray whenever there is one: Qt docks it as soon
    // as a tray takes icons.
    return m_icon && m_icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::remove()
{
    m_added = false;
    if (m_icon) {
        m_icon->hide();
        delete m_icon;
        m_icon = nullptr;
    }
}

void TrayIcon::deliver(TrayMouseEvent event)
{
    emit mouseEvent(event, QCursor::pos());
}

} // namespace platform
