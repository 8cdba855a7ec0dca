// rykovvar-client run as a process against a fake variable service hosted by
// this test: what the program sends, what it prints, and its exit status; for
// subscribe also the notifications the fake sends to the client's sink, and
// how the client stops on Ctrl-C, SIGTERM, --count, an ending notification
// and a closed standard output.
//
// Threads: the ORB's threads run the fake service, which records every call
// under its mutex; the test thread reads a copy taken under that mutex once a
// client run has ended, and sets the replies under it. The fake asynchronous
// service sends its notifications from the ORB thread of allAsync and from one
// sender thread of its own, which the test joins before the next run.

#include "rykovvarclientpayload.h"
#include "rykovvarstreamers.h"
#include "rykovvartypes.h"

#include "rykovvarsvc.hh"
#include "testprocess.h"

#include <QDataStream>
#include <QDateTime>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace rykovvarclient;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

struct SyncCall
{
    int funcNo = 0;
    int streamCodeIn = 0;
    QByteArray data;
    int cmdId = 0;
    int svcRequestId = 0;
};

// The part of the service a client talks to, with replies set by each test.
class FakeSyncService : public POA_RyKovVarISvcSync
{
public:
    using Reply = std::function<CORBA::Long(const SyncCall&, int& streamCodeOut, QByteArray& out)>;

    CORBA::Long allSync(CORBA::Long funcNo, CORBA::Long streamCodeIn, const RyKovVarCorbaBinarySeq& dataIn,
                        CORBA::Long& streamCodeOut, RyKovVarCorbaBinarySeq_out dataOut, CORBA::Long cmdId,
                        CORBA::Long svcRequestId) override
    {
        SyncCall call;
        call.funcNo = funcNo;
        call.streamCodeIn = streamCodeIn;
        call.cmdId = cmdId;
        call.svcRequestId = svcRequestId;
        RyKovVarCorbaConv::convertFromCorbaSeq(dataIn, call.data);
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.calls.push_back(call);
            m_seen.events.push_back(QStringLiteral("allSync %1").arg(funcNo));
            reply = m_reply;
        }
        int codeOut = -1;
        QByteArray out;
        const CORBA::Long result = reply ? reply(call, codeOut, out) : -1;
        streamCodeOut = codeOut;
        dataOut = new RyKovVarCorbaBinarySeq;
        RyKovVarCorbaConv::convertToCorbaSeq(out, *dataOut.ptr());
        return result;
    }

    CORBA::Long registerClient(RyKovVarISvcAsyncSink_ptr sink, CORBA::Long& svcSinkId) override
    {
        // The client's sink must answer over IIOP while the client waits here.
        bool alive = false;
        try {
            alive = !CORBA::is_nil(sink) && !sink->_non_existent();
        } catch (const CORBA::Exception&) {
            alive = false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        svcSinkId = 40 + static_cast<CORBA::Long>(m_seen.registered.size());
        m_seen.registered.push_back(svcSinkId);
        m_seen.sinkAlive.push_back(alive);
        m_seen.events.push_back(QStringLiteral("registerClient"));
        m_sink = RyKovVarISvcAsyncSink::_duplicate(sink);
        return 0;
    }

    CORBA::Long unregisterClient(CORBA::Long svcSinkId) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.unregistered.push_back(svcSinkId);
        m_seen.events.push_back(QStringLiteral("unregisterClient"));
        return 0;
    }

    void reset(Reply reply)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reply = std::move(reply);
        m_seen = Seen();
        m_sink = RyKovVarISvcAsyncSink::_nil();
    }

    // The sink of the last registerClient.
    RyKovVarISvcAsyncSink_ptr sink() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return RyKovVarISvcAsyncSink::_duplicate(m_sink.in());
    }

    // The client has stopped its subscription or unregistered its sink.
    bool stopped() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const SyncCall& c : m_seen.calls) {
            if (c.funcNo == 4) {
                return true;
            }
        }
        return !m_seen.unregistered.empty();
    }

    // What the service got so far. The ORB's threads record it; a test reads
    // this copy, taken under the same mutex.
    struct Seen
    {
        std::vector<SyncCall> calls;
        std::vector<int> registered;
        std::vector<int> unregistered;
        std::vector<bool> sinkAlive;
        // registerClient, allSync N, unregisterClient in the order they came.
        QStringList events;
    };
    Seen seen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    mutable std::mutex m_mutex;
    Reply m_reply;
    Seen m_seen;
    RyKovVarISvcAsyncSink_var m_sink;
};
// One call of notifyAllAsync that the fake service makes.
struct SinkCall
{
    int cmdState = 1;
    int funcNo = 3;
    int streamCode = 5;
    QByteArray data;
    int cmdId = 1;
};

struct AsyncCall
{
    int funcNo = 0;
    int streamCodeIn = 0;
    QByteArray data;
    int cmdId = 0;
    int svcSinkId = 0;
};

// How the fake answers allAsync: the result and request id, the
// notifications it sends before it answers, and those it sends from a thread
// of its own afterwards; <repeatLast> sends the last one again every 50 ms
// until the client stops or unregisters.
struct AsyncScript
{
    CORBA::Long result = 0;
    CORBA::Long svcRequestId = 10;
    std::vector<SinkCall> before;
    std::vector<SinkCall> after;
    bool repeatLast = false;
};

class FakeAsyncService : public POA_RyKovVarISvcAsync
{
public:
    explicit FakeAsyncService(FakeSyncService* sync) : m_sync(sync) {}

    CORBA::Long allAsync(CORBA::Long funcNo, CORBA::Long streamCodeIn, const RyKovVarCorbaBinarySeq& dataIn,
                         CORBA::Long cmdId, CORBA::Long& svcRequestId, CORBA::Long svcSinkId) override
    {
        AsyncCall call;
        call.funcNo = funcNo;
        call.streamCodeIn = streamCodeIn;
        call.cmdId = cmdId;
        call.svcSinkId = svcSinkId;
        RyKovVarCorbaConv::convertFromCorbaSeq(dataIn, call.data);
        AsyncScript script;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(call);
            script = m_script;
        }
        RyKovVarISvcAsyncSink_var sink = m_sync->sink();
        for (const SinkCall& n : script.before) {
            send(sink, n);
        }
        if (!script.after.empty()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sender = std::thread([this, script] {
                RyKovVarISvcAsyncSink_var sink = m_sync->sink();
                for (const SinkCall& n : script.after) {
                    send(sink, n);
                }
                for (int i = 0; script.repeatLast && i < 1200 && !m_sync->stopped(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    send(sink, script.after.back());
                }
            });
        }
        svcRequestId = script.svcRequestId;
        return script.result;
    }

