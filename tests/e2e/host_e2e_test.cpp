// rykovvar-host with the service module and the demo settings as its own
// process: a client of this test's own ORB reads one variable and a batch over
// IIOP on loopback, registers and unregisters a sink, and the host ends with
// exit status 0 on SIGTERM, without a sanitizer report; a port held by another
// program ends the start with one clear line.
//
// Threads: the test thread drives the host process; the client ORB's threads
// call the counting sink, whose count is atomic.
#include <gtest/gtest.h>

#include "client_e2e_support.h"

#include "rykovvarsvc.hh"
#include "rykovvartypes.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

using clientE2e::freeLoopbackPort;
using clientE2e::hostProgram;
using clientE2e::SettingsCopy;

constexpr CORBA::Long kNotServed = static_cast<CORBA::Long>(0x83501018u);

void setPayloadFormat(QDataStream& s)
{
    s.setVersion(QDataStream::Qt_4_8);
    s.setByteOrder(QDataStream::BigEndian);
}

RyKovVarCorbaBinarySeq toSeq(const QByteArray& bytes)
{
    RyKovVarCorbaBinarySeq seq;
    seq.length(static_cast<CORBA::ULong>(bytes.size()));
    for (int i = 0; i < bytes.size(); ++i)
        seq[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Octet>(bytes[i]);
    return seq;
}

QByteArray fromSeq(const RyKovVarCorbaBinarySeq& seq)
{
    return QByteArray(reinterpret_cast<const char*>(seq.get_buffer()), static_cast<int>(seq.length()));
}

// The client's ORB: one per process, with a POA for the test's sink.
CORBA::ORB_ptr clientOrb()
{
    static CORBA::ORB_var orb = [] {
        int argc = 0;
        const char* options[][2] = {
            {"endPoint", "giop:tcp:127.0.0.1:"}, {"clientCallTimeOutPeriod", "60000"}, {nullptr, nullptr}};
        CORBA::ORB_var o = CORBA::ORB_init(argc, nullptr, "omniORB4", options);
        CORBA::Object_var obj = o->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
        PortableServer::POAManager_var manager = poa->the_POAManager();
        manager->activate();
        return o;
    }();
    return orb.in();
}

// A sink that counts what it gets; no notification is expected here.
class CountingSink : public POA_RyKovVarISvcAsyncSink
{
public:
    void notifyAllAsync(CORBA::Long, CORBA::Long, CORBA::Long, const RyKovVarCorbaBinarySeq&,
                        CORBA::Long) override
    {
        ++calls;
    }
    std::atomic<int> calls{0};
};

// rykovvar-host on a free loopback port, its output in a file.
class Host
{
public:
    ~Host()
    {
        if (m_process && m_process->running()) {
            m_process->kill();
            m_process->waitForFinished(std::chrono::seconds(30));
        }
    }

    // Starts the host and waits until its synchronous servant answers; a port
    // taken in the meantime ends the host at once, then another is tried.
    bool start(const QString& settings, QString& why)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = freeLoopbackPort();
            m_process = std::make_unique<rykovvartest::TestProcess>();
            rykovvartest::TestProcess::Launch launch;
            launch.program = hostProgram().toStdString();
            launch.args = {"--settings", settings.toStdString(), "-ORBendPoint",
                           "giop:tcp:127.0.0.1:" + std::to_string(m_port)};
            launch.outputFile = logPath().toStdString();
            std::string error;
            if (!m_process->start(launch, &error)) {
                why = QStringLiteral("rykovvar-host did not start: ") + QString::fromStdString(error);
                continue;
            }
            const QDeadlineTimer deadline(60000);
            while (!deadline.hasExpired() && m_process->running()) {
                if (answers())
                    return true;
                m_process->waitForFinished(std::chrono::milliseconds(50));
            }
            m_process->kill();
            m_process->waitForFinished(std::chrono::seconds(30));
            why = QStringLiteral("rykovvar-host on port %1 did not answer:\n%2").arg(m_port).arg(output());
        }
        return false;
    }

    // SIGTERM, then the exit status (-1 when it did not end normally).
    int stop()
    {
        m_process->terminate();
        if (!m_process->waitForFinished(std::chrono::minutes(1))) {
            m_process->kill();
            m_process->waitForFinished(std::chrono::seconds(30));
            return -1;
        }
        return m_process->exitCode();
    }

    QString output() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }

    RyKovVarISvcSync_var sync() const
    {
        CORBA::Object_var obj = clientOrb()->string_to_object(address("RyKovVarISvcSync").c_str());
        return RyKovVarISvcSync::_narrow(obj);
    }
    RyKovVarISvcAsync_var async() const
    {
        CORBA::Object_var obj = clientOrb()->string_to_object(address("RyKovVarISvcAsync").c_str());
        return RyKovVarISvcAsync::_narrow(obj);
    }

