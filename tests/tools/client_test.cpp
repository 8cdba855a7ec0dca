// rykovvar-client run as a process against a fake variable service hosted by
// this test: what the program sends, what it prints, and its exit status.
//
// Threads: the ORB's threads run the fake service, which records every call
// under its mutex; the test thread reads a copy taken under that mutex once a
// client run has ended, and sets the replies under it.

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
#include <functional>
#include <mutex>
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
};

// The part of the service a client talks to, with replies set by each test.
class FakeSyncService : public POA_RyKovVarISvcSync
{
public:
    using Reply = std::function<CORBA::Long(const SyncCall&, int& streamCodeOut, QByteArray& out)>;

    CORBA::Long allSync(CORBA::Long funcNo, CORBA::Long streamCodeIn, const RyKovVarCorbaBinarySeq& dataIn,
                        CORBA::Long& streamCodeOut, RyKovVarCorbaBinarySeq_out dataOut, CORBA::Long,
                        CORBA::Long) override
    {
        SyncCall call;
        call.funcNo = funcNo;
        call.streamCodeIn = streamCodeIn;
        RyKovVarCorbaConv::convertFromCorbaSeq(dataIn, call.data);
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.calls.push_back(call);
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
        return 0;
    }

    CORBA::Long unregisterClient(CORBA::Long svcSinkId) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.unregistered.push_back(svcSinkId);
        return 0;
    }

    void reset(Reply reply)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reply = std::move(reply);
        m_seen = Seen();
    }

    // What the service got so far. The ORB's threads record it; a test reads
    // this copy, taken under the same mutex.
    struct Seen
    {
        std::vector<SyncCall> calls;
        std::vector<int> registered;
        std::vector<int> unregistered;
        std::vector<bool> sinkAlive;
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
};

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
    }

    static void TearDownTestSuite()
    {
        s_orb->destroy();
        delete s_service;
        s_service = nullptr;
        s_orb = CORBA::ORB::_nil();
    }

    void SetUp() override
    {
        s_service->reset(nullptr);
        s_seen = FakeSyncService::Seen();
    }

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
        s_seen = s_service->seen();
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

    static CORBA::ORB_var s_orb;
    static FakeSyncService* s_service;
    static QString s_ior;
    // What the service had got when the last client run ended.
    static FakeSyncService::Seen s_seen;
};

CORBA::ORB_var ClientProgram::s_orb;
FakeSyncService* ClientProgram::s_service = nullptr;
QString ClientProgram::s_ior;
FakeSyncService::Seen ClientProgram::s_seen;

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