    void reset(AsyncScript script)
    {
        join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script = std::move(script);
        m_calls.clear();
    }

    // The allAsync calls so far, copied under the mutex they are recorded under.
    std::vector<AsyncCall> seen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    void join()
    {
        std::thread sender;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sender.swap(m_sender);
        }
        if (sender.joinable()) {
            sender.join();
        }
    }

private:
    static void send(RyKovVarISvcAsyncSink_ptr sink, const SinkCall& n)
    {
        if (CORBA::is_nil(sink)) {
            return;
        }
        RyKovVarCorbaBinarySeq data;
        RyKovVarCorbaConv::convertToCorbaSeq(n.data, data);
        try {
            sink->notifyAllAsync(n.cmdState, n.funcNo, n.streamCode, data, n.cmdId);
        } catch (const CORBA::Exception&) {
            // The client has gone; so does the fake's interest in it.
        }
    }

    FakeSyncService* m_sync;
    mutable std::mutex m_mutex;
    AsyncScript m_script;
    std::thread m_sender;
    std::vector<AsyncCall> m_calls;
};

// The port of the first IIOP profile of a stringified object reference: the
// fake's objects are reached by corbaloc names on the port the ORB chose.
int iorPort(const QString& ior)
{
    const QByteArray b = QByteArray::fromHex(ior.mid(4).toLatin1());
    struct Reader
    {
        const QByteArray& b;
        int base;
        int pos;
        bool little;
        bool ok = true;
        void align(int n)
        {
            while ((pos - base) % n != 0) {
                ++pos;
            }
        }
        quint32 u32()
        {
            align(4);
            if (pos + 4 > b.size()) {
                ok = false;
                return 0;
            }
            const auto* p = reinterpret_cast<const uchar*>(b.constData() + pos);
            pos += 4;
            return little ? quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24
                          : quint32(p[3]) | quint32(p[2]) << 8 | quint32(p[1]) << 16 | quint32(p[0]) << 24;
        }
        quint16 u16()
        {
            align(2);
            if (pos + 2 > b.size()) {
                ok = false;
                return 0;
            }
            const auto* p = reinterpret_cast<const uchar*>(b.constData() + pos);
            pos += 2;
            return little ? quint16(p[0] | p[1] << 8) : quint16(p[1] | p[0] << 8);
        }
    };
    if (b.isEmpty()) {
        return -1;
    }
    Reader r{b, 0, 1, b[0] != 0};
    r.pos += static_cast<int>(r.u32()); // type id
    const quint32 profiles = r.u32();
    for (quint32 i = 0; r.ok && i < profiles; ++i) {
        const quint32 tag = r.u32();
        const quint32 len = r.u32();
        const int start = r.pos;
        if (tag == 0 && start + 1 < b.size()) {
            Reader p{b, start, start + 3, b[start] != 0}; // byte order, version major and minor
            p.pos += static_cast<int>(p.u32());           // host
            const int port = p.u16();
            return p.ok ? port : -1;
        }
        r.pos = start + static_cast<int>(len);
    }
    return -1;
}

struct ClientRun
{
    int exitCode = -1;
    QString out;
    QStringList errLines;
};

// The bytes a real service would answer.
QByteArray singleReply(const QVariant& value)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_8);
    s << qint32(2) << value;
    return bytes;
}

template <typename T> QByteArray vectorReply(const QVector<T>& records)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_8);
    s << records;
    return bytes;
}

// Decoders of what the client sent.
struct SingleRequest
{
    qint32 version = 0;
    QString target;
    QString variable;
    QVariant value;
};

SingleRequest decodeSingle(const QByteArray& bytes, bool withValue)
{
    SingleRequest r;
    QDataStream s(bytes);
    s.setVersion(QDataStream::Qt_4_8);
    s >> r.version >> r.target >> r.variable;
    if (withValue) {
        s >> r.value;
    }
    EXPECT_EQ(s.status(), QDataStream::Ok);
    EXPECT_TRUE(s.atEnd());
    return r;
}

template <typename T> QVector<T> decodeBatch(const QByteArray& bytes, QString* target)
{
    QVector<T> specs;
    QDataStream s(bytes);
    s.setVersion(QDataStream::Qt_4_8);
    s >> *target >> specs;
    EXPECT_EQ(s.status(), QDataStream::Ok);
    EXPECT_TRUE(s.atEnd());
    return specs;
}

// A loopback port on which nothing listens now.
int unusedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

class ClientProgram : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        int argc = 5;
        static char arg0[] = "tools_client_test";
        static char arg1[] = "-ORBendPoint";
        static char arg2[] = "giop:tcp:127.0.0.1:";
        static char arg3[] = "-ORBtraceLevel";
        static char arg4[] = "0";
        static char* argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
        s_orb = CORBA::ORB_init(argc, argv);
        CORBA::Object_var poaObj = s_orb->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObj);
        s_service = new FakeSyncService;
        PortableServer::ObjectId_var id = poa->activate_object(s_service);
        CORBA::Object_var ref = poa->id_to_reference(id);
        CORBA::String_var ior = s_orb->object_to_string(ref);
        s_ior = QString::fromLatin1(ior.in());
        PortableServer::POAManager_var manager = poa->the_POAManager();
        manager->activate();

        // The same service under the names a corbaloc reaches, as the host
        // binds them: subscribe finds the asynchronous object that way.
        s_async = new FakeAsyncService(s_service);
        CORBA::Object_var insObj = s_orb->resolve_initial_references("omniINSPOA");
        PortableServer::POA_var ins = PortableServer::POA::_narrow(insObj);
        PortableServer::ObjectId_var syncId = PortableServer::string_to_ObjectId("RyKovVarISvcSync");
        ins->activate_object_with_id(syncId, s_service);
        PortableServer::ObjectId_var asyncId = PortableServer::string_to_ObjectId("RyKovVarISvcAsync");
        ins->activate_object_with_id(asyncId, s_async);
        PortableServer::POAManager_var insManager = ins->the_POAManager();
        insManager->activate();
        s_port = iorPort(s_ior);
    }

    static void TearDownTestSuite()
    {
        s_async->join();
        s_orb->destroy();
        delete s_async;
        s_async = nullptr;
        delete s_service;
        s_service = nullptr;
        s_orb = CORBA::ORB::_nil();
    }

    void SetUp() override
    {
        s_service->reset(nullptr);
        s_async->reset(AsyncScript());
        s_seen = FakeSyncService::Seen();
        s_asyncSeen.clear();
    }

    void TearDown() override { s_async->join(); }

    static void reply(FakeSyncService::Reply r) { s_service->reset(std::move(r)); }

    static ClientRun runWith(const QStringList& locator, const QStringList& args)
    {
        rykovvartest::TestProcess::Launch launch;
        launch.program = RYKOVVAR_CLIENT_BIN;
        for (const QString& a : locator + args)
            launch.args.push_back(a.toStdString());
        rykovvartest::TestProcess p;
        std::string error;
        EXPECT_TRUE(p.start(launch, &error)) << error;
        EXPECT_TRUE(p.waitForFinished(std::chrono::minutes(2))) << "rykovvar-client did not end";
        ClientRun r;
        r.exitCode = p.exitCode();
        r.out = QString::fromStdString(p.standardOutput());
        r.errLines = QString::fromStdString(p.standardError()).split('\n', Qt::SkipEmptyParts);
        collect();
        return r;
    }

    static ClientRun run(const QStringList& args) { return runWith({"--ior", s_ior}, args); }

    // Every client that got as far as registering its sink unregisters it again.
    static void expectSinkRegisteredAndUnregistered()
    {
        ASSERT_EQ(s_seen.registered.size(), 1u);
        EXPECT_TRUE(s_seen.sinkAlive[0]);
        EXPECT_EQ(s_seen.unregistered, s_seen.registered);
    }

    static QStringList endpoint() { return {"--endpoint", QStringLiteral("127.0.0.1:%1").arg(s_port)}; }

    // What both services had got once a client run has ended.
    static void collect()
    {
        s_async->join();
        s_seen = s_service->seen();
        s_asyncSeen = s_async->seen();
    }

    static CORBA::ORB_var s_orb;
    static FakeSyncService* s_service;
    static FakeAsyncService* s_async;
    static QString s_ior;
    static int s_port;
    // What the service had got when the last client run ended.
    static FakeSyncService::Seen s_seen;
    static std::vector<AsyncCall> s_asyncSeen;
};

