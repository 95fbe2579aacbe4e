#include "tray.h"

#include <QCursor>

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

bool TrayIcon::available()
{
    if (availabilityOverride())
        return *availabilityOverride();
    return QSystemTrayIcon::isSystemTrayAvailable();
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
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_icon = new QSystemTrayIcon(m_image, this);
    m_icon->setToolTip(m_tip);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { deliver(trayMouseEvent(reason)); });
    m_icon->show();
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
