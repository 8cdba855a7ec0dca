// One client of the soak test (scripts/soak): reads, writes, subscribes and
// unsubscribes in a loop against a running rykovvar-host and checks every
// answer.
//
//   soak_client --endpoint 127.0.0.1:PORT --target SOAK --id K --state FILE --stats FILE [--seconds N]
//
// The client owns the variables Soak.w<K> (DINT), Soak.t<K> (STRING) and
// Soak.r<K> (LREAL) of the soak program: nobody else writes them, so every
// value it writes must read back as written. It keeps one subscription of the
// program's generated values and its own variables running for as long as it
// can, and starts and stops short ones besides.
//
// The PLC is stopped and started by the soak script, which writes its state
// into FILE ("<generation> running|stopped <unix time>"). A request that fails
// while the PLC is stopped, or within a few seconds of a change, is no wrong
// answer; one that fails otherwise is. Every subscription that was confirmed
// before a stop must receive its final notification (command state 4) within
// ten seconds of it; otherwise that final notification is counted as lost.
// The client then subscribes again once the PLC runs.
//
// Every second the counters go to the stats file (written to a temporary file
// and renamed, so the script reads whole files even of a client it killed).
// SIGTERM and SIGINT end the loop: the client stops its subscriptions,
// unregisters its sink, writes its counters a last time and exits 0.
#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "rykovvarclientargs.h"
#include "rykovvarclientconnection.h"
#include "rykovvarclientpayload.h"
#include "rykovvarclientvalue.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvc.hh"
#include "rykovvartypes.h"

using namespace rykovvarclient;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int)
{
    g_stop.store(true);
}