CORBA::ORB_var ClientProgram::s_orb;
FakeSyncService* ClientProgram::s_service = nullptr;
FakeAsyncService* ClientProgram::s_async = nullptr;
QString ClientProgram::s_ior;
int ClientProgram::s_port = 0;
FakeSyncService::Seen ClientProgram::s_seen;
std::vector<AsyncCall> ClientProgram::s_asyncSeen;

} // namespace

TEST_F(ClientProgram, ReadSendsVersionOneRecordAndPrintsValueTypeAndCode)
{
    reply([](const SyncCall&, int& code, QByteArray& out) {
        code = 2;
        out = singleReply(QVariant::fromValue<ushort>(4711));
        return 0;
    });
    const ClientRun r = run({"read", "PLC1", "DB1.DBW0"});
    EXPECT_EQ(r.exitCode, 0) << r.errLines.join('\n').toStdString();
    EXPECT_TRUE(r.errLines.isEmpty());
    EXPECT_EQ(r.out, "DB1.DBW0  = 4711  ushort  0x00000000 success\n");
    ASSERT_EQ(s_seen.calls.size(), 1u);
    EXPECT_EQ(s_seen.calls[0].funcNo, 1);
    EXPECT_EQ(s_seen.calls[0].streamCodeIn, 1);
    const SingleRequest req = decodeSingle(s_seen.calls[0].data, false);
    EXPECT_EQ(req.version, 1);
    EXPECT_EQ(req.target, "PLC1");
    EXPECT_EQ(req.variable, "DB1.DBW0");
    expectSinkRegisteredAndUnregistered();
}

TEST_F(ClientProgram, FailedReadPrintsTheCodeAndOneErrorLine)
{
    reply([](const SyncCall&, int&, QByteArray&) { return static_cast<CORBA::Long>(0x80000138u); });
    const ClientRun r = run({"read", "PLC1", "\"Data\".arr"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.startsWith("\"Data\".arr  = -  -  0x80000138 array variables")) << r.out.toStdString();
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_TRUE(r.errLines[0].startsWith("rykovvar-client: read of \"Data\".arr on PLC1 failed: 0x80000138"))
        << r.errLines[0].toStdString();
    expectSinkRegisteredAndUnregistered();
}

TEST_F(ClientProgram, WriteSendsTheValueTypedByTypeOrAsText)
{
    struct Case
    {
        QStringList args;
        QVariant expected;
    };
    const Case cases[] = {
        {{"write", "PLC1", "DB1.DBW0", "17", "--type", "uint"}, QVariant(quint32(17))},
        {{"write", "PLC1", "DB1.DBW0", "17"}, QVariant(QString("17"))},
        {{"write", "PLC1", "\"Motor\".speed", "-2.5", "--type", "float"}, QVariant(-2.5f)},
        {{"write", "PLC1", "\"Data\".stamp", "2024-02-29T23:59:58.5Z", "--type", "datetime"},
         QVariant(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 500), Qt::UTC))},
        {{"write", "PLC1", "DB1.DBB0", "0aff", "--type", "bytes"}, QVariant(QByteArray("\x0a\xff", 2))},
        // The stream keeps no offset: the instant travels as UTC.
        {{"write", "PLC1", "\"Data\".stamp", "2025-05-17T09:30:00-05:00", "--type", "datetime"},
         QVariant(QDateTime(QDate(2025, 5, 17), QTime(14, 30), Qt::UTC))},
    };
    for (const Case& c : cases) {
        reply([](const SyncCall&, int&, QByteArray&) { return 0; });
        const ClientRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args.join(' ').toStdString() << r.errLines.join('\n').toStdString();
        ASSERT_EQ(s_seen.calls.size(), 1u);
        EXPECT_EQ(s_seen.calls[0].funcNo, 2);
        EXPECT_EQ(s_seen.calls[0].streamCodeIn, 3);
        const SingleRequest req = decodeSingle(s_seen.calls[0].data, true);
        EXPECT_EQ(req.version, 3);
        EXPECT_EQ(req.variable, c.args[2]);
        EXPECT_EQ(req.value.typeId(), c.expected.typeId()) << c.args.join(' ').toStdString();
        EXPECT_EQ(req.value, c.expected) << c.args.join(' ').toStdString();
        if (c.expected.typeId() == QMetaType::QDateTime) {
            EXPECT_EQ(req.value.toDateTime().timeSpec(), Qt::UTC);
        }
        EXPECT_TRUE(r.out.contains("0x00000000 success"));
    }
    // What the echo shows is what was sent.
    reply([](const SyncCall&, int&, QByteArray&) { return 0; });
    const ClientRun r =
        run({"write", "PLC1", "\"Data\".stamp", "2025-05-17T09:30:00-05:00", "--type", "datetime"});
    EXPECT_EQ(r.out, "\"Data\".stamp  := 2025-05-17T14:30:00.000Z  QDateTime  0x00000000 success\n");
}

