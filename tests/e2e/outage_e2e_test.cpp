// A PLC outage end to end: rykovvar-host as its own process on the outage
// program (tests/e2e/outage-plc.json) with browsing on, ten clients of this
// test with ten subscriptions each, two rykovvar-client subscribe runs and a
// rykovvar-client that follows the PLC state. SIGUSR1 on the host stops its
// simulated PLC: every subscription gets exactly one final notification
// (command state 4), the subscribe runs end with status 1 and say so, and the
// PLC state client prints -1. SIGUSR2 starts it again: the PLC state client
// prints 8, new subscriptions are taken and notified, and the data-model file
// is written anew.
//
// Every wait ends on an event (a notification, a printed line, a file); the
// one retry is a start made while the service may not have handled the
// start's report yet, which it refuses (its answer is the event).
//
// Threads: the test thread drives everything; the test's ORB delivers the
// notifications to its sinks on its own threads.

#include "client_e2e_support.h"

#include "rykovvarstreamers.h"
#include "rykovvartypes.h"

#include "rykovvarsvc.hh"

#include <QDataStream>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using namespace clientE2e;

namespace {

constexpr int kClients = 10;
constexpr int kSubscriptionsPerClient = 10;
constexpr int kFuncSubscribe = 3;
constexpr int kEnded = 4; // command state of a final notification

QStringList variables()
{
    QStringList v;
    for (int i = 0; i < 10; ++i)
        v.append(QStringLiteral("\"Out\".v%1").arg(i));
    return v;
}

// A client sink of this test: the command states it received, by command id.
class RecordingSink : public POA_RyKovVarISvcAsyncSink
{
public:
    void notifyAllAsync(CORBA::Long cmdState, CORBA::Long funcNo, CORBA::Long /*streamCode*/,
                        const RyKovVarCorbaBinarySeq& /*data*/, CORBA::Long cmdId) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states[cmdId].push_back(cmdState);
        if (funcNo != kFuncSubscribe)
            ++m_foreign;
        m_cv.notify_all();
    }

    std::vector<int> statesOf(int cmdId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states[cmdId];
    }
    int endings(int cmdId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (int s : m_states[cmdId])
            n += s == kEnded ? 1 : 0;
        return n;
    }
    int foreign()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_foreign;
    }
    // Waits until command cmdId has had a notification of state `state`.
    bool waitFor(int cmdId, int state, int timeoutMs = 60000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (int s : m_states[cmdId])
                if (s == state)
                    return true;
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<int, std::vector<int>> m_states;
    int m_foreign = 0;
};

// rykovvar-client running while the test reads what it prints (both
// streams, into a file).
class RunningClient
{
public:
    RunningClient(const QString& endpoint, const QStringList& args)
    {
        rykovvartest::TestProcess::Launch launch =
            programLaunch(clientProgram(), QStringList{QStringLiteral("--endpoint"), endpoint} + args);
        launch.outputFile = m_dir.filePath(QStringLiteral("client.log")).toStdString();
        std::string error;
        m_started = m_process.start(launch, &error);
        EXPECT_TRUE(m_started) << error;
    }