double unixNow()
{
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// The PLC state as the soak script last wrote it.
struct PlcState
{
    long generation = 0;
    bool running = true;
    double since = 0;
};

PlcState readState(const QString& path)
{
    PlcState s;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return s;
    const QList<QByteArray> parts = f.readAll().trimmed().split(' ');
    if (parts.size() == 3) {
        s.generation = parts[0].toLong();
        s.running = parts[1] == "running";
        s.since = parts[2].toDouble();
    }
    return s;
}

// A failure is expected while the PLC is stopped and for a few seconds
// around a change of its state.
bool failureExpected(const PlcState& before, const PlcState& after)
{
    constexpr double kGrace = 3.0;
    return !before.running || !after.running || before.generation != after.generation ||
           unixNow() - after.since < kGrace;
}

// One subscribed variable: its name, the type code and the Qt type its
// values must carry.
struct Item
{
    QString name;
    int typeCode;
    int metaType;
};

struct Subscription
{
    int cmdId = 0;
    int svcRequestId = 0;
    bool persistent = false;
    QVector<Item> items;
    Clock::time_point started;
    double startedUnix = 0;
    int notifications = 0;
    bool ended = false; // the final notification came
    double endedUnix = 0;
    long awaitedGeneration = -1; // the stop whose final notification it waits for
    double finalDeadline = 0;
};

struct Counters
{
    long answers = 0;
    long wrong = 0;
    long expectedFailures = 0;
    long reads = 0;
    long writes = 0;
    long subscribes = 0;
    long unsubscribes = 0;
    long notifications = 0;
    long finalsExpected = 0;
    long finalsReceived = 0;
    long finalsLost = 0;
    QStringList examples; // the first wrong answers, for the report
};

class SoakClient
{
public:
    SoakClient(const QString& endpoint, const QString& target, int id, const QString& statePath,
               const QString& statsPath)
        : m_target(target), m_id(id), m_statePath(statePath), m_statsPath(statsPath), m_rng(id * 7919u + 1)
    {
        m_options.command = Command::Info;
        m_options.locator = Locator::Endpoint;
        parseHostPort(endpoint, &m_options.host, &m_options.port);
        m_options.timeoutSeconds = 10;
        m_own = {QStringLiteral("Soak.w%1").arg(id), QStringLiteral("Soak.t%1").arg(id),
                 QStringLiteral("Soak.r%1").arg(id)};
        m_generated = {{QStringLiteral("Gen.counter"), 4, QMetaType::ULong},
                       {QStringLiteral("Gen.ramp"), 7, QMetaType::Short},
                       {QStringLiteral("Gen.toggle"), 1, QMetaType::Bool},
                       {QStringLiteral("Gen.level"), 14, QMetaType::Float},
                       {QStringLiteral("Pulse"), 0, QMetaType::Bool}};
    }

    int run(int seconds)
    {
        m_connection = std::make_unique<ServiceConnection>(m_options);
        m_connection->open();
        m_connection->sink()->setHandler(
            [this](int cmdState, int funcNo, int streamCode, const QByteArray& data, int cmdId) {
                onNotification(cmdState, funcNo, streamCode, data, cmdId);
            });
        if (m_connection->registerSink() != 0)
            throw ClientFailure(QStringLiteral("the service refused the sink"), ExitFailed);
        // The same ORB (one per process) gives the asynchronous object.
        int argc = 0;
        CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
        const QString loc = corbalocFor(m_options.host, m_options.port, QStringLiteral("RyKovVarISvcAsync"));
        CORBA::Object_var obj = orb->string_to_object(loc.toLatin1().constData());
        m_async = RyKovVarISvcAsync::_unchecked_narrow(obj);

        const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
        Clock::time_point lastStats = Clock::now();
        while (!g_stop.load() && Clock::now() < end) {
            checkState();
            if (!m_persistentActive && m_state.running && unixNow() - m_state.since > 1.0)
                startPersistent();
            switch (std::uniform_int_distribution<int>(0, 9)(m_rng)) {
            case 0:
            case 1:
            case 2:
            case 3:
                singleWriteRead();
                break;
            case 4:
            case 5:
            case 6:
                batchWriteRead();
                break;
            default:
                shortSubscription();
                break;
            }
            if (Clock::now() - lastStats > std::chrono::seconds(1)) {
                writeStats();
                lastStats = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stopAll();
        writeStats();
        return 0;
    }

private:
    // --- checks -------------------------------------------------------------

    void wrong(const QString& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counters.wrong;
        if (m_counters.examples.size() < 5)
            m_counters.examples.append(what);
    }

    // A request's answer: success, an expected failure or a wrong answer.
    bool judge(qint32 result, const PlcState& before, const char* what, const QString& detail)
    {
        const PlcState after = readState(m_statePath);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counters.answers;
        if (result >= 0)
            return true;
        if (failureExpected(before, after)) {
            ++m_counters.expectedFailures;
            return false;
        }
        ++m_counters.wrong;
        if (m_counters.examples.size() < 5)
            m_counters.examples.append(QStringLiteral("%1 %2 failed with 0x%3 while the PLC ran")
                                           .arg(QString::fromLatin1(what), detail)
                                           .arg(static_cast<quint32>(result), 8, 16, QLatin1Char('0')));
        return false;
    }

    // --- reads and writes -----------------------------------------------------

    qint32 call(int funcNo, int streamCode, const QByteArray& in, int* codeOut, QByteArray* out,
                int cmdId = 0, int requestId = 0)
    {
        try {
            return m_connection->allSync(funcNo, streamCode, in, codeOut, out, cmdId, requestId);
        } catch (const ClientFailure& f) {
            wrong(QStringLiteral("a call did not come back: %1").arg(f.message()));
            return -1;
        }
    }

    void singleWriteRead()
    {
        const int which = std::uniform_int_distribution<int>(0, 2)(m_rng);
        const QString& name = m_own[which];
        const QVariant value = nextValue(which);
        QByteArray request;
        encodeSingleWriteRequest(m_target, name, QVariant(valueText(value)), &request);
        PlcState before = readState(m_statePath);
        int code = -1;
        QByteArray out;
        const qint32 w = call(FuncWriteOne, StreamSingleWriteRequest, request, &code, &out);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counters.writes;
        }
        if (!judge(w, before, "write of", name))
            return;
        QByteArray readRequest;
        encodeSingleReadRequest(m_target, name, &readRequest);
        before = readState(m_statePath);
        const qint32 r = call(FuncReadOne, StreamSingleReadRequest, readRequest, &code, &out);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counters.reads;
        }
        if (!judge(r, before, "read of", name))
            return;
        QVariant back;
        if (!decodeSingleReadReply(out, code, &back)) {
            wrong(QStringLiteral("the reply of a read of %1 does not decode").arg(name));
            return;
        }
        if (!sameValue(which, value, back))
            wrong(QStringLiteral("%1 written as %2 read back as %3")
                      .arg(name, valueText(value), valueText(back)));
    }

    void batchWriteRead()
    {
        QVector<RyKovVarWriteSpecType> specs;
        QVector<QVariant> values;
        for (int i = 0; i < m_own.size(); ++i) {
            values.append(nextValue(i));
            specs.append(RyKovVarWriteSpecType(m_own[i], QVariant(valueText(values[i])), i));
        }
        QByteArray request;
        encodeWriteManyRequest(m_target, specs, &request);
        PlcState before = readState(m_statePath);
        int code = -1;
        QByteArray out;
        const qint32 w = call(FuncWriteMany, StreamWriteManyRequest, request, &code, &out);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counters.writes;
        }
        if (!judge(w, before, "batch write of", m_own.join(QLatin1Char(' '))))
            return;
        QVector<RyKovVarWriteResultType> writeResults;
        if (!decodeWriteManyReply(out, code, &writeResults) || writeResults.size() != specs.size()) {
            wrong(QStringLiteral("the reply of a batch write does not decode into %1 records")
                      .arg(specs.size()));
            return;
        }
        bool allWritten = true;
        for (const RyKovVarWriteResultType& r : writeResults)
            allWritten = allWritten && r.retVal == 0;
        if (!allWritten) {
            judge(-1, before, "an item of a batch write of", m_own.join(QLatin1Char(' ')));
            return;
        }
        QByteArray readRequest;
        encodeReadManyRequest(m_target, m_own, &readRequest);
        before = readState(m_statePath);
        const qint32 r = call(FuncReadMany, StreamReadManyRequest, readRequest, &code, &out);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counters.reads;
        }
        if (!judge(r, before, "batch read of", m_own.join(QLatin1Char(' '))))
            return;
        QVector<RyKovVarReadResultType> results;
        if (!decodeReadManyReply(out, code, &results) || results.size() != m_own.size()) {
            wrong(QStringLiteral("the reply of a batch read does not decode into %1 records")
                      .arg(m_own.size()));
            return;
        }
        for (int i = 0; i < results.size(); ++i) {
            if (results[i].retVal != 0) {
                judge(-1, before, "an item of a batch read of", m_own[i]);
                continue;
            }
            if (!sameValue(i, values[i], results[i].value))
                wrong(QStringLiteral("%1 batch-written as %2 read back as %3")
                          .arg(m_own[i], valueText(values[i]), valueText(results[i].value)));
        }
    }

    QVariant nextValue(int which)
    {
        switch (which) {
        case 0:
            return QVariant(std::uniform_int_distribution<qint32>(-2000000000, 2000000000)(m_rng));
        case 1: {
            static const char kLetters[] =
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_";
            const int n = std::uniform_int_distribution<int>(0, 16)(m_rng);
            QString s;
            for (int i = 0; i < n; ++i)
                s.append(QLatin1Char(kLetters[std::uniform_int_distribution<int>(0, 64)(m_rng)]));
            return QVariant(s);
        }
        default:
            return QVariant(std::uniform_int_distribution<int>(-1000000, 1000000)(m_rng) / 64.0);
        }
    }

    static bool sameValue(int which, const QVariant& written, const QVariant& read)
    {
        switch (which) {
        case 0:
            return read.toLongLong() == written.toLongLong();
        case 1:
            return read.toString() == written.toString();
        default:
            return read.toDouble() == written.toDouble();
        }
    }

    // --- subscriptions ----------------------------------------------------------

    QVector<Item> persistentItems() const
    {
        QVector<Item> items = m_generated;
        items.append({m_own[0], 8, QMetaType::Long});
        items.append({m_own[1], 0x19, QMetaType::QString});
        items.append({m_own[2], 15, QMetaType::Double});
        return items;
    }

    // Starts a subscription; its cmdId, or 0 when it was refused.
    int subscribe(const QVector<Item>& items, bool persistent, quint32 rate)
    {
        QVector<RyKovVarDataChangeSubscribeSpecType> specs;
        for (int i = 0; i < items.size(); ++i)
            specs.append(
                RyKovVarDataChangeSubscribeSpecType(m_target, items[i].name, static_cast<quint64>(i), rate));
        QByteArray payload;
        {
            QDataStream out(&payload, QIODevice::WriteOnly);
            out.setVersion(RyKovVarStreamVersion);
            out << specs;
        }
        RyKovVarCorbaBinarySeq seq;
        RyKovVarCorbaConv::convertToCorbaSeq(payload, seq);
        const int cmdId = ++m_nextCmdId;
        Subscription sub;
        sub.cmdId = cmdId;
        sub.persistent = persistent;
        sub.items = items;
        sub.started = Clock::now();
        sub.startedUnix = unixNow();
        {
            // Registered before the call: the first notification may come
            // before allAsync returns.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_subs[cmdId] = sub;
            ++m_counters.subscribes;
        }
        const PlcState before = readState(m_statePath);
        CORBA::Long requestId = 0;
        CORBA::Long result = -1;
        try {
            result = m_async->allAsync(FuncSubscribe, 0, seq, cmdId, requestId, m_connection->svcSinkId());
        } catch (const CORBA::Exception& ex) {
            wrong(QStringLiteral("allAsync did not come back (%1)").arg(QString::fromLatin1(ex._name())));
            std::lock_guard<std::mutex> lock(m_mutex);
            m_subs.erase(cmdId);
            return 0;
        }
        if (!judge(result, before, "subscription of",
                   QString::number(items.size()) + QStringLiteral(" items"))) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_subs.erase(cmdId);
            return 0;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subs[cmdId].svcRequestId = requestId;
        return cmdId;
    }

    // Stops a subscription; a subscription that has ended answers -1.
    void unsubscribe(int cmdId)
    {
        int requestId = 0;
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_subs.find(cmdId);
            if (it == m_subs.end())
                return;
            requestId = it->second.svcRequestId;
            ended = it->second.ended;
        }
        const PlcState before = readState(m_statePath);
        int code = -1;
        QByteArray out;
        const qint32 r = call(FuncStopSubscription, 0, QByteArray(), &code, &out, cmdId, requestId);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counters.unsubscribes;
            m_subs.erase(cmdId);
        }
        if (!ended)
            judge(r, before, "stop of the subscription", QString::number(requestId));
        else {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counters.answers;
        }
    }

    void startPersistent()
    {
        m_persistentCmdId = subscribe(persistentItems(), true, 100);
        m_persistentActive = m_persistentCmdId != 0;
    }

    void shortSubscription()
    {
        QVector<Item> items;
        for (const Item& item : m_generated)
            if (std::uniform_int_distribution<int>(0, 1)(m_rng) == 1)
                items.append(item);
        if (items.isEmpty())
            items.append(m_generated.first());
        const int cmdId = subscribe(items, false, 50);
        if (cmdId == 0)
            return;
        // Its first notification, and one more, within two seconds.
        const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < until && !g_stop.load()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = m_subs.find(cmdId);
                if (it == m_subs.end() || it->second.ended || it->second.notifications >= 2)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        unsubscribe(cmdId);
    }

    void onNotification(int cmdState, int funcNo, int streamCode, const QByteArray& data, int cmdId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counters.notifications;
        auto it = m_subs.find(cmdId);
        if (it == m_subs.end())
            return; // a notification still on its way when the stop was answered
        Subscription& sub = it->second;
        if (funcNo != FuncSubscribe) {
            ++m_counters.wrong;
            if (m_counters.examples.size() < 5)
                m_counters.examples.append(
                    QStringLiteral("a notification with function number %1").arg(funcNo));
            return;
        }
        if (cmdState == 4) {
            sub.ended = true;
            sub.endedUnix = unixNow();
            return;
        }
        if (cmdState != 1)
            return;
        ++sub.notifications;
        QVector<RyKovVarDataChangeSubscribeResultType> results;
        QDataStream in(data);
        in.setVersion(RyKovVarStreamVersion);
        in >> results;
        QString problem;
        if (streamCode != StreamSubscribeResults || in.status() != QDataStream::Ok || !in.atEnd())
            problem = QStringLiteral("a notification that does not decode");
        else if (results.size() != sub.items.size())
            problem = QStringLiteral("a notification of %1 records for %2 items")
                          .arg(results.size())
                          .arg(sub.items.size());
        for (int i = 0; problem.isEmpty() && i < results.size(); ++i) {
            const RyKovVarDataChangeSubscribeResultType& r = results[i];
            if (!r.updated)
                continue;
            if (r.retVal != 0) {
                // An item the PLC cannot read while it stops is no fault.
                if (m_state.running)
                    problem = QStringLiteral("%1 notified with 0x%2")
                                  .arg(sub.items[i].name)
                                  .arg(static_cast<quint32>(r.retVal), 8, 16, QLatin1Char('0'));
                continue;
            }
            if (r.typeCode != sub.items[i].typeCode || r.value.typeId() != sub.items[i].metaType)
                problem = QStringLiteral("%1 notified as type code %2, %3")
                              .arg(sub.items[i].name)
                              .arg(r.typeCode)
                              .arg(QString::fromLatin1(r.value.typeName()));
        }
        if (!problem.isEmpty()) {
            ++m_counters.wrong;
            if (m_counters.examples.size() < 5)
                m_counters.examples.append(problem);
        }
    }

    // A new stop: every confirmed subscription waits for its final
    // notification; past the deadline it is lost.
    void checkState()
    {
        std::vector<std::pair<int, int>> lost;
        {
            const PlcState now = readState(m_statePath);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (now.generation != m_state.generation && !now.running) {
                for (auto& entry : m_subs) {
                    Subscription& sub = entry.second;
                    // Its end may have come before the state file said why.
                    const bool endedByThisStop = sub.ended && sub.endedUnix >= now.since - 1.0;
                    if ((!sub.ended || endedByThisStop) && sub.notifications > 0 &&
                        sub.awaitedGeneration < 0 && sub.startedUnix < now.since) {
                        sub.awaitedGeneration = now.generation;
                        sub.finalDeadline = now.since + 10.0;
                        ++m_counters.finalsExpected;
                    }
                }
            }
            m_state = now;
            for (auto it = m_subs.begin(); it != m_subs.end();) {
                Subscription& sub = it->second;
                if (sub.awaitedGeneration >= 0 && sub.ended) {
                    ++m_counters.finalsReceived;
                    it = m_subs.erase(it);
                    continue;
                }
                if (sub.awaitedGeneration < 0 && sub.ended && unixNow() - sub.endedUnix > 3.0) {
                    // Ended with no stop of the PLC before it.
                    ++m_counters.wrong;
                    if (m_counters.examples.size() < 5)
                        m_counters.examples.append(
                            QStringLiteral("request %1 ended while the PLC ran").arg(sub.svcRequestId));
                    it = m_subs.erase(it);
                    continue;
                }
                if (sub.awaitedGeneration >= 0 && unixNow() > sub.finalDeadline) {
                    ++m_counters.finalsLost;
                    if (m_counters.examples.size() < 5)
                        m_counters.examples.append(
                            QStringLiteral("no final notification for request %1 within 10 s of the stop")
                                .arg(sub.svcRequestId));
                    lost.push_back(std::make_pair(sub.cmdId, sub.svcRequestId));
                    it = m_subs.erase(it);
                    continue;
                }
                ++it;
            }
            if (m_persistentActive && m_subs.find(m_persistentCmdId) == m_subs.end())
                m_persistentActive = false;
        }
        // A subscription whose end did not come is stopped by the client, as
        // a client would stop it.
        for (const auto& l : lost) {
            int code = -1;
            QByteArray out;
            call(FuncStopSubscription, 0, QByteArray(), &code, &out, l.first, l.second);
        }
    }

    void stopAll()
    {
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& entry : m_subs)
                ids.push_back(entry.first);
        }
        for (int id : ids)
            unsubscribe(id);
    }

    void writeStats()
    {
        Counters c;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            c = m_counters;
        }
        QString examples;
        for (const QString& e : c.examples)
            examples += (examples.isEmpty() ? QString() : QStringLiteral(",")) + jsonString(e);
        const QString json =
            QStringLiteral("{\"id\":%1,\"answers\":%2,\"wrong\":%3,\"expected_failures\":%4,\"reads\":%5,"
                           "\"writes\":%6,\"subscribes\":%7,\"unsubscribes\":%8,\"notifications\":%9,")
                .arg(m_id)
                .arg(c.answers)
                .arg(c.wrong)
                .arg(c.expectedFailures)
                .arg(c.reads)
                .arg(c.writes)
                .arg(c.subscribes)
                .arg(c.unsubscribes)
                .arg(c.notifications) +
            QStringLiteral(
                "\"finals_expected\":%1,\"finals_received\":%2,\"finals_lost\":%3,\"examples\":[%4]}\n")
                .arg(c.finalsExpected)
                .arg(c.finalsReceived)
                .arg(c.finalsLost)
                .arg(examples);
        QSaveFile f(m_statsPath);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(json.toUtf8());
            f.commit();
        }
    }

    ClientOptions m_options;
    QString m_target;
    int m_id;
    QString m_statePath;
    QString m_statsPath;
    std::mt19937 m_rng;
    QStringList m_own;
    QVector<Item> m_generated;
    std::unique_ptr<ServiceConnection> m_connection;
    RyKovVarISvcAsync_var m_async;

    std::mutex m_mutex; // everything below; notifications come on ORB threads
    Counters m_counters;
    std::map<int, Subscription> m_subs;
    PlcState m_state;
    int m_nextCmdId = 0;
    int m_persistentCmdId = 0;
    bool m_persistentActive = false;
};

} // namespace

int main(int argc, char** argv)
{
    QString endpoint = QStringLiteral("127.0.0.1:4711");
    QString target = QStringLiteral("SOAK");
    QString statePath;
    QString statsPath;
    int id = 0;
    int seconds = 3600 * 24;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString option = QString::fromLocal8Bit(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (option == QLatin1String("--endpoint"))
            endpoint = value;
        else if (option == QLatin1String("--target"))
            target = value;
        else if (option == QLatin1String("--id"))
            id = value.toInt();
        else if (option == QLatin1String("--state"))
            statePath = value;
        else if (option == QLatin1String("--stats"))
            statsPath = value;
        else if (option == QLatin1String("--seconds"))
            seconds = value.toInt();
        else {
            std::fprintf(stderr, "soak_client: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (statePath.isEmpty() || statsPath.isEmpty()) {
        std::fprintf(stderr, "soak_client: --state FILE and --stats FILE are needed\n");
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    try {
        SoakClient client(endpoint, target, id, statePath, statsPath);
        return client.run(seconds);
    } catch (const ClientFailure& f) {
        std::fprintf(stderr, "soak_client %d: %s\n", id, f.message().toLocal8Bit().constData());
        return f.exitStatus();
    }
}
