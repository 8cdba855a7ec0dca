// Subscriptions end to end: rykovvar-host as its own process on the
// subscription test program (tests/e2e/subscribe-plc.json), rykovvar-client's
// subscribe, and sinks hosted by this test over IIOP. Changes come at the
// requested rate with the values and types a read gives; after a stop that
// answered 0, and after unregisterClient, nothing more comes; a client killed
// without a stop blocks neither the service nor the other clients, and its
// subscription ends.
//
// The only waits for nothing to happen are bounded by events: a second
// subscription that keeps running serves as the clock, and the check waits
// until it has had three more notifications (at least three update periods).

#include "client_e2e_support.h"

#include "rykovvarclientargs.h"
#include "rykovvarclientpayload.h"
#include "rykovvarstreamers.h"
#include "rykovvartypes.h"

#include "rykovvarsvc.hh"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace clientE2e;
using namespace rykovvarclient;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using SubResult = RyKovVarDataChangeSubscribeResultType;
using Clock = std::chrono::steady_clock;

// "Sub".fast counts once every 50 ms of the PLC's running time.
constexpr int kFastPeriodMs = 50;

struct Received
{
    int cmdState = 0;
    int funcNo = 0;
    int streamCode = 0;
    int cmdId = 0;
    bool decoded = false;
    QVector<SubResult> results;
    Clock::time_point at;
};

// A sink of this test: every notification with its decoded results, by the
// command id it carries.
class RecordingSink : public POA_RyKovVarISvcAsyncSink
{
public:
    void notifyAllAsync(CORBA::Long cmdState, CORBA::Long funcNo, CORBA::Long streamCode,
                        const RyKovVarCorbaBinarySeq& data, CORBA::Long cmdId) override
    {
        Received r;
        r.cmdState = cmdState;
        r.funcNo = funcNo;
        r.streamCode = streamCode;
        r.cmdId = cmdId;
        r.at = Clock::now();
        QByteArray bytes;
        if (RyKovVarCorbaConv::convertFromCorbaSeq(data, bytes) == 0) {
            r.decoded = decodeSubscribeNotification(bytes, streamCode, &r.results);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received[cmdId].push_back(r);
        m_cv.notify_all();
    }

    std::vector<Received> of(int cmdId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received[cmdId];
    }

    size_t count(int cmdId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received[cmdId].size();
    }

    // Waits until command <cmdId> has had <n> notifications in all.
    bool waitFor(int cmdId, size_t n, int timeoutMs = 60000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_received[cmdId].size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<int, std::vector<Received>> m_received;
};

struct Started
{
    qint32 code = -1;
    int svcRequestId = 0;
};

// One JSON line of a subscribe run.
QJsonObject jsonLine(const QString& line)
{
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8(), &error).object();
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    return o;
}

// The lines of a readable run without their leading local time.
QStringList untimed(const QString& out)
{
    QStringList lines;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        lines.append(line.mid(25));
    }
    return lines;
}

// rykovvar-client running while the test reads what it prints.
class RunningClient
{
public:
    explicit RunningClient(const QStringList& args)
    {
        std::string error;
        EXPECT_TRUE(m_process.start(programLaunch(clientProgram(), args), &error)) << error;
    }

    // Waits until standard output holds <count> times <text>.
    bool waitFor(const QString& text, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::minutes(1))
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (out().count(text) >= count) {
                return true;
            }
            if (!m_process.running() || Clock::now() > deadline) {
                m_process.waitForFinished(std::chrono::milliseconds(0));
                return out().count(text) >= count;
            }
            // Reads the output meanwhile.
            m_process.waitForFinished(std::chrono::milliseconds(50));
        }
    }

    void signal(int sig) { m_process.signal(sig); }

    ClientRun finish()
    {
        EXPECT_TRUE(m_process.waitForFinished(std::chrono::minutes(2))) << "rykovvar-client did not end";
        ClientRun r;
        r.exitCode = m_process.exitCode();
        r.out = out();
        r.errLines = QString::fromStdString(m_process.standardError()).split('\n', Qt::SkipEmptyParts);
        return r;
    }

    QString out() const { return QString::fromStdString(m_process.standardOutput()); }

private:
    rykovvartest::TestProcess m_process;
};

} // namespace