    QString output() const
    {
        QFile f(m_dir.filePath(QStringLiteral("client.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    int count(const QRegularExpression& line) const
    {
        int n = 0;
        auto it = line.globalMatch(output());
        while (it.hasNext()) {
            it.next();
            ++n;
        }
        return n;
    }
    // Waits until the output holds `n` lines matching `line`.
    bool waitFor(const QRegularExpression& line, int n = 1, int timeoutMs = 60000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (count(line) < n) {
            if (!m_started || !m_process.running() || deadline.hasExpired())
                return count(line) >= n;
            m_process.waitForFinished(std::chrono::milliseconds(20));
        }
        return true;
    }
    // The exit status once it has ended by itself (-1 when it did not).
    int exitCode(int timeoutMs = 60000)
    {
        if (!m_process.waitForFinished(std::chrono::milliseconds(timeoutMs)))
            return -1;
        return m_process.exitCode();
    }
    void signal(int sig) { m_process.signal(sig); }

private:
    QTemporaryDir m_dir;
    rykovvartest::TestProcess m_process;
    bool m_started = false;
};

const QRegularExpression kStateDown(QStringLiteral("RY_KOVP_PLC_CONNECT_STATE\\s+=\\s+-1\\s+int\\s"));
const QRegularExpression kStateUp(QStringLiteral("RY_KOVP_PLC_CONNECT_STATE\\s+=\\s+8\\s+qlonglong\\s"));
const QRegularExpression kSubscribed(QStringLiteral("subscribed to "));
const QRegularExpression
    kEndedLine(QStringLiteral("subscription on PLC1 ended by the service \\(command state 4"));

bool fileIsComplete(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.readAll().endsWith("</BrowsingResult>\n");
}

bool waitForFile(const QString& path, int timeoutMs = 60000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!fileIsComplete(path)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

class Outage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_files.make(QStringLiteral("tests/e2e/outage.ini"),
                                 {QStringLiteral("tests/e2e/outage-plc.json")}));
        QString error;
        ASSERT_TRUE(m_host.start(m_files.settingsPath(), {}, &error)) << error.toStdString();

        int argc = 3;
        static char a0[] = "e2e_outage", a1[] = "-ORBendPoint", a2[] = "giop:tcp:127.0.0.1:";
        static char* argv[] = {a0, a1, a2, nullptr};
        m_orb = CORBA::ORB_init(argc, argv);
        CORBA::Object_var poaObj = m_orb->resolve_initial_references("RootPOA");
        m_poa = PortableServer::POA::_narrow(poaObj);
        PortableServer::POAManager_var manager = m_poa->the_POAManager();
        manager->activate();
        const std::string base = "corbaloc::127.0.0.1:" + std::to_string(m_host.port()) + "/";
        CORBA::Object_var sync = m_orb->string_to_object((base + "RyKovVarISvcSync").c_str());
        m_sync = RyKovVarISvcSync::_narrow(sync);
        CORBA::Object_var async = m_orb->string_to_object((base + "RyKovVarISvcAsync").c_str());
        m_async = RyKovVarISvcAsync::_narrow(async);
    }

    void TearDown() override
    {
        for (const Sink& s : m_sinks) {
            try {
                m_sync->unregisterClient(s.id);
            } catch (const CORBA::Exception&) {
            }
        }
        m_sync = RyKovVarISvcSync::_nil();
        m_async = RyKovVarISvcAsync::_nil();
        m_poa = PortableServer::POA::_nil();
        if (!CORBA::is_nil(m_orb))
            m_orb->destroy();
        m_orb = CORBA::ORB::_nil();
        m_sinks.clear();
        EXPECT_EQ(0, m_host.stop()) << m_host.output().toStdString();
    }

    struct Sink
    {
        std::unique_ptr<RecordingSink> servant;
        CORBA::Long id = 0;
    };

    Sink& registeredSink()
    {
        m_sinks.push_back(Sink{std::make_unique<RecordingSink>(), 0});
        Sink& s = m_sinks.back();
        PortableServer::ObjectId_var oid = m_poa->activate_object(s.servant.get());
        CORBA::Object_var obj = m_poa->id_to_reference(oid);
        RyKovVarISvcAsyncSink_var ref = RyKovVarISvcAsyncSink::_narrow(obj);
        EXPECT_EQ(0, m_sync->registerClient(ref, s.id));
        return s;
    }

    // allAsync with function number 3; its answer.
    CORBA::Long subscribe(const Sink& sink, int cmdId, const QStringList& names)
    {
        QVector<RyKovVarDataChangeSubscribeSpecType> specs;
        for (const QString& n : names)
            specs.append(RyKovVarDataChangeSubscribeSpecType(QStringLiteral("PLC1"), n, 0, 100));
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out.setVersion(RyKovVarStreamVersion);
            out << specs;
        }
        RyKovVarCorbaBinarySeq in;
        RyKovVarCorbaConv::convertToCorbaSeq(bytes, in);
        CORBA::Long requestId = 0;
        return m_async->allAsync(kFuncSubscribe, 0, in, cmdId, requestId, sink.id);
    }

    QString dataModelFile() const
    {
        return m_files.cacheDirectory() + QStringLiteral("/quendarisdatamodel/quendarisdatamodel.xml");
    }

    SettingsCopy m_files;
    HostProcess m_host;
    CORBA::ORB_var m_orb;
    PortableServer::POA_var m_poa;
    RyKovVarISvcSync_var m_sync;
    RyKovVarISvcAsync_var m_async;
    std::vector<Sink> m_sinks;
};

} // namespace

