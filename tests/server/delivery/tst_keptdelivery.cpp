// The flow of one owner's kept lines: what is written and asked, when the
// next page is read, what leaves the store and when the senders are told,
// for each way a client answers.
#include "server/delivery/keptdelivery.h"

#include "wire/grammar.h"

#include <QTest>

using server::KeptDelivery;
using server::Mailboxes;

namespace {

const QDateTime now = QDateTime(QDate(2026, 12, 18), QTime(10, 0));

QList<Mailboxes::Line> lines(qint64 first, qint64 last)
{
    QList<Mailboxes::Line> made;
    for (qint64 id = first; id <= last; ++id)
        made.append({id, id % 2 ? "bob" : "carol", "#Palice;line " + QByteArray::number(id),
                     now.addSecs(-60).toMSecsSinceEpoch()});
    return made;
}

bool isQuestion(const QByteArray &message)
{
    return message.startsWith("#N");
}

// The client answers every question it was sent, in one message each.
KeptDelivery::Steps answerAll(KeptDelivery &kept, const KeptDelivery::Steps &written, KeptDelivery::Steps *total)
{
    KeptDelivery::Steps last;
    for (const QByteArray &message : written.post) {
        if (!isQuestion(message))
            continue;
        last = kept.answered("#Nalice", now);
        for (const QByteArray &more : last.post)
            total->post.push_back(more);
        if (last.readAfter)
            total->readAfter = last.readAfter;
        if (last.removeUpTo)
            total->removeUpTo = last.removeUpTo;
        for (const auto &[sender, n] : last.delivered)
            total->delivered[sender] += n;
    }
    return last;
}

} // namespace

class tst_KeptDelivery : public QObject
{
    Q_OBJECT
private slots:
    void questionsAsEachClientAnswers_data();
    void questionsAsEachClientAnswers();
    void aWindowAtATimeAndThePageAhead();
    void answersReadTogetherCountEach();
    void leavingTakesOutWhatWasAnswered();
    void unreadableStoreLeavesThemWaiting();
};

void tst_KeptDelivery::questionsAsEachClientAnswers_data()
{
    QTest::addColumn<int>("asking");
    QTest::addColumn<QString>("shape"); // L a line, Q a question, K a numbered one
    QTest::newRow("framed: numbered before each") << int(KeptDelivery::Asking::Numbered) << QStringLiteral("KLKLKLQ");
    QTest::newRow("plain: after each") << int(KeptDelivery::Asking::EveryLine) << QStringLiteral("LQLQLQ");
    QTest::newRow("TLS: after a batch") << int(KeptDelivery::Asking::Batches) << QStringLiteral("LLLQ");
}

void tst_KeptDelivery::questionsAsEachClientAnswers()
{
    QFETCH(int, asking);
    QFETCH(QString, shape);
    KeptDelivery kept{KeptDelivery::Asking(asking)};
    const KeptDelivery::Steps first = kept.more();
    QCOMPARE(first.readAfter, std::optional<qint64>(0));
    QVERIFY(kept.underWay());
    const KeptDelivery::Steps written = kept.read(lines(1, 3), now);
    QString seen;
    for (const QByteArray &message : written.post)
        seen += message.startsWith("#Nkept:") ? u'K' : isQuestion(message) ? u'Q' : u'L';
    QCOMPARE(seen, shape);
    // The line as its owner reads it: from its sender, at the time kept.
    QVERIFY(written.post.at(shape.indexOf(u'L')).contains("line 1"));
    QVERIFY(written.post.at(shape.indexOf(u'L')).contains("bob 09:59>"));
    if (asking == int(KeptDelivery::Asking::Numbered))
        QCOMPARE(written.post.front(), wire::keptLineQuestion(1));
    QVERIFY(!kept.underWay());
    QVERIFY(kept.awaitsAnswers());

    KeptDelivery::Steps total;
    answerAll(kept, written, &total);
    QVERIFY(!kept.awaitsAnswers());
    QCOMPARE(total.removeUpTo, std::optional<qint64>(3));
    const std::map<QByteArray, int> told{{"bob", 2}, {"carol", 1}};
    QCOMPARE(total.delivered, told);
    QVERIFY(total.post.empty());
}