class Subscriptions : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_files = std::make_unique<SettingsCopy>();
        ASSERT_TRUE(s_files->make(QStringLiteral("tests/e2e/subscribe.ini"),
                                  {QStringLiteral("tests/e2e/subscribe-plc.json")}));
        s_host = std::make_unique<HostProcess>();
        QString error;
        ASSERT_TRUE(s_host->start(s_files->settingsPath(), {}, &error)) << error.toStdString();

        // Idle connections as omniORB keeps them by default, like any client
        // program with an ORB of its own.
        int argc = 5;
        static char a0[] = "e2e_subscribe", a1[] = "-ORBendPoint",
                    a2[] = "giop:tcp:127.0.0.1:", a3[] = "-ORBtraceLevel", a4[] = "0";
        static char* argv[] = {a0, a1, a2, a3, a4, nullptr};
        s_orb = CORBA::ORB_init(argc, argv);
        CORBA::Object_var poaObj = s_orb->resolve_initial_references("RootPOA");
        s_poa = PortableServer::POA::_narrow(poaObj);
        PortableServer::POAManager_var manager = s_poa->the_POAManager();
        manager->activate();
        CORBA::Object_var sync = s_orb->string_to_object(
            corbalocFor(QStringLiteral("127.0.0.1"), s_host->port(), QStringLiteral("RyKovVarISvcSync"))
                .toLatin1()
                .constData());
        s_sync = RyKovVarISvcSync::_narrow(sync);
        CORBA::Object_var async = s_orb->string_to_object(
            corbalocFor(QStringLiteral("127.0.0.1"), s_host->port(), QStringLiteral("RyKovVarISvcAsync"))
                .toLatin1()
                .constData());
        s_async = RyKovVarISvcAsync::_narrow(async);
    }

    static void TearDownTestSuite()
    {
        s_sync = RyKovVarISvcSync::_nil();
        s_async = RyKovVarISvcAsync::_nil();
        s_poa = PortableServer::POA::_nil();
        if (!CORBA::is_nil(s_orb)) {
            s_orb->destroy();
        }
        s_orb = CORBA::ORB::_nil();
        // The ORB is gone: no call can reach a sink any more.
        s_sinks.clear();
        if (s_host) {
            EXPECT_EQ(s_host->stop(), 0) << s_host->output().toStdString();
        }
        s_host.reset();
        s_files.reset();
    }

    // A new sink of this test, registered with the service.
    static RecordingSink* registeredSink(int* svcSinkId)
    {
        s_sinks.push_back(std::make_unique<RecordingSink>());
        RecordingSink* sink = s_sinks.back().get();
        PortableServer::ObjectId_var id = s_poa->activate_object(sink);
        CORBA::Object_var obj = s_poa->id_to_reference(id);
        RyKovVarISvcAsyncSink_var ref = RyKovVarISvcAsyncSink::_narrow(obj);
        CORBA::Long sinkId = 0;
        EXPECT_EQ(s_sync->registerClient(ref, sinkId), 0);
        *svcSinkId = sinkId;
        return sink;
    }

    static Started start(int svcSinkId, int cmdId, const QStringList& variables, quint32 rate)
    {
        QByteArray request;
        EXPECT_TRUE(encodeSubscribeRequest(QStringLiteral("PLC1"), variables, rate, &request));
        RyKovVarCorbaBinarySeq in;
        RyKovVarCorbaConv::convertToCorbaSeq(request, in);
        Started s;
        CORBA::Long requestId = 0;
        s.code = s_async->allAsync(FuncSubscribe, 0, in, cmdId, requestId, svcSinkId);
        s.svcRequestId = requestId;
        return s;
    }

    static qint32 stop(int cmdId, int svcRequestId)
    {
        RyKovVarCorbaBinarySeq in;
        RyKovVarCorbaBinarySeq_var out;
        CORBA::Long codeOut = 0;
        return s_sync->allSync(FuncStopSubscription, 0, in, codeOut, out.out(), cmdId, svcRequestId);
    }

    static ClientRun client(const QStringList& args)
    {
        return runClient(QStringList{QStringLiteral("--endpoint"), s_host->endpoint()} + args);
    }
    static QStringList clientArgs(const QStringList& args)
    {
        return QStringList{QStringLiteral("--endpoint"), s_host->endpoint()} + args;
    }

    static std::unique_ptr<SettingsCopy> s_files;
    static std::unique_ptr<HostProcess> s_host;
    static CORBA::ORB_var s_orb;
    static PortableServer::POA_var s_poa;
    static RyKovVarISvcSync_var s_sync;
    static RyKovVarISvcAsync_var s_async;
    static std::vector<std::unique_ptr<RecordingSink>> s_sinks;
};