TEST_F(Outage, AStopEndsEverySubscriptionOnceAndAStartTakesNewOnesAndBrowsesAgain)
{
    // The PLC state client connects the service to the PLC: it comes up.
    RunningClient plcState(m_host.endpoint(), {QStringLiteral("subscribe"), QStringLiteral("PLC1"),
                                               QStringLiteral("RY_KOVP_PLC_CONNECT_STATE")});
    ASSERT_TRUE(plcState.waitFor(kSubscribed)) << plcState.output().toStdString();
    ASSERT_TRUE(waitForFile(dataModelFile())) << m_host.output().toStdString();

    m_sinks.reserve(kClients + 1);
    const QStringList names = variables();
    for (int c = 0; c < kClients; ++c) {
        Sink& sink = registeredSink();
        for (int k = 0; k < kSubscriptionsPerClient; ++k)
            ASSERT_EQ(0, subscribe(sink, 1 + k, {names[k], names[(k + c) % 10]})) << c << "/" << k;
    }
    for (Sink& sink : m_sinks)
        for (int k = 0; k < kSubscriptionsPerClient; ++k)
            ASSERT_TRUE(sink.servant->waitFor(1 + k, 1)) << "first notification of " << sink.id << "/" << k;
    RunningClient first(m_host.endpoint(),
                        QStringList{QStringLiteral("subscribe"), QStringLiteral("PLC1")} + names);
    RunningClient second(m_host.endpoint(), {QStringLiteral("subscribe"), QStringLiteral("PLC1"), names[3],
                                             QStringLiteral("--rate"), QStringLiteral("50")});
    ASSERT_TRUE(first.waitFor(kSubscribed)) << first.output().toStdString();
    ASSERT_TRUE(second.waitFor(kSubscribed)) << second.output().toStdString();

    // Stop.
    m_host.signal(SIGUSR1);
    for (Sink& sink : m_sinks)
        for (int k = 0; k < kSubscriptionsPerClient; ++k)
            EXPECT_TRUE(sink.servant->waitFor(1 + k, kEnded))
                << "final notification of " << sink.id << "/" << k;
    EXPECT_EQ(1, first.exitCode()) << first.output().toStdString();
    EXPECT_EQ(1, second.exitCode()) << second.output().toStdString();
    EXPECT_EQ(2, first.count(kEndedLine)) << "once on each stream";
    EXPECT_EQ(2, second.count(kEndedLine));
    EXPECT_TRUE(plcState.waitFor(kStateDown)) << plcState.output().toStdString();
    const int upBefore = plcState.count(kStateUp);
    // The browsing of the start before has ended; the next start writes the
    // file anew.
    ASSERT_TRUE(QFile::remove(dataModelFile()));

    // Start.
    m_host.signal(SIGUSR2);
    EXPECT_TRUE(plcState.waitFor(kStateUp, upBefore + 1)) << plcState.output().toStdString();
    // Until the service has handled that report it refuses new subscriptions.
    Sink& late = registeredSink();
    CORBA::Long answer = -1;
    const QDeadlineTimer deadline(60000);
    while ((answer = subscribe(late, 100, {names[0]})) != 0 && !deadline.hasExpired())
        QThread::msleep(50);
    ASSERT_EQ(0, answer);
    EXPECT_TRUE(late.servant->waitFor(100, 1));
    for (Sink& sink : m_sinks) {
        if (&sink == &late)
            continue;
        ASSERT_EQ(0, subscribe(sink, 200, {names[9]}));
        EXPECT_TRUE(sink.servant->waitFor(200, 1));
    }
    const ClientRun again =
        runClient({QStringLiteral("--endpoint"), m_host.endpoint(), QStringLiteral("subscribe"),
                   QStringLiteral("PLC1"), names[5], QStringLiteral("--count"), QStringLiteral("2")});
    EXPECT_EQ(0, again.exitCode) << again.describe().toStdString();
    EXPECT_TRUE(waitForFile(dataModelFile())) << m_host.output().toStdString();

    // Each subscription of before ended exactly once, and nothing came after.
    for (int c = 0; c < kClients; ++c)
        for (int k = 0; k < kSubscriptionsPerClient; ++k) {
            EXPECT_EQ(1, m_sinks[c].servant->endings(1 + k)) << c << "/" << k;
            EXPECT_EQ(kEnded, m_sinks[c].servant->statesOf(1 + k).back()) << c << "/" << k;
        }
    for (Sink& sink : m_sinks)
        EXPECT_EQ(0, sink.servant->foreign());

    plcState.signal(SIGTERM);
    EXPECT_EQ(0, plcState.exitCode()) << plcState.output().toStdString();
}