private:
    std::string address(const char* name) const
    {
        return "corbaloc::127.0.0.1:" + std::to_string(m_port) + "/" + name;
    }
    bool answers() const
    {
        try {
            CORBA::Object_var obj = clientOrb()->string_to_object(address("RyKovVarISvcSync").c_str());
            RyKovVarISvcSync_var sync = RyKovVarISvcSync::_unchecked_narrow(obj);
            CORBA::Long code = 0;
            RyKovVarCorbaBinarySeq_var out;
            return sync->allSync(0, 0, RyKovVarCorbaBinarySeq(), code, out, 1, 0) == kNotServed;
        } catch (const CORBA::Exception&) {
            return false;
        }
    }
    QString logPath() const { return m_logDir.filePath(QStringLiteral("rykovvar-host.log")); }

    QTemporaryDir m_logDir;
    std::unique_ptr<rykovvartest::TestProcess> m_process;
    int m_port = 0;
};

void expectNoSanitizerReport(const QString& output)
{
    for (const char* marker :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"})
        EXPECT_FALSE(output.contains(QLatin1String(marker))) << output.toStdString();
}

class HostE2e : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(
            files.make(QStringLiteral("examples/demo.ini"), {QStringLiteral("examples/demo-plc.json")}));
        QString why;
        ASSERT_TRUE(host.start(files.settingsPath(), why)) << why.toStdString();
    }

    SettingsCopy files;
    Host host;
};