std::unique_ptr<SettingsCopy> Subscriptions::s_files;
std::unique_ptr<HostProcess> Subscriptions::s_host;
CORBA::ORB_var Subscriptions::s_orb;
PortableServer::POA_var Subscriptions::s_poa;
RyKovVarISvcSync_var Subscriptions::s_sync;
RyKovVarISvcAsync_var Subscriptions::s_async;
std::vector<std::unique_ptr<RecordingSink>> Subscriptions::s_sinks;

TEST_F(Subscriptions, TheClientPrintsChangesAtTheRequestedRateWithTheValuesAndTypesOfARead)
{
    const QStringList variables{"\"Sub\".fast",  "\"Sub\".level",  "\"Sub\".flag",   "\"Sub\".still",
                                "\"Sub\".label", "\"Sub\".pieces", "\"Sub\".nothing"};
    const int failedIndex = 6;
    const quint32 rate = 500;

    // What a batch read says of the same variables: the types to expect.
    const ClientRun read = client(QStringList{"--json", "read-many", "PLC1"} + variables);
    const QJsonArray readItems = jsonLine(read.out)["items"].toArray();
    ASSERT_EQ(readItems.size(), variables.size()) << read.describe().toStdString();

    const ClientRun r = client(QStringList{"--json", "subscribe", "PLC1"} + variables +
                               QStringList{"--rate", QString::number(rate), "--count", "6"});
    ASSERT_EQ(r.exitCode, 0) << r.describe().toStdString();
    EXPECT_TRUE(r.errLines.isEmpty()) << r.describe().toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 8) << r.describe().toStdString();

    const QJsonObject startLine = jsonLine(lines.first());
    EXPECT_EQ(startLine["event"].toString(), "start");
    EXPECT_TRUE(startLine["success"].toBool());
    EXPECT_GE(startLine["svcRequestId"].toInt(), 10);
    EXPECT_LE(startLine["svcRequestId"].toInt(), 10000);
    const QJsonObject stopLine = jsonLine(lines.last());
    EXPECT_EQ(stopLine["event"].toString(), "stop");
    EXPECT_EQ(stopLine["request"].toObject()["code"].toString(), "0x00000000");
    EXPECT_EQ(stopLine["notifications"].toInt(), 6);

    // The first notification carries every variable, the one that could not be
    // subscribed to included, with the types and type codes of a read.
    const QJsonArray first = jsonLine(lines[1])["items"].toArray();
    ASSERT_EQ(first.size(), variables.size()) << lines[1].toStdString();
    for (int i = 0; i < first.size(); ++i) {
        const QJsonObject item = first[i].toObject();
        EXPECT_EQ(item["index"].toInt(), i);
        EXPECT_EQ(item["address"].toString(), variables[i]);
        if (i == failedIndex) {
            EXPECT_FALSE(item["ok"].toBool(true)) << lines[1].toStdString();
            EXPECT_TRUE(item["value"].isNull());
            continue;
        }
        const QJsonObject readItem = readItems[i].toObject();
        EXPECT_TRUE(item["ok"].toBool()) << variables[i].toStdString();
        EXPECT_EQ(item["type"].toString(), readItem["type"].toString()) << variables[i].toStdString();
        EXPECT_EQ(item["typeCode"].toInt(), readItem["typeCode"].toInt()) << variables[i].toStdString();
    }
    EXPECT_EQ(first[3].toObject()["value"].toInt(), 42);
    EXPECT_EQ(first[3].toObject()["type"].toString(), "short");
    EXPECT_EQ(first[4].toObject()["value"].toString(), "steady");
    EXPECT_EQ(first[0].toObject()["type"].toString(), "ulong");
    EXPECT_EQ(first[1].toObject()["type"].toString(), "float");
    EXPECT_EQ(first[2].toObject()["type"].toString(), "bool");
    EXPECT_EQ(first[5].toObject()["type"].toString(), "qulonglong");

    // Later ones carry only what changed, each value another than the last
    // shown; the counter has moved on by at least one update period's steps.
    std::map<int, QJsonValue> last;
    for (int i = 0; i < first.size(); ++i) {
        last[i] = first[i].toObject()["value"];
    }
    for (int n = 2; n <= 6; ++n) {
        const QJsonObject o = jsonLine(lines[n]);
        EXPECT_EQ(o["event"].toString(), "notification");
        EXPECT_EQ(o["sequence"].toInt(), n);
        bool fastCarried = false;
        for (const QJsonValue& v : o["items"].toArray()) {
            const QJsonObject item = v.toObject();
            const int i = item["index"].toInt();
            EXPECT_NE(i, 3) << "a value that never changes was sent again: " << lines[n].toStdString();
            EXPECT_NE(i, 4) << lines[n].toStdString();
            EXPECT_NE(i, failedIndex) << "the failed item was repeated: " << lines[n].toStdString();
            EXPECT_TRUE(item["ok"].toBool()) << lines[n].toStdString();
            EXPECT_NE(item["value"], last[i]) << lines[n].toStdString();
            if (i == 0) {
                fastCarried = true;
                const double step = item["value"].toDouble() - last[0].toDouble();
                EXPECT_GE(step, rate / kFastPeriodMs - 1) << "notification " << n << " came too early";
            }
            if (i == 1) {
                const double level = item["value"].toDouble();
                EXPECT_GE(level, 0.0);
                EXPECT_LE(level, 10.0);
                EXPECT_DOUBLE_EQ(level * 2, static_cast<double>(static_cast<int>(level * 2)));
            }
            last[i] = item["value"];
        }
        EXPECT_TRUE(fastCarried) << "a value that changes every 50 ms was missing: "
                                 << lines[n].toStdString();
    }
}