// A client that accepts connections and never reads (stopped, in a debugger)
// holds the PLC state subscription and a data subscription. It holds up
// neither the other client's notifications, nor the reaction to a PLC stop
// and start, nor the host's stop.
TEST_F(Outage, AFrozenClientHoldsUpNeitherTheOthersNorAPlcStopNorTheHostsStop)
{
    FrozenListener frozen;
    ASSERT_GT(frozen.port(), 0);
    CORBA::Object_var obj = m_orb->string_to_object(frozen.corbaloc().c_str());
    Sink frozenSink;
    ASSERT_EQ(0, m_sync->registerClient(RyKovVarISvcAsyncSink::_unchecked_narrow(obj.in()), frozenSink.id));
    ASSERT_EQ(0, subscribe(frozenSink, 1, {QStringLiteral("RY_KOVP_PLC_CONNECT_STATE")}));
    // Registered before the live client's: a clean-up that waited for each
    // of their final notifications in turn would reach the live one late.
    for (int k = 2; k <= 11; ++k)
        ASSERT_EQ(0, subscribe(frozenSink, k, {QStringLiteral("\"Out\".v0")}));

    Sink& live = registeredSink();
    ASSERT_EQ(0, subscribe(live, 1, {QStringLiteral("\"Out\".v0")}));
    ASSERT_TRUE(live.servant->waitFor(1, 1, 30000));
    // The other client's values keep coming while the frozen one's wait.
    const size_t before = live.servant->statesOf(1).size();
    const QDeadlineTimer flowing(30000);
    while (live.servant->statesOf(1).size() < before + 10 && !flowing.hasExpired())
        QThread::msleep(20);
    ASSERT_GE(live.servant->statesOf(1).size(), before + 10) << "the live client's notifications stopped";

    // A PLC stop ends the live client's subscription with its final
    // notification, although the frozen client is told the state first.
    m_host.signal(SIGUSR1);
    EXPECT_TRUE(live.servant->waitFor(1, kEnded, 10000)) << m_host.output().toStdString();

    // After the start new subscriptions are taken again.
    m_host.signal(SIGUSR2);
    const QDeadlineTimer accepting(30000);
    CORBA::Long code = -1;
    while ((code = subscribe(live, 2, {QStringLiteral("\"Out\".v1")})) != 0 && !accepting.hasExpired())
        QThread::msleep(50);
    ASSERT_EQ(0, code);
    EXPECT_TRUE(live.servant->waitFor(2, 1, 30000));

    // The host stops with the frozen client still registered.
    EXPECT_EQ(0, m_host.stop()) << m_host.output().toStdString();
}

// 1,000 sinks left behind by a client process that was killed (nobody listens
// at their address any more) fill the sink table; the next client registers
// and subscribes all the same.
TEST_F(Outage, SinksOfAKilledClientDoNotKeepTheNextClientOut)
{
    DeadAddress dead;
    CORBA::Object_var obj = m_orb->string_to_object(dead.corbaloc().c_str());
    RyKovVarISvcAsyncSink_var deadRef = RyKovVarISvcAsyncSink::_unchecked_narrow(obj.in());
    for (int i = 0; i < 1000; ++i) {
        CORBA::Long id = 0;
        ASSERT_EQ(0, m_sync->registerClient(deadRef.in(), id)) << i;
    }
    Sink& next = registeredSink();
    ASSERT_GT(next.id, 0);
    ASSERT_EQ(0, subscribe(next, 1, {QStringLiteral("\"Out\".v0")}));
    EXPECT_TRUE(next.servant->waitFor(1, 1, 30000));
}
