#pragma once

// What the clients of a load benchmark counted.

#include <QtGlobal>

#include <algorithm>
#include <vector>

struct Results
{
    qint64 expected = 0;
    qint64 delivered = 0;
    qint64 duplicated = 0;
    qint64 merged = 0;
    // Lines the server refused and told their sender of (a full room), and
    // so never owed to anyone.
    qint64 refused = 0;
    // Notices that lines let in by their own server missed the users of
    // another (a sender told once for a run of them).
    qint64 missedElsewhereTold = 0;
    qint64 readers = 0;
    std::vector<qint64> latenciesUs;
    // With several servers: the deliveries from a client of the same
    // server, and from one of another.
    std::vector<qint64> withinUs;
    std::vector<qint64> acrossUs;
    // With several servers: the deliveries each server's clients took.
    std::vector<qint64> byServer;
    qint64 lost() const { return expected - (delivered - duplicated); }
    // Deliveries owed and not made, with nobody told.
    qint64 lostUntold() const { return expected - refused * readers - (delivered - duplicated); }
    double percentile(double p) const { return percentileOf(latenciesUs, p); }
    static double percentileOf(const std::vector<qint64> &us, double p)
    {
        if (us.empty())
            return 0;
        std::vector<qint64> sorted = us;
        std::sort(sorted.begin(), sorted.end());
        return sorted[size_t(p * double(sorted.size() - 1))] / 1000.0;
    }
};
