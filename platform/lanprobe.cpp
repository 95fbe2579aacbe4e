/*
 * Answers whether the machine is offline, from an installed probe function if there is one,
 * otherwise from the state of the network interfaces.
 */
#include "lanprobe.h"

#include <QNetworkInterface>

namespace platform {
namespace {

std::function<bool()> &probe()
{
    static std::function<bool()> p;
    return p;
}

bool noInterfaceUp()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &i : interfaces) {
        const auto flags = i.flags();
        if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning)
            && !flags.testFlag(QNetworkInterface::IsLoopBack))
            return false;
    }
    // Also reached when the list is empty, so a machine without interfaces counts as offline.
    return true;
}

} // namespace

bool isOffline()
{
    return probe() ? probe()() : noInterfaceUp();
}

void setOfflineProbe(std::function<bool()> p)
{
    probe() = std::move(p);
}

} // namespace platform