TEST_F(ClientProgram, AValueThatDoesNotFitItsTypeIsRefusedBeforeAnythingIsSent)
{
    reply([](const SyncCall&, int&, QByteArray&) { return 0; });
    const ClientRun r = run({"write", "PLC1", "DB1.DBW0", "70000x", "--type", "int"});
    EXPECT_EQ(r.exitCode, 2);
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_TRUE(r.errLines[0].contains("not a 32-bit signed integer")) << r.errLines[0].toStdString();
    EXPECT_TRUE(s_seen.calls.empty());
    EXPECT_TRUE(s_seen.registered.empty());
}

TEST_F(ClientProgram, ReadManySendsTheBatchAndPrintsOneLinePerItem)
{
    reply([](const SyncCall&, int& code, QByteArray& out) {
        code = 7;
        out = vectorReply(QVector<RyKovVarReadResultType>{
            RyKovVarReadResultType(QVariant::fromValue<ushort>(7), 0, 0x03),
            RyKovVarReadResultType(QVariant(int(0)), -1, 0),
            RyKovVarReadResultType(QVariant(QString("Pump")), 0, 0x19),
        });
        return 0;
    });
    const ClientRun r = run({"read-many", "PLC1", "MW10", "DB9.DBW0", "\"Tank\".name"});
    EXPECT_EQ(r.exitCode, 1);
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << r.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("MW10         = 7     ushort   0x00000000 success"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains("0xFFFFFFFF"));
    EXPECT_TRUE(lines[2].contains("Pump") && lines[2].contains("QString"));
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_EQ(r.errLines[0], "rykovvar-client: read-many on PLC1: 1 of 3 items failed");

    ASSERT_EQ(s_seen.calls.size(), 1u);
    EXPECT_EQ(s_seen.calls[0].funcNo, 5);
    EXPECT_NE(s_seen.calls[0].streamCodeIn, -1);
    QString target;
    const auto specs = decodeBatch<RyKovVarReadSpecType>(s_seen.calls[0].data, &target);
    EXPECT_EQ(target, "PLC1");
    ASSERT_EQ(specs.size(), 3);
    EXPECT_EQ(specs[2].address, "\"Tank\".name");
    expectSinkRegisteredAndUnregistered();
}

TEST_F(ClientProgram, WriteManyTypesEachItemAndReportsPerItemResults)
{
    reply([](const SyncCall&, int& code, QByteArray& out) {
        code = 9;
        out = vectorReply(
            QVector<RyKovVarWriteResultType>{RyKovVarWriteResultType(0), RyKovVarWriteResultType(0)});
        return 0;
    });
    const ClientRun r = run({"write-many", "PLC1", "DB1.DBW0=5", "DB1.DBX2.0:bool=on", "--type", "int"});
    EXPECT_EQ(r.exitCode, 0) << r.errLines.join('\n').toStdString();
    ASSERT_EQ(s_seen.calls.size(), 1u);
    EXPECT_EQ(s_seen.calls[0].funcNo, 6);
    QString target;
    const auto specs = decodeBatch<RyKovVarWriteSpecType>(s_seen.calls[0].data, &target);
    ASSERT_EQ(specs.size(), 2);
    EXPECT_EQ(specs[0].address, "DB1.DBW0");
    EXPECT_EQ(specs[0].value, QVariant(qint32(5)));
    EXPECT_EQ(specs[1].address, "DB1.DBX2.0");
    EXPECT_EQ(specs[1].value, QVariant(true));
    EXPECT_EQ(r.out.count('\n'), 2);
}

TEST_F(ClientProgram, ARefusedBatchHasNoItemsButItsCode)
{
    reply([](const SyncCall&, int&, QByteArray&) { return static_cast<CORBA::Long>(0x83501019u); });
    const ClientRun r = run({"read-many", "NOPLC", "MW10", "MW12"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.startsWith("request read-many on NOPLC: 0x83501019")) << r.out.toStdString();
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_TRUE(r.errLines[0].startsWith("rykovvar-client: read-many on NOPLC failed: 0x83501019"));
}

TEST_F(ClientProgram, JsonOutputIsOneParsableObject)
{
    reply([](const SyncCall&, int& code, QByteArray& out) {
        code = 7;
        out = vectorReply(QVector<RyKovVarReadResultType>{
            RyKovVarReadResultType(QVariant(qulonglong(~0ull)), 0, 0x05),
            RyKovVarReadResultType(QVariant(true), 0, 0x01),
        });
        return 0;
    });
    const ClientRun r = run({"--json", "read-many", "PLC1", "\"Data\".big", "IX0.3"});
    EXPECT_EQ(r.exitCode, 0);
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8(), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
    EXPECT_TRUE(o["success"].toBool());
    const QJsonArray items = o["items"].toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toObject()["typeCode"].toInt(), 5);
    EXPECT_EQ(items[1].toObject()["value"].toBool(), true);
    EXPECT_TRUE(r.out.contains("18446744073709551615"));
}

// Stream bytes of a reply that no service should send, written by hand: Qt's
// own operators would recurse as deep as the value is nested.
QByteArray hostileReply(const std::function<void(QDataStream&)>& write)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_8);
    write(s);
    return bytes;
}

