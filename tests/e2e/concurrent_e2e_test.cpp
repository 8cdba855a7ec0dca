// Sixteen clients at once against one rykovvar-host, each with its own sink
// and its own two variables, each doing 1,000 writes and 1,000 reads: every
// answer must be the value that client wrote last.

#include "client_e2e_support.h"

#include "rykovvarclientargs.h"
#include "rykovvarclientpayload.h"
#include "rykovvarstreamers.h"

#include "rykovvarsvc.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace clientE2e;
using namespace rykovvarclient;

namespace {

constexpr int kClients = 16;
constexpr int kRounds = 1000;

class CountingSink : public POA_RyKovVarISvcAsyncSink
{
public:
    void notifyAllAsync(CORBA::Long, CORBA::Long, CORBA::Long, const RyKovVarCorbaBinarySeq&,
                        CORBA::Long) override
    {
        ++notifications;
    }
    std::atomic<int> notifications{0};
};

QString symbolicName(int client)
{
    return QStringLiteral("\"Load\".count%1").arg(client);
}
QString absoluteName(int client)
{
    return QStringLiteral("DB100.DBD%1").arg(8 * client + 4);
}

// The value client <c> writes in round <k>: distinct per client and round.
qint32 countValue(int c, int k)
{
    return static_cast<qint32>((c * kRounds + k) % 32000);
}
qint32 totalValue(int c, int k)
{
    return static_cast<qint32>(c * 1000000 + k);
}

struct ClientOutcome
{
    int svcSinkId = 0;
    int writesOk = 0;
    int readsCorrect = 0;
    QString firstProblem;
};

class Clients
{
public:
    explicit Clients(const QString& endpoint) : m_endpoint(endpoint) {}

    // One client: its own object reference, its own sink, its own variables.
    void run(int c, ClientOutcome& out)
    {
        auto problem = [&](const QString& what) {
            if (out.firstProblem.isEmpty()) {
                out.firstProblem = what;
            }
        };
        try {
            const QString loc = corbalocFor(QStringLiteral("127.0.0.1"), m_endpoint.section(':', 1).toInt(),
                                            QStringLiteral("RyKovVarISvcSync"));
            CORBA::Object_var obj = s_orb->string_to_object(loc.toLatin1().constData());
            RyKovVarISvcSync_var sync = RyKovVarISvcSync::_narrow(obj);
            CountingSink sink;
            PortableServer::ObjectId_var id = s_poa->activate_object(&sink);
            CORBA::Object_var sinkObj = s_poa->id_to_reference(id);
            RyKovVarISvcAsyncSink_var sinkRef = RyKovVarISvcAsyncSink::_narrow(sinkObj);
            CORBA::Long sinkId = 0;
            if (sync->registerClient(sinkRef, sinkId) != 0) {
                problem(QStringLiteral("registerClient refused"));
            }
            out.svcSinkId = sinkId;
            waitForAll();

            for (int k = 0; k < kRounds; ++k) {
                const bool symbolic = (k % 2) == 0;
                const QString name = symbolic ? symbolicName(c) : absoluteName(c);
                const qint32 value = symbolic ? countValue(c, k) : totalValue(c, k);
                if (call(sync, FuncWriteOne, StreamSingleWriteRequest, name, QVariant(value), nullptr) == 0) {
                    ++out.writesOk;
                } else {
                    problem(QStringLiteral("write %1 := %2 failed").arg(name, QString::number(value)));
                }
                QVariant got;
                if (call(sync, FuncReadOne, StreamSingleReadRequest, name, QVariant(), &got) != 0) {
                    problem(QStringLiteral("read %1 failed").arg(name));
                } else if (got.toLongLong() == value) {
                    ++out.readsCorrect;
                } else {
                    problem(QStringLiteral("read %1 gave %2 instead of %3")
                                .arg(name, got.toString(), QString::number(value)));
                }
            }
            if (sync->unregisterClient(sinkId) != 0) {
                problem(QStringLiteral("unregisterClient refused"));
            }
            s_poa->deactivate_object(id);
        } catch (const CORBA::Exception& ex) {
            problem(QStringLiteral("CORBA %1").arg(QString::fromLatin1(ex._name())));
            waitForAll();
        }
    }

    static CORBA::ORB_var s_orb;
    static PortableServer::POA_var s_poa;

private:
    void waitForAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (++m_ready == kClients) {
            m_cv.notify_all();
        }
        m_cv.wait(lock, [this] { return m_ready >= kClients; });
    }

