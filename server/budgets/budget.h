#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

namespace server {

// A budget that refills at a steady rate up to its burst: what a sender
// may post (lines, or bytes) without flooding every other user.
class Budget
{
public:
    Budget(double burst, double perSecond)
        : m_burst(burst), m_perSecond(perSecond), m_left(burst)
    {
        m_clock.start();
    }
    // Whether `amount` fits now. Several budgets often judge one line
    // together, and it is charged to them only when all agree: so first
    // ask each, then charge each.
    bool allows(double amount)
    {
        refill();
        return m_left >= amount;
    }
    void charge(double amount) { m_left -= amount; }
    bool isFull()
    {
        refill();
        return m_left >= m_burst;
    }

private:
    void refill()
    {
        m_left = qMin(m_burst, m_left + m_clock.restart() / 1000.0 * m_perSecond);
    }

    double m_burst;
    double m_perSecond;
    double m_left;
    QElapsedTimer m_clock;
};

} // namespace server
