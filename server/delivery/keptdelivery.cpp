#include "server/delivery/keptdelivery.h"

#include "server/rules/keptlines.h"
#include "wire/grammar.h"

namespace server {

KeptDelivery::Steps KeptDelivery::more()
{
    Steps steps;
    // One page is read at a time; a line kept meanwhile is read after it.
    m_more = true;
    if (!m_reading && m_toWrite.empty())
        askForPage(&steps);
    return steps;
}

void KeptDelivery::askForPage(Steps *steps)
{
    m_reading = true;
    m_more = false;
    steps->readAfter = m_lastRead;
}

KeptDelivery::Steps KeptDelivery::read(const std::optional<QList<Mailboxes::Line>> &lines, const QDateTime &now)
{
    Steps steps;
    m_reading = false;
    if (!lines) {
        m_more = false;
    } else {
        for (const Mailboxes::Line &line : *lines)
            m_toWrite.push_back(line);
        if (!lines->isEmpty())
            m_lastRead = lines->last().id;
        m_more = m_more || lines->size() == page;
    }
    write(&steps, now);
    return steps;
}

void KeptDelivery::ask(Steps *steps, QByteArray question)
{
    steps->post.push_back(std::move(question));
    m_questions.push_back(std::exchange(m_sinceQuestion, 0));
}

void KeptDelivery::write(Steps *steps, const QDateTime &now)
{
    const int batch = m_asking == Asking::Batches ? recordsBatch : 1;
    bool wrote = false;
    // Topped up once half the window is answered, not line by line: each
    // answer the client sends is a record, and records are counted.
    const bool topUp = m_unanswered.size() <= std::size_t(window / 2);
    while (topUp && !m_toWrite.empty() && m_unanswered.size() < std::size_t(window)) {
        const Mailboxes::Line line = std::move(m_toWrite.front());
        m_toWrite.pop_front();
        if (m_asking == Asking::Numbered)
            ask(steps, wire::keptLineQuestion(line.id));
        steps->post.push_back(asDelivered(line.line, line.sender, QDateTime::fromMSecsSinceEpoch(line.keptMs), now));
        m_unanswered.emplace_back(line.id, line.sender);
        ++m_sinceQuestion;
        wrote = true;
        if (m_asking != Asking::Numbered && m_sinceQuestion == batch)
            ask(steps, wire::nickQuestion());
    }
    if (wrote && m_sinceQuestion > 0)
        ask(steps, wire::nickQuestion());
    // The next page while this one is still being written.
    if (m_more && !m_reading && m_toWrite.size() < std::size_t(window))
        askForPage(steps);
}

KeptDelivery::Steps KeptDelivery::answered(QByteArrayView answers, const QDateTime &now)
{
    Steps steps;
    // Answers that came close together may be read as one message.
    for (qsizetype at = 0; at >= 0 && !m_questions.empty(); at = wire::messageStartIn(answers, at + 2)) {
        for (int n = m_questions.front(); n > 0 && !m_unanswered.empty(); --n) {
            m_deliveredUpTo = m_unanswered.front().first;
            ++m_from[m_unanswered.front().second];
            ++m_deliveredSinceRemoval;
            m_unanswered.pop_front();
        }
        m_questions.pop_front();
    }
    const bool done = m_questions.empty() && !underWay();
    if (m_deliveredSinceRemoval >= removedTogether || (done && m_deliveredSinceRemoval > 0))
        steps.removeUpTo = leaving();
    write(&steps, now);
    if (done)
        steps.delivered = std::exchange(m_from, {});
    return steps;
}

std::optional<qint64> KeptDelivery::leaving()
{
    if (m_deliveredSinceRemoval == 0)
        return std::nullopt;
    m_deliveredSinceRemoval = 0;
    return m_deliveredUpTo;
}

} // namespace server