TEST_F(Subscriptions, TheReadableFormShowsEachItemOfTheFirstNotificationOnce)
{
    const ClientRun r =
        client({"subscribe", "PLC1", "\"Sub\".still", "\"Sub\".label", "\"Sub\".nothing", "--count", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.describe().toStdString();
    const QStringList lines = untimed(r.out);
    ASSERT_EQ(lines.size(), 5) << r.describe().toStdString();
    EXPECT_TRUE(lines[0].startsWith("subscribed to 3 variables on PLC1 as request "));
    EXPECT_TRUE(lines[0].endsWith(", the service's update rate (100 ms)")) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "\"Sub\".still    = 42  short  0x00000000 success");
    EXPECT_EQ(lines[2], "\"Sub\".label    = steady  QString  0x00000000 success");
    EXPECT_TRUE(lines[3].startsWith("\"Sub\".nothing  = -  -  0x")) << lines[3].toStdString();
    EXPECT_EQ(lines[4], "subscription on PLC1 stopped after 1 notification: 0x00000000 success");
}

TEST_F(Subscriptions, AfterAStopThatAnsweredZeroNoNotificationFollows)
{
    int sinkId = 0;
    RecordingSink* sink = registeredSink(&sinkId);
    ASSERT_GT(sinkId, 0);
    const quint32 rate = 100;
    const Started stopped = start(sinkId, 1, {"\"Sub\".fast"}, rate);
    ASSERT_EQ(stopped.code, 0);
    const Started clock = start(sinkId, 2, {"\"Sub\".pieces"}, rate);
    ASSERT_EQ(clock.code, 0);
    EXPECT_NE(stopped.svcRequestId, clock.svcRequestId);
    ASSERT_TRUE(sink->waitFor(1, 3));

    ASSERT_EQ(stop(1, stopped.svcRequestId), 0);
    const size_t atStop = sink->count(1);
    // Three more notifications of the other subscription: three update periods at least.
    const size_t clockAtStop = sink->count(2);
    ASSERT_TRUE(sink->waitFor(2, clockAtStop + 3));
    EXPECT_EQ(sink->count(1), atStop) << "a notification came after the stop";

    // Nothing is left to stop.
    EXPECT_EQ(stop(1, stopped.svcRequestId), -1);
    EXPECT_EQ(stop(2, clock.svcRequestId), 0);
    EXPECT_EQ(s_sync->unregisterClient(sinkId), 0);

    for (int cmdId : {1, 2}) {
        for (const Received& n : sink->of(cmdId)) {
            EXPECT_EQ(n.cmdState, 1);
            EXPECT_EQ(n.funcNo, 3);
            EXPECT_EQ(n.streamCode, 5);
            EXPECT_TRUE(n.decoded);
            EXPECT_EQ(n.results.size(), 1);
        }
    }
}

TEST_F(Subscriptions, UnregisterClientStopsEverySubscriptionOfItsSinkAndNoOther)
{
    int goneId = 0;
    int stayId = 0;
    RecordingSink* gone = registeredSink(&goneId);
    RecordingSink* stay = registeredSink(&stayId);
    ASSERT_NE(goneId, stayId);
    const Started a = start(goneId, 1, {"\"Sub\".fast"}, 100);
    const Started b = start(goneId, 2, {"\"Sub\".level", "Blink"}, 100);
    const Started c = start(stayId, 1, {"\"Sub\".fast"}, 100);
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(b.code, 0);
    ASSERT_EQ(c.code, 0);
    ASSERT_TRUE(gone->waitFor(1, 2));
    ASSERT_TRUE(gone->waitFor(2, 2));
    ASSERT_TRUE(stay->waitFor(1, 2));

    ASSERT_EQ(s_sync->unregisterClient(goneId), 0);
    const size_t goneA = gone->count(1);
    const size_t goneB = gone->count(2);
    const size_t stayed = stay->count(1);
    ASSERT_TRUE(stay->waitFor(1, stayed + 3)) << "the other client's subscription stopped too";
    EXPECT_EQ(gone->count(1), goneA);
    EXPECT_EQ(gone->count(2), goneB);

    // Both requests left with their sink; the other client's stays until stopped.
    EXPECT_EQ(stop(1, a.svcRequestId), -1);
    EXPECT_EQ(stop(2, b.svcRequestId), -1);
    EXPECT_EQ(stop(1, c.svcRequestId), 0);
    EXPECT_EQ(s_sync->unregisterClient(stayId), 0);
}

TEST_F(Subscriptions, AClientKilledWithoutAStopBlocksNeitherTheServiceNorTheOthers)
{
    int sinkId = 0;
    RecordingSink* other = registeredSink(&sinkId);
    const Started kept = start(sinkId, 1, {"\"Sub\".fast"}, 100);
    ASSERT_EQ(kept.code, 0);

    int doomedRequest = 0;
    {
        RunningClient doomed(clientArgs({"subscribe", "PLC1", "\"Sub\".fast", "\"Sub\".level", "\"Sub\".flag",
                                         "\"Sub\".pieces", "Blink", "--rate", "50"}));
        ASSERT_TRUE(doomed.waitFor("\"Sub\".fast", 3)) << doomed.out().toStdString();
        doomed.signal(SIGKILL);
        const ClientRun r = doomed.finish();
        ASSERT_EQ(r.exitCode, -1) << r.describe().toStdString();
        const QString start = untimed(r.out).value(0);
        const QString prefix = QStringLiteral("subscribed to 5 variables on PLC1 as request ");
        ASSERT_TRUE(start.startsWith(prefix)) << r.describe().toStdString();
        doomedRequest = start.mid(prefix.size()).section(',', 0, 0).toInt();
        ASSERT_GE(doomedRequest, 10);
    }

    // The others go on, without a gap that a wait for the dead client would make.
    const size_t atKill = other->count(1);
    ASSERT_TRUE(other->waitFor(1, atKill + 30)) << "the other client's notifications stopped";
    const std::vector<Received> after = other->of(1);
    for (size_t i = atKill + 1; i < after.size(); ++i) {
        EXPECT_LT(after[i].at - after[i - 1].at, std::chrono::seconds(10)) << "notification " << i;
    }

    // The service answers, and takes and ends new subscriptions.
    for (int i = 0; i < 3; ++i) {
        const ClientRun read = client({"--timeout", "30", "read", "PLC1", "\"Sub\".still"});
        EXPECT_EQ(read.exitCode, 0) << read.describe().toStdString();
    }
    const ClientRun again = client({"subscribe", "PLC1", "\"Sub\".fast", "--count", "3"});
    EXPECT_EQ(again.exitCode, 0) << again.describe().toStdString();

    // The dead client's notifications failed (its values change every 50 ms,
    // its rate is 50 ms) for the host's failure period, and nobody listens at
    // its sink's address: the service has unregistered it, and there is
    // nothing left to stop under its request.
    const QDeadlineTimer deadline(30000);
    while (!s_host->output().contains(QStringLiteral("is gone: it is unregistered")) &&
           !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_EQ(stop(1, doomedRequest), -1)
        << "the killed client's subscription " << doomedRequest << " was still registered";

    EXPECT_EQ(stop(1, kept.svcRequestId), 0);
    EXPECT_EQ(s_sync->unregisterClient(sinkId), 0);
}

// This test's ORB and rykovvar-client keep idle connections as omniORB does by
// default (120 s); the host with its default options keeps them longer (the
// unit test of the ORB defaults compares the two). What the old period of 5 s
// broke must work here: a call on a connection that has been idle for 7 s,
// while a subscription of each client runs on. The wait is the length the
// framework's default once cut, not one the test could set: a shorter host
// period would fail every client that keeps omniORB's own.
TEST_F(Subscriptions, ClientsWithOmniOrbsIdleConnectionsAreAnsweredAfterAQuietWhile)
{
    // A quiet subscription: the PLC runs on, so its state does not change.
    RunningClient c(clientArgs({"subscribe", "PLC1", "RY_KOVP_PLC_CONNECT_STATE"}));
    ASSERT_TRUE(c.waitFor("subscribed to 1 variable on PLC1 as request ")) << c.out().toStdString();
    int sinkId = 0;
    RecordingSink* sink = registeredSink(&sinkId);
    const Started started = start(sinkId, 1, {"\"Sub\".fast"}, 100);
    ASSERT_EQ(started.code, 0);
    ASSERT_TRUE(sink->waitFor(1, 2));

    const size_t before = sink->count(1);
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_GT(sink->count(1), before + 10) << "the subscription did not run on meanwhile";

    // The test's next calls, on the connection that stayed idle.
    EXPECT_EQ(stop(1, started.svcRequestId), 0);
    EXPECT_EQ(s_sync->unregisterClient(sinkId), 0);
    // rykovvar-client's stop on its own idle connection.
    c.signal(SIGINT);
    const ClientRun r = c.finish();
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    const QStringList lines = untimed(r.out);
    ASSERT_GE(lines.size(), 2) << r.describe().toStdString();
    EXPECT_TRUE(lines.last().startsWith("subscription on PLC1 stopped after "));
    EXPECT_TRUE(lines.last().endsWith(": 0x00000000 success")) << lines.last().toStdString();
    // Whatever state reports came between are the PLC's state.
    for (int i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].startsWith("RY_KOVP_PLC_CONNECT_STATE  = ")) << lines[i].toStdString();
    }
}