TEST_F(ClientProgram, AReplyThatCannotBeReadIsAFailureNotASuccess)
{
    struct Case
    {
        QStringList args;
        int code;
        QByteArray bytes;
    };
    const Case cases[] = {
        {{"read", "PLC1", "MW10"}, -1, QByteArray()},
        {{"read", "PLC1", "MW10"}, 2, QByteArray("\x00\x00\x00\x02", 4)},
        {{"read-many", "PLC1", "MW10"}, 7, vectorReply(QVector<RyKovVarReadResultType>{})},
        {{"write-many", "PLC1", "MW10=1"}, 9, QByteArray("\x00\x00\x00\x01", 4)},
        // Counts that the bytes cannot hold: Qt would reserve them first.
        {{"read", "PLC1", "MW10"}, 2, hostileReply([](QDataStream& s) {
             s << qint32(2) << quint32(9) << quint8(0) << quint32(0x7FFFFFFF);
         })},
        {{"read-many", "PLC1", "MW10"}, 7, hostileReply([](QDataStream& s) { s << quint32(0x7FFFFFFF); })},
        {{"write-many", "PLC1", "MW10=1"}, 9, hostileReply([](QDataStream& s) { s << quint32(0x7FFFFFFF); })},
        // Lists nested without end: Qt would recurse until the stack is gone.
        {{"read", "PLC1", "MW10"}, 2, hostileReply([](QDataStream& s) {
             s << qint32(2);
             for (int i = 0; i < 150000; ++i) {
                 s << quint32(9) << quint8(0) << quint32(1);
             }
             s << quint32(1) << quint8(0) << quint8(1);
         })},
        {{"read-many", "PLC1", "MW10"}, 7, hostileReply([](QDataStream& s) {
             s << quint32(1);
             for (int i = 0; i < 150000; ++i) {
                 s << quint32(9) << quint8(0) << quint32(1);
             }
             s << quint32(1) << quint8(0) << quint8(1) << qint32(0) << qint32(1);
         })},
        // A type the service cannot have meant, named by the reply.
        {{"read", "PLC1", "MW10"}, 2, hostileReply([](QDataStream& s) {
             s << qint32(2) << quint32(127) << quint8(0) << QByteArray("QObject*");
         })},
        // Bytes after the record.
        {{"read", "PLC1", "MW10"}, 2, singleReply(QVariant(true)) + QByteArray(1, '\0')},
    };
    for (const Case& c : cases) {
        const int code = c.code;
        const QByteArray bytes = c.bytes;
        reply([code, bytes](const SyncCall&, int& streamCode, QByteArray& out) {
            streamCode = code;
            out = bytes;
            return 0;
        });
        const ClientRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args.join(' ').toStdString() << ", " << bytes.size() << " bytes";
        ASSERT_EQ(r.errLines.size(), 1) << r.errLines.join('\n').toStdString();
        EXPECT_TRUE(r.errLines[0].contains("reply could not be read")) << r.errLines[0].toStdString();
    }
}

TEST_F(ClientProgram, ControlCharactersFromTheCommandLineOrTheServiceStayOnTheirLine)
{
    reply([](const SyncCall&, int& code, QByteArray& out) {
        code = 2;
        out = singleReply(QVariant(QString("Tank\n\"Line\".speed  = 0  short  0x00000000 success")));
        return 0;
    });
    const QString forged = "MW2\nDB10.DBW0  = 9999  ushort  0x00000000 success";
    ClientRun r = run({"read", "PLC1", forged});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.count('\n'), 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.startsWith("MW2\\nDB10.DBW0")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("= Tank\\n\"Line\".speed")) << r.out.toStdString();
    // The variable name reaches the service as it was given.
    ASSERT_EQ(s_seen.calls.size(), 1u);
    EXPECT_EQ(decodeSingle(s_seen.calls[0].data, false).variable, forged);

    reply([](const SyncCall&, int&, QByteArray&) { return -1; });
    r = run({"read", "PLC1\rx", forged});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.count('\n'), 1) << r.out.toStdString();
    ASSERT_EQ(r.errLines.size(), 1) << r.errLines.join('|').toStdString();
    EXPECT_FALSE(r.errLines[0].contains('\r'));
    EXPECT_TRUE(r.errLines[0].startsWith("rykovvar-client: read of MW2\\nDB10.DBW0"))
        << r.errLines[0].toStdString();

    r = run({"read", "PLC1", "--bad\noption"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.errLines.size(), 1) << r.errLines.join('|').toStdString();
}

TEST_F(ClientProgram, LongAddressesAndValuesAreCutInTheReadableFormOnly)
{
    const QString longValue(30000, 'v');
    reply([longValue](const SyncCall&, int& code, QByteArray& out) {
        code = 7;
        out = vectorReply(QVector<RyKovVarReadResultType>{
            RyKovVarReadResultType(QVariant::fromValue<ushort>(7), 0, 0x03),
            RyKovVarReadResultType(QVariant(longValue), 0, 0x19),
        });
        return 0;
    });
    const QString longAddress = "\"Tank\"." + QString(20000, 'a');
    ClientRun r = run({"read-many", "PLC1", "MW10", longAddress});
    EXPECT_EQ(r.exitCode, 0) << r.errLines.join('\n').toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("MW10" + QString(60, ' ') + "  = 7  ")) << lines[0].toStdString();
    EXPECT_LT(lines[1].size(), 200) << lines[1].left(300).toStdString();
    EXPECT_TRUE(lines[1].contains("... (20007 characters)")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains("... (30000 characters)")) << lines[1].toStdString();

    r = run({"--json", "read-many", "PLC1", "MW10", longAddress});
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    const QJsonArray items = o["items"].toArray();
    ASSERT_EQ(items.size(), 2) << r.out.left(300).toStdString();
    EXPECT_EQ(items[1].toObject()["address"].toString(), longAddress);
    EXPECT_EQ(items[1].toObject()["value"].toString(), longValue);
}

TEST_F(ClientProgram, WithJsonEveryFailureWithoutAResultIsOneJsonObjectToo)
{
    const int port = unusedLoopbackPort();
    ASSERT_GT(port, 0);
    const QStringList endpoint{"--endpoint", QStringLiteral("127.0.0.1:%1").arg(port)};
    struct Case
    {
        QStringList locator;
        QStringList args;
        int exitCode;
        const char* command; // null: none
    };
    const Case cases[] = {
        {endpoint, {"--json", "read", "PLC1", "MW10"}, 3, "read"},
        {endpoint, {"--json", "write", "PLC1", "MW10", "1"}, 3, "write"},
        {endpoint, {"--json", "read-many", "PLC1", "MW10"}, 3, "read-many"},
        {endpoint, {"--json", "write-many", "PLC1", "MW10=1"}, 3, "write-many"},
        {endpoint, {"--json", "info"}, 3, "info"},
        {{"--ior", "IOR:000000zz"}, {"--json", "read", "PLC1", "MW10"}, 2, "read"},
        {{}, {"--json", "read", "PLC1"}, 2, "read"},
        {{}, {"--json", "write", "PLC1", "MW10", "x", "--type", "int"}, 2, "write"},
        {{}, {"--verbose", "--json"}, 2, nullptr},
    };
    for (const Case& c : cases) {
        const ClientRun r = runWith(c.locator, c.args);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_EQ(r.exitCode, c.exitCode) << what;
        ASSERT_EQ(r.errLines.size(), 1) << what;
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8(), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << what << ": " << r.out.toStdString();
        EXPECT_EQ(r.out.count('\n'), 1) << what;
        EXPECT_FALSE(o["success"].toBool(true)) << what;
        EXPECT_EQ(o["exitStatus"].toInt(), c.exitCode) << what;
        EXPECT_EQ("rykovvar-client: " + o["error"].toString(), r.errLines[0]) << what;
        if (c.command == nullptr) {
            EXPECT_TRUE(o["command"].isNull()) << what;
        } else {
            EXPECT_EQ(o["command"].toString(), QString::fromLatin1(c.command)) << what;
        }
    }
}

