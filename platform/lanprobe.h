#pragma once

#include <functional>

// The stand-in for the system's "is this machine offline?" question:
// offline means no network interface is up and running other than loopback.
namespace platform {

bool isOffline();

// Tests answer the question themselves; an empty function restores the
// real probe.
void setOfflineProbe(std::function<bool()> probe);

} // namespace platform