// A sink that accepts connections and never reads subscribed beside a live
// one: the live one keeps its rate, without the gaps that waiting for the
// frozen one (up to the host's call timeout at a time) would make.
TEST_F(Subscriptions, AFrozenSinkBesideALiveOneLeavesTheLiveOnesRateAlone)
{
    int liveId = 0;
    RecordingSink* live = registeredSink(&liveId);
    ASSERT_EQ(start(liveId, 1, {"\"Sub\".fast"}, kFastPeriodMs).code, 0);
    ASSERT_TRUE(live->waitFor(1, 2));

    FrozenListener frozen;
    ASSERT_GT(frozen.port(), 0);
    CORBA::Object_var obj = s_orb->string_to_object(frozen.corbaloc().c_str());
    CORBA::Long frozenId = 0;
    ASSERT_EQ(s_sync->registerClient(RyKovVarISvcAsyncSink::_unchecked_narrow(obj.in()), frozenId), 0);
    ASSERT_EQ(start(frozenId, 1, {"\"Sub\".fast", "\"Sub\".level"}, kFastPeriodMs).code, 0);

    const size_t atFreeze = live->count(1);
    ASSERT_TRUE(live->waitFor(1, atFreeze + 40)) << "the live sink's notifications stopped";
    const std::vector<Received> after = live->of(1);
    for (size_t i = atFreeze + 1; i < after.size(); ++i) {
        EXPECT_LT(after[i].at - after[i - 1].at, std::chrono::milliseconds(1500)) << "notification " << i;
    }
    // Neither call waits for the frozen client.
    EXPECT_EQ(s_sync->unregisterClient(frozenId), 0);
    const Started other = start(liveId, 2, {"\"Sub\".level"}, 100);
    EXPECT_EQ(other.code, 0);
    EXPECT_EQ(stop(2, other.svcRequestId), 0);
    EXPECT_EQ(s_sync->unregisterClient(liveId), 0);
}