    static CORBA::Long call(RyKovVarISvcSync_ptr sync, int funcNo, int streamCode, const QString& name,
                            const QVariant& value, QVariant* readValue)
    {
        QByteArray request;
        const bool encoded = readValue
                                 ? encodeSingleReadRequest(QStringLiteral("PLC1"), name, &request)
                                 : encodeSingleWriteRequest(QStringLiteral("PLC1"), name, value, &request);
        if (!encoded) {
            return -1;
        }
        RyKovVarCorbaBinarySeq in;
        RyKovVarCorbaConv::convertToCorbaSeq(request, in);
        RyKovVarCorbaBinarySeq_var out;
        CORBA::Long codeOut = -1;
        const CORBA::Long result = sync->allSync(funcNo, streamCode, in, codeOut, out.out(), 0, 0);
        if (result != 0 || readValue == nullptr) {
            return result;
        }
        QByteArray reply;
        RyKovVarCorbaConv::convertFromCorbaSeq(out.in(), reply);
        return decodeSingleReadReply(reply, codeOut, readValue) ? 0 : -1;
    }

    QString m_endpoint;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_ready = 0;
};

CORBA::ORB_var Clients::s_orb;
PortableServer::POA_var Clients::s_poa;

} // namespace

TEST(ConcurrentClients, SixteenClientsEachGetTheirOwnAnswersAndNothingIsLost)
{
    SettingsCopy files;
    ASSERT_TRUE(files.make(QStringLiteral("tests/e2e/concurrent.ini"),
                           {QStringLiteral("tests/e2e/concurrent-plc.json")}));
    HostProcess host;
    QString error;
    ASSERT_TRUE(host.start(files.settingsPath(), {}, &error)) << error.toStdString();

    // Enough connections that no client waits for another's call to end.
    int argc = 7;
    static char a0[] = "e2e_concurrent", a1[] = "-ORBendPoint",
                a2[] = "giop:tcp:127.0.0.1:", a3[] = "-ORBmaxGIOPConnectionPerServer", a4[] = "64",
                a5[] = "-ORBtraceLevel", a6[] = "0";
    static char* argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    Clients::s_orb = CORBA::ORB_init(argc, argv);
    CORBA::Object_var poaObj = Clients::s_orb->resolve_initial_references("RootPOA");
    Clients::s_poa = PortableServer::POA::_narrow(poaObj);
    PortableServer::POAManager_var manager = Clients::s_poa->the_POAManager();
    manager->activate();

    Clients clients(host.endpoint());
    std::vector<ClientOutcome> outcomes(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&clients, &outcomes, c] { clients.run(c, outcomes[c]); });
    }
    for (std::thread& t : threads) {
        t.join();
    }

    std::vector<int> sinkIds;
    for (int c = 0; c < kClients; ++c) {
        const ClientOutcome& o = outcomes[c];
        EXPECT_TRUE(o.firstProblem.isEmpty()) << "client " << c << ": " << o.firstProblem.toStdString();
        EXPECT_EQ(o.writesOk, kRounds) << "client " << c;
        EXPECT_EQ(o.readsCorrect, kRounds) << "client " << c;
        sinkIds.push_back(o.svcSinkId);
    }
    std::sort(sinkIds.begin(), sinkIds.end());
    EXPECT_EQ(std::unique(sinkIds.begin(), sinkIds.end()), sinkIds.end())
        << "two clients got the same sink id";

    // Afterwards one batch holds every client's last values.
    QStringList args{QStringLiteral("--endpoint"), host.endpoint(), QStringLiteral("--json"),
                     QStringLiteral("read-many"), QStringLiteral("PLC1")};
    for (int c = 0; c < kClients; ++c) {
        args << symbolicName(c);
    }
    const ClientRun r = runClient(args);
    ASSERT_EQ(r.exitCode, 0) << r.describe().toStdString();
    for (int c = 0; c < kClients; ++c) {
        EXPECT_TRUE(r.out.contains(QStringLiteral("\"value\":%1,").arg(countValue(c, kRounds - 2))))
            << "client " << c << "\n"
            << r.out.toStdString();
    }

    Clients::s_poa = PortableServer::POA::_nil();
    Clients::s_orb->destroy();
    Clients::s_orb = CORBA::ORB::_nil();
    EXPECT_EQ(host.stop(), 0) << host.output().toStdString();
}