void tst_KeptDelivery::aWindowAtATimeAndThePageAhead()
{
    KeptDelivery kept{KeptDelivery::Asking::EveryLine};
    (void)kept.more();
    KeptDelivery::Steps written = kept.read(lines(1, KeptDelivery::page), now);
    const auto linesIn = [](const KeptDelivery::Steps &steps) {
        return int(std::count_if(steps.post.cbegin(), steps.post.cend(), [](const QByteArray &m) { return !isQuestion(m); }));
    };
    QCOMPARE(linesIn(written), KeptDelivery::window);
    // A full page: there may be more, read once fewer than a window wait.
    QVERIFY(!written.readAfter);
    std::vector<qint64> removed;
    std::optional<qint64> nextPage;
    int delivered = 0;
    for (int round = 0; round < 20 && kept.awaitsAnswers(); ++round) {
        KeptDelivery::Steps total;
        answerAll(kept, written, &total);
        if (total.removeUpTo)
            removed.push_back(*total.removeUpTo);
        if (total.readAfter) {
            nextPage = total.readAfter;
            QCOMPARE(*nextPage, qint64(KeptDelivery::page));
            const KeptDelivery::Steps more = kept.read(lines(KeptDelivery::page + 1, 250), now);
            total.post.insert(total.post.end(), more.post.begin(), more.post.end());
        }
        for (const auto &[sender, n] : total.delivered)
            delivered += n;
        written = total;
        QVERIFY(linesIn(written) <= KeptDelivery::window);
    }
    QVERIFY(nextPage);
    QCOMPARE(delivered, 250);
    // Taken out of the store together, and the rest at the end.
    QVERIFY(removed.size() >= 2);
    QVERIFY(removed.front() >= KeptDelivery::removedTogether);
    QCOMPARE(removed.back(), qint64(250));
    QVERIFY(!kept.underWay());
}

void tst_KeptDelivery::answersReadTogetherCountEach()
{
    KeptDelivery kept{KeptDelivery::Asking::EveryLine};
    (void)kept.more();
    (void)kept.read(lines(1, 3), now);
    // Three answers that came close together, read as one message.
    const KeptDelivery::Steps steps = kept.answered("#Nalice#Nalice#Nalice", now);
    QVERIFY(!kept.awaitsAnswers());
    QCOMPARE(steps.removeUpTo, std::optional<qint64>(3));
    QCOMPARE(steps.delivered.at("bob") + steps.delivered.at("carol"), 3);
}

void tst_KeptDelivery::leavingTakesOutWhatWasAnswered()
{
    KeptDelivery kept{KeptDelivery::Asking::Numbered};
    (void)kept.more();
    (void)kept.read(lines(1, 10), now);
    // Before line n's question is answered, only the lines before it have
    // been read: the first answer stands for nothing yet.
    QCOMPARE(kept.answered("#Nalice", now).removeUpTo, std::nullopt);
    QCOMPARE(kept.leaving(), std::nullopt);
    for (int i = 0; i < 4; ++i)
        (void)kept.answered("#Nalice", now);
    QCOMPARE(kept.leaving(), std::optional<qint64>(4));
    QCOMPARE(kept.leaving(), std::nullopt);
}

void tst_KeptDelivery::unreadableStoreLeavesThemWaiting()
{
    KeptDelivery kept{KeptDelivery::Asking::Batches};
    (void)kept.more();
    const KeptDelivery::Steps steps = kept.read(std::nullopt, now);
    QVERIFY(steps.post.empty());
    QVERIFY(!steps.readAfter);
    QVERIFY(!kept.underWay());
    QVERIFY(!kept.awaitsAnswers());
    // A line kept later asks again.
    QCOMPARE(kept.more().readAfter, std::optional<qint64>(0));
}

QTEST_GUILESS_MAIN(tst_KeptDelivery)
#include "tst_keptdelivery.moc"