TEST_F(ClientProgram, InfoWithTheServiceDownNamesItInOneLine)
{
    const int port = unusedLoopbackPort();
    ASSERT_GT(port, 0);
    const ClientRun r = runWith({"--endpoint", QStringLiteral("127.0.0.1:%1").arg(port)}, {"info"});
    EXPECT_EQ(r.exitCode, 3);
    const QString reason =
        QStringLiteral("cannot reach the service at 127.0.0.1:%1 (is rykovvar-host running there?)")
            .arg(port);
    EXPECT_EQ(r.out, QStringLiteral("synchronous service   corbaloc::127.0.0.1:%1/RyKovVarISvcSync  "
                                    "IDL:RyKovVarISvcSync:1.0  not reachable: %2\n")
                         .arg(QString::number(port), reason));
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_EQ(r.errLines[0], "rykovvar-client: " + reason);
}

TEST_F(ClientProgram, InfoNamesTheObjectsTheSinkAndTheFunctions)
{
    const ClientRun r = run({"info"});
    // The asynchronous object is not known from a reference of the synchronous one.
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("IDL:RyKovVarISvcSync:1.0  reachable"));
    EXPECT_TRUE(r.out.contains("registered as svcSinkId 40"));
    EXPECT_TRUE(r.out.contains("5  allSync"));
    expectSinkRegisteredAndUnregistered();
}

TEST_F(ClientProgram, UnreachableServicesGiveOneLineAndExitThree)
{
    const int port = unusedLoopbackPort();
    ASSERT_GT(port, 0);
    ClientRun r = runWith({"--endpoint", QStringLiteral("127.0.0.1:%1").arg(port)}, {"read", "PLC1", "MW10"});
    EXPECT_EQ(r.exitCode, 3);
    ASSERT_EQ(r.errLines.size(), 1) << r.errLines.join('\n').toStdString();
    EXPECT_EQ(
        r.errLines[0],
        QStringLiteral(
            "rykovvar-client: cannot reach the service at 127.0.0.1:%1 (is rykovvar-host running there?)")
            .arg(port));
    EXPECT_TRUE(r.out.isEmpty());

    r = runWith({"--ior", "IOR:000000zz"}, {"read", "PLC1", "MW10"});
    EXPECT_EQ(r.exitCode, 2);
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_TRUE(r.errLines[0].contains("malformed object reference"));

    r = runWith({"--endpoint", "127.0.0.1:0"}, {"read", "PLC1", "MW10"});
    EXPECT_EQ(r.exitCode, 2);
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_TRUE(r.errLines[0].contains("malformed endpoint"));
}

TEST_F(ClientProgram, AnEndpointThatNeverAnswersTimesOutWithOneLine)
{
    // A socket that listens but never reads: the connection opens, no reply comes.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    const ClientRun r = runWith({"--endpoint", QStringLiteral("127.0.0.1:%1").arg(port), "--timeout", "1"},
                                {"read", "PLC1", "MW10"});
    ::close(fd);
    EXPECT_EQ(r.exitCode, 3);
    ASSERT_EQ(r.errLines.size(), 1) << r.errLines.join('\n').toStdString();
    EXPECT_EQ(
        r.errLines[0],
        QStringLiteral("rykovvar-client: the service at 127.0.0.1:%1 did not answer within 1 s").arg(port));
}

namespace {

using SubResult = RyKovVarDataChangeSubscribeResultType;

SinkCall changes(const QVector<SubResult>& results)
{
    SinkCall n;
    n.data = vectorReply(results);
    return n;
}

SinkCall withState(int cmdState, int streamCode)
{
    SinkCall n;
    n.cmdState = cmdState;
    n.streamCode = streamCode;
    return n;
}

// The lines of a run without their leading local time ("yyyy-MM-dd hh:mm:ss.zzz  ").
QStringList untimed(const QString& out)
{
    QStringList lines;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        lines.append(line.mid(25));
    }
    return lines;
}

QVector<RyKovVarDataChangeSubscribeSpecType> decodeSubscribe(const QByteArray& bytes)
{
    QVector<RyKovVarDataChangeSubscribeSpecType> specs;
    QDataStream s(bytes);
    s.setVersion(QDataStream::Qt_4_8);
    s >> specs;
    EXPECT_EQ(s.status(), QDataStream::Ok);
    EXPECT_TRUE(s.atEnd());
    return specs;
}

// A subscribe run that the test reads while it goes on.
class RunningClient
{
public:
    explicit RunningClient(const QStringList& args)
    {
        rykovvartest::TestProcess::Launch launch;
        launch.program = RYKOVVAR_CLIENT_BIN;
        for (const QString& a : args)
            launch.args.push_back(a.toStdString());
        std::string error;
        EXPECT_TRUE(m_process.start(launch, &error)) << error;
    }

    // Waits until standard output holds <text>.
    bool waitFor(const QString& text, std::chrono::milliseconds timeout = std::chrono::minutes(1))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (QString::fromStdString(m_process.standardOutput()).contains(text)) {
                return true;
            }
            if (!m_process.running() || std::chrono::steady_clock::now() > deadline) {
                m_process.waitForFinished(std::chrono::milliseconds(0));
                return QString::fromStdString(m_process.standardOutput()).contains(text);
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
        r.out = QString::fromStdString(m_process.standardOutput());
        r.errLines = QString::fromStdString(m_process.standardError()).split('\n', Qt::SkipEmptyParts);
        return r;
    }

private:
    rykovvartest::TestProcess m_process;
};

const char kMinusOneMeaning[] =
    "failed: request refused (payload, stream code, sink or request id, nothing to stop), item not read or "
    "written, or a value an absolute address does not take";

} // namespace

