/*
 * Spaces out connection attempts: lost() starts a one-shot pause whose timeout emits attempt, and
 * back() ends the trying and resets the count.
 */
#include "reconnector.h"

#include <QRandomGenerator>
#include <QtGlobal>

#include <cmath>

namespace chat {

int reconnectDelayMs(int attempt, double spread)
{
    constexpr double firstMs = 1000, longestMs = 30000;
    // Attempt 5 would give 32000 and is cut to 30000. The spread is applied after that, so a pause
    // can reach 37500.
    const double base = qMin(longestMs, firstMs * std::pow(2.0, qBound(0, attempt, 16)));
    return int(base * (1.0 + 0.25 * qBound(-1.0, spread, 1.0)));
}

Reconnector::Reconnector(QObject *parent)
    : QObject(parent)
{
    m_pause.setSingleShot(true);
    connect(&m_pause, &QTimer::timeout, this, &Reconnector::attempt);
}

void Reconnector::lost()
{
    if (m_pause.isActive())
        return;
    if (!m_trying) {
        m_trying = true;
        m_attempts = 0;
        emit startedTrying();
    }
    const double spread = QRandomGenerator::global()->generateDouble() * 2.0 - 1.0;
    m_pause.start(reconnectDelayMs(m_attempts++, spread));
}

void Reconnector::back()
{
    m_pause.stop();
    m_trying = false;
    m_attempts = 0;
}

} // namespace chat