TEST_F(HostE2e, AnswersASingleReadAndABatchReadAndStopsOnSigterm)
{
    RyKovVarISvcSync_var sync = host.sync();
    ASSERT_FALSE(CORBA::is_nil(sync.in()));

    // One variable: single read request record, version 1.
    {
        QByteArray request;
        QDataStream s(&request, QIODevice::WriteOnly);
        setPayloadFormat(s);
        s << qint32(1) << QStringLiteral("PLC1") << QStringLiteral("Line.speed");
        CORBA::Long streamCode = 0;
        RyKovVarCorbaBinarySeq_var reply;
        EXPECT_EQ(0, sync->allSync(1, 1, toSeq(request), streamCode, reply, 1, 0));
        EXPECT_EQ(2, streamCode);
        QDataStream in(fromSeq(reply.in()));
        setPayloadFormat(in);
        qint32 version = 0;
        QVariant value;
        in >> version >> value;
        EXPECT_EQ(QDataStream::Ok, in.status());
        EXPECT_EQ(2, version);
        EXPECT_EQ(1500, value.toInt());
    }

    // A batch: the target, then the read specifications.
    {
        QByteArray request;
        QDataStream s(&request, QIODevice::WriteOnly);
        setPayloadFormat(s);
        s << QStringLiteral("PLC1")
          << QVector<RyKovVarReadSpecType>{RyKovVarReadSpecType(QStringLiteral("Line.speed"), 1),
                                           RyKovVarReadSpecType(QStringLiteral("Line.total"), 2),
                                           RyKovVarReadSpecType(QStringLiteral("Line.recipe"), 3),
                                           RyKovVarReadSpecType(QStringLiteral("Line.nosuch"), 4)};
        CORBA::Long streamCode = 0;
        RyKovVarCorbaBinarySeq_var reply;
        EXPECT_EQ(0, sync->allSync(5, 0, toSeq(request), streamCode, reply, 2, 0));
        EXPECT_EQ(7, streamCode);
        QDataStream in(fromSeq(reply.in()));
        setPayloadFormat(in);
        QVector<RyKovVarReadResultType> results;
        in >> results;
        EXPECT_EQ(QDataStream::Ok, in.status());
        ASSERT_EQ(4, results.size());
        EXPECT_EQ(0, results[0].retVal);
        EXPECT_EQ(1500, results[0].value.toInt());
        EXPECT_EQ(0, results[1].retVal);
        EXPECT_EQ(100000, results[1].value.toInt());
        EXPECT_EQ(0, results[2].retVal);
        EXPECT_EQ(QStringLiteral("Standard"), results[2].value.toString());
        EXPECT_NE(0, results[3].retVal);
    }

    sync = RyKovVarISvcSync::_nil();
    EXPECT_EQ(0, host.stop());
    const QString out = host.output();
    // At start the host prints the module's class info and its whole version text.
    EXPECT_TRUE(out.contains(QLatin1String("service class RyKovVarService\n"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("@(#) $program_version_id:\n"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("\nrykovvarservice\n"))) << out.toStdString();
    expectNoSanitizerReport(out);
}

// The host stops cleanly also while a client's sink is still registered: the
// stop removes it.
TEST_F(HostE2e, RegistersAndUnregistersSinksAndStopsWithOneStillRegistered)
{
    CountingSink sink;
    CORBA::Object_var poaObj = clientOrb()->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObj);
    PortableServer::ObjectId_var oid = poa->activate_object(&sink);
    CORBA::Object_var sinkObj = poa->id_to_reference(oid.in());
    RyKovVarISvcAsyncSink_var sinkRef = RyKovVarISvcAsyncSink::_narrow(sinkObj);

    RyKovVarISvcSync_var sync = host.sync();
    RyKovVarISvcAsync_var async = host.async();
    CORBA::Long first = 0;
    CORBA::Long second = 0;
    ASSERT_EQ(0, sync->registerClient(sinkRef.in(), first));
    ASSERT_EQ(0, sync->registerClient(sinkRef.in(), second));
    EXPECT_NE(first, second);

    CORBA::Long requestId = 0;
    EXPECT_EQ(kNotServed, async->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 7, requestId, first));
    EXPECT_GE(requestId, 10);
    EXPECT_EQ(0, sync->unregisterClient(first));
    EXPECT_EQ(-1, sync->unregisterClient(first));
    EXPECT_EQ(-1, async->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 7, requestId, first));

    sync = RyKovVarISvcSync::_nil();
    async = RyKovVarISvcAsync::_nil();
    EXPECT_EQ(0, host.stop());
    expectNoSanitizerReport(host.output());
    EXPECT_EQ(0, sink.calls.load());
    poa->deactivate_object(oid.in());
}

// With the service module, a port that another program holds ends the start
// with the ORB's own messages and then the host's one line that names the port
// and the way out.
TEST(HostE2eStart, APortHeldByAnotherProgramEndsTheStartWithOneClearLine)
{
    SettingsCopy files;
    ASSERT_TRUE(files.make(QStringLiteral("examples/demo.ini"), {QStringLiteral("examples/demo-plc.json")}));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(fd, 1));
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    const int port = ntohs(addr.sin_port);

    QTemporaryDir logDir;
    ASSERT_TRUE(logDir.isValid());
    const QString logFile = logDir.filePath(QStringLiteral("host.log"));
    rykovvartest::TestProcess process;
    rykovvartest::TestProcess::Launch launch;
    launch.program = hostProgram().toStdString();
    launch.args = {"--settings", files.settingsPath().toStdString(), "-ORBendPoint",
                   "giop:tcp:127.0.0.1:" + std::to_string(port)};
    launch.outputFile = logFile.toStdString();
    ASSERT_TRUE(process.start(launch));
    ASSERT_TRUE(process.waitForFinished(std::chrono::minutes(1)));
    ::close(fd);
    QFile log(logFile);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString output = QString::fromLocal8Bit(log.readAll());
    EXPECT_EQ(1, process.exitCode()) << output.toStdString();
    const QStringList lines = output.trimmed().split(QLatin1Char('\n'));
    EXPECT_EQ(
        QStringLiteral("rykovvar-host: the service did not start: port %1 on 127.0.0.1 is already in use by "
                       "another program; choose another port with -ORBendPoint giop:tcp:127.0.0.1:PORT")
            .arg(port),
        lines.last())
        << output.toStdString();
    expectNoSanitizerReport(output);
}

} // namespace