TEST_F(ClientProgram, SubscribeStartsWithItsSinkPrintsEachCarriedItemAndStopsAfterCount)
{
    reply([](const SyncCall&, int&, QByteArray&) { return 0; });
    AsyncScript script;
    script.svcRequestId = 10;
    // The first notification may come before the start's answer.
    script.before = {
        changes({SubResult(QVariant(quint32(17)), 0, true, 4), SubResult(QString(), -1, true, 0)})};
    script.after = {
        changes({SubResult(QVariant(quint32(18)), 0, true, 4), SubResult(QString(), -1, false, 0)}),
        changes({SubResult(QVariant(quint32(19)), 0, true, 4), SubResult(QString(), -1, false, 0)})};
    s_async->reset(script);
    const ClientRun r = runWith(
        endpoint(), {"subscribe", "PLC1", "\"Line\".cycles", "DB99.DBW0", "--rate", "250", "--count", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.errLines.join('\n').toStdString();
    EXPECT_TRUE(r.errLines.isEmpty()) << r.errLines.join('\n').toStdString();
    EXPECT_EQ(untimed(r.out),
              (QStringList{
                  "subscribed to 2 variables on PLC1 as request 10, update rate 250 ms",
                  "\"Line\".cycles  = 17  uint  0x00000000 success",
                  QStringLiteral("DB99.DBW0      = -  -  0xFFFFFFFF %1").arg(kMinusOneMeaning),
                  "\"Line\".cycles  = 18  uint  0x00000000 success",
                  "subscription on PLC1 stopped after 2 notifications: 0x00000000 success",
              }))
        << r.out.toStdString();
    const QString firstTime = r.out.left(23);
    EXPECT_TRUE(QDateTime::fromString(firstTime, "yyyy-MM-dd hh:mm:ss.zzz").isValid())
        << firstTime.toStdString();

    ASSERT_EQ(s_asyncSeen.size(), 1u);
    const AsyncCall& start = s_asyncSeen[0];
    EXPECT_EQ(start.funcNo, 3);
    EXPECT_EQ(start.cmdId, 1);
    ASSERT_EQ(s_seen.registered.size(), 1u);
    EXPECT_EQ(start.svcSinkId, s_seen.registered[0]);
    const auto specs = decodeSubscribe(start.data);
    ASSERT_EQ(specs.size(), 2);
    EXPECT_EQ(specs[0].target, "PLC1");
    EXPECT_EQ(specs[0].variable, "\"Line\".cycles");
    EXPECT_EQ(specs[0].updateRate, 250u);
    EXPECT_EQ(specs[1].variable, "DB99.DBW0");

    // The stop names the request, then the sink goes.
    EXPECT_EQ(s_seen.events, (QStringList{"registerClient", "allSync 4", "unregisterClient"}));
    ASSERT_EQ(s_seen.calls.size(), 1u);
    EXPECT_EQ(s_seen.calls[0].cmdId, 1);
    EXPECT_EQ(s_seen.calls[0].svcRequestId, 10);
    EXPECT_TRUE(s_seen.calls[0].data.isEmpty());
    expectSinkRegisteredAndUnregistered();
}

TEST_F(ClientProgram, SubscribeStopsOnCtrlCAndOnSigterm)
{
    for (int sig : {SIGINT, SIGTERM}) {
        s_service->reset([](const SyncCall&, int&, QByteArray&) { return 0; });
        AsyncScript script;
        script.svcRequestId = 11;
        script.after = {changes({SubResult(QVariant(true), 0, true, 1)})};
        s_async->reset(script);
        RunningClient client(endpoint() + QStringList{"subscribe", "PLC1", "MotorOn"});
        ASSERT_TRUE(client.waitFor("MotorOn  = true  bool  0x00000000 success")) << sig;
        client.signal(sig);
        const ClientRun r = client.finish();
        collect();
        EXPECT_EQ(r.exitCode, 0) << sig << ": " << r.out.toStdString() << r.errLines.join('\n').toStdString();
        EXPECT_TRUE(r.errLines.isEmpty()) << r.errLines.join('\n').toStdString();
        const QStringList lines = untimed(r.out);
        ASSERT_EQ(lines.size(), 3) << r.out.toStdString();
        EXPECT_EQ(lines[0],
                  "subscribed to 1 variable on PLC1 as request 11, the service's update rate (100 ms)");
        EXPECT_EQ(lines[2], "subscription on PLC1 stopped after 1 notification: 0x00000000 success");
        EXPECT_EQ(s_seen.events, (QStringList{"registerClient", "allSync 4", "unregisterClient"})) << sig;
        ASSERT_EQ(s_seen.calls.size(), 1u);
        EXPECT_EQ(s_seen.calls[0].svcRequestId, 11);
    }
}

TEST_F(ClientProgram, ANotificationThatEndsTheSubscriptionIsOneLineAndExitOne)
{
    struct Case
    {
        SinkCall end;
        const char* line;
    };
    const Case cases[] = {
        {withState(4, 0), "subscription on PLC1 ended by the service (command state 4: the PLC went down or "
                          "the service ended it)"},
        {withState(3, -1), "subscription on PLC1 failed in the service (command state 3)"},
    };
    for (const Case& c : cases) {
        s_service->reset([](const SyncCall&, int&, QByteArray&) { return 0; });
        AsyncScript script;
        script.after = {changes({SubResult(QVariant::fromValue<short>(-5), 0, true, 7)}), c.end};
        s_async->reset(script);
        const ClientRun r = runWith(endpoint(), {"subscribe", "PLC1", "\"Conveyor_DB\".belt"});
        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
        const QStringList lines = untimed(r.out);
        ASSERT_EQ(lines.size(), 3) << r.out.toStdString();
        EXPECT_EQ(lines[1], "\"Conveyor_DB\".belt  = -5  short  0x00000000 success");
        EXPECT_EQ(lines[2], QString::fromLatin1(c.line));
        ASSERT_EQ(r.errLines.size(), 1) << r.errLines.join('\n').toStdString();
        EXPECT_EQ(r.errLines[0], "rykovvar-client: " + QString::fromLatin1(c.line));
        // The service has taken the request away: no stop, but the sink goes.
        EXPECT_EQ(s_seen.events, (QStringList{"registerClient", "unregisterClient"}));
    }
}

TEST_F(ClientProgram, ARefusedSubscriptionIsOneLineAndNothingToStop)
{
    reply([](const SyncCall&, int&, QByteArray&) { return 0; });
    AsyncScript script;
    script.result = static_cast<CORBA::Long>(0x83501019u);
    s_async->reset(script);
    const ClientRun r = runWith(endpoint(), {"subscribe", "NOPLC", "MW10"});
    EXPECT_EQ(r.exitCode, 1);
    const QStringList lines = untimed(r.out);
    ASSERT_EQ(lines.size(), 1) << r.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("subscribe on NOPLC refused: 0x83501019 connection to the PLC failed"))
        << lines[0].toStdString();
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_TRUE(r.errLines[0].startsWith("rykovvar-client: subscribe on NOPLC failed: 0x83501019"));
    EXPECT_EQ(s_seen.events, (QStringList{"registerClient", "unregisterClient"}));
}

TEST_F(ClientProgram, DamagedNotificationsAreReportedAndSkippedAndTheRestGoesOn)
{
    reply([](const SyncCall&, int&, QByteArray&) { return 0; });
    AsyncScript script;
    SinkCall huge = changes({});
    huge.data = hostileReply([](QDataStream& s) { s << quint32(0x7FFFFFFF); });
    SinkCall deep = changes({});
    deep.data = hostileReply([](QDataStream& s) {
        s << quint32(1);
        for (int i = 0; i < 150000; ++i) {
            s << quint32(9) << quint8(0) << quint32(1);
        }
        s << quint32(1) << quint8(0) << quint8(1) << qint32(0) << qint32(1) << qint32(0);
    });
    SinkCall foreign = changes({SubResult(QVariant(true), 0, true, 1)});
    foreign.cmdId = 7;
    script.after = {huge, deep, foreign, withState(1, 0), changes({SubResult(QVariant(true), 0, true, 1)})};
    s_async->reset(script);
    const ClientRun r = runWith(endpoint(), {"subscribe", "PLC1", "MotorOn", "--count", "5"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.errLines.join('\n').toStdString();
    const QStringList lines = untimed(r.out);
    ASSERT_EQ(lines.size(), 7) << r.out.toStdString();
    EXPECT_EQ(lines[1],
              "notification 1 could not be read and was skipped: malformed result vector (4 bytes)");
    EXPECT_TRUE(
        lines[2].startsWith("notification 2 could not be read and was skipped: malformed result vector"));
    EXPECT_EQ(lines[3],
              "notification 3 could not be read and was skipped: it is for command 7 of function 3, "
              "not for this subscription");
    EXPECT_EQ(lines[4], "notification 4 could not be read and was skipped: stream code 0 instead of 5");
    EXPECT_EQ(lines[5], "MotorOn  = true  bool  0x00000000 success");
    EXPECT_EQ(lines[6], "subscription on PLC1 stopped after 5 notifications: 0x00000000 success");
    EXPECT_TRUE(r.errLines.isEmpty());
}

TEST_F(ClientProgram, SubscribeWithJsonPrintsOneObjectPerLine)
{
    reply([](const SyncCall& call, int&, QByteArray&) {
        return call.funcNo == 4 ? static_cast<CORBA::Long>(0x80000142u) : 0;
    });
    AsyncScript script;
    script.svcRequestId = 12;
    script.after = {changes({SubResult(QVariant(qint64(8)), 0, true, 0)}),
                    changes({SubResult(QVariant(int(-1)), 0, true, 0)})};
    s_async->reset(script);
    const ClientRun r =
        runWith(endpoint(), {"--json", "subscribe", "PLC1", "RY_KOVP_PLC_CONNECT_STATE", "--count", "2"});
    // A stop the service refuses is a failure.
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << r.out.toStdString();
    QStringList events;
    QVector<QJsonObject> objects;
    for (const QString& line : lines) {
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8(), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        EXPECT_EQ(o["command"].toString(), "subscribe");
        events.append(o["event"].toString());
        objects.append(o);
    }
    EXPECT_EQ(events, (QStringList{"start", "notification", "notification", "stop"}));
    EXPECT_EQ(objects[0]["svcRequestId"].toInt(), 12);
    EXPECT_EQ(objects[1]["items"].toArray()[0].toObject()["value"].toInt(), 8);
    EXPECT_EQ(objects[1]["items"].toArray()[0].toObject()["type"].toString(), "qlonglong");
    EXPECT_EQ(objects[2]["items"].toArray()[0].toObject()["value"].toInt(), -1);
    EXPECT_EQ(objects[2]["items"].toArray()[0].toObject()["type"].toString(), "int");
    EXPECT_FALSE(objects[3]["success"].toBool(true));
    EXPECT_EQ(objects[3]["request"].toObject()["code"].toString(), "0x80000142");
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_TRUE(
        r.errLines[0].startsWith("rykovvar-client: stopping the subscription on PLC1 failed: 0x80000142"));
    const auto specs = decodeSubscribe(s_asyncSeen.at(0).data);
    ASSERT_EQ(specs.size(), 1);
    EXPECT_EQ(specs[0].variable, "RY_KOVP_PLC_CONNECT_STATE");
}

TEST_F(ClientProgram, AClosedStandardOutputStopsTheSubscription)
{
    reply([](const SyncCall&, int&, QByteArray&) { return 0; });
    AsyncScript script;
    script.after = {changes({SubResult(QVariant(true), 0, true, 1)})};
    script.repeatLast = true;
    s_async->reset(script);
    // As "| head -n 2" does: the reader goes after two lines.
    rykovvartest::TestProcess::Launch launch;
    launch.program = "bash";
    launch.args = {"-c", "\"$@\" | head -n 2; exit ${PIPESTATUS[0]}", "bash", RYKOVVAR_CLIENT_BIN};
    for (const QString& a : endpoint() + QStringList{"subscribe", "PLC1", "MotorOn"})
        launch.args.push_back(a.toStdString());
    rykovvartest::TestProcess p;
    std::string error;
    ASSERT_TRUE(p.start(launch, &error)) << error;
    ASSERT_TRUE(p.waitForFinished(std::chrono::minutes(2))) << "rykovvar-client did not end";
    ClientRun r;
    r.exitCode = p.exitCode();
    r.out = QString::fromStdString(p.standardOutput());
    r.errLines = QString::fromStdString(p.standardError()).split('\n', Qt::SkipEmptyParts);
    collect();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(untimed(r.out).value(1), "MotorOn  = true  bool  0x00000000 success") << r.out.toStdString();
    ASSERT_EQ(r.errLines.size(), 1) << r.errLines.join('\n').toStdString();
    EXPECT_EQ(r.errLines[0],
              "rykovvar-client: standard output could not be written; the subscription was stopped");
    EXPECT_EQ(s_seen.events, (QStringList{"registerClient", "allSync 4", "unregisterClient"}));
}

TEST_F(ClientProgram, SubscribeNeedsTheAsynchronousObjectAndARegisteredSink)
{
    // An object reference names only the synchronous object.
    ClientRun r = run({"subscribe", "PLC1", "MW10"});
    EXPECT_EQ(r.exitCode, 2);
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_TRUE(r.errLines[0].contains("give --endpoint or --name")) << r.errLines[0].toStdString();
    EXPECT_TRUE(s_seen.registered.empty());
    EXPECT_TRUE(s_asyncSeen.empty());
}
