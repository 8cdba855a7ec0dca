// The synchronous road over IIOP, measured side by side in one run:
//
// - a single read of a cached DB word through allSync, against an echo servant
//   in the service's own process and ORB that answers the same bytes at once
//   (goal: at most 1.2 times);
// - a batch read of 1,000 cached words, against one single read (goal: at
//   most 2 times);
// - the throughput of 8 concurrent clients, against one (goal: at least 5
//   times).
//
// The service runs in a child process that loads the module through ACE's
// Service Configurator as rykovvar-host does, and activates the echo servant
// on the same ORB; this process is the client, so every call crosses IIOP.

#include "rykovvarclientargs.h"
#include "rykovvarclientpayload.h"
#include "rykovvarstreamers.h"

#include "rykovvarsvc.hh"

#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

using namespace rykovvarclient;

namespace {

const char kServiceName[] = "RyKovVarService";
constexpr int kBatchSize = 1000;

// Answers every allSync with the reply bytes of a real single read, so that
// both sides of the comparison move the same payloads.
class EchoSync : public POA_RyKovVarISvcSync
{
public:
    EchoSync(const QByteArray& reply, int streamCode) : m_streamCode(streamCode)
    {
        RyKovVarCorbaConv::convertToCorbaSeq(reply, m_reply);
    }
    CORBA::Long allSync(CORBA::Long, CORBA::Long, const RyKovVarCorbaBinarySeq&, CORBA::Long& streamCodeOut,
                        RyKovVarCorbaBinarySeq_out dataOut, CORBA::Long, CORBA::Long) override
    {
        streamCodeOut = m_streamCode;
        dataOut = new RyKovVarCorbaBinarySeq(m_reply);
        return 0;
    }
    CORBA::Long registerClient(RyKovVarISvcAsyncSink_ptr, CORBA::Long& svcSinkId) override
    {
        svcSinkId = 1;
        return 0;
    }
    CORBA::Long unregisterClient(CORBA::Long) override { return 0; }

private:
    RyKovVarCorbaBinarySeq m_reply;
    int m_streamCode;
};

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

QByteArray singleReadRequest(const QString& address)
{
    QByteArray bytes;
    encodeSingleReadRequest(QStringLiteral("PLC1"), address, &bytes);
    return bytes;
}

QByteArray batchReadRequest()
{
    QStringList addresses;
    for (int i = 0; i < kBatchSize; ++i) {
        addresses.append(QStringLiteral("DB1.DBW%1").arg(2 * i));
    }
    QByteArray bytes;
    encodeReadManyRequest(QStringLiteral("PLC1"), addresses, &bytes);
    return bytes;
}

CORBA::Long call(RyKovVarISvcSync_ptr sync, int funcNo, int streamCode, const RyKovVarCorbaBinarySeq& in,
                 QByteArray* reply = nullptr, int* replyCode = nullptr)
{
    RyKovVarCorbaBinarySeq_var out;
    CORBA::Long codeOut = -1;
    const CORBA::Long result = sync->allSync(funcNo, streamCode, in, codeOut, out.out(), 0, 0);
    if (reply != nullptr) {
        RyKovVarCorbaConv::convertFromCorbaSeq(out.in(), *reply);
    }
    if (replyCode != nullptr) {
        *replyCode = codeOut;
    }
    return result;
}

void writeLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

// The child: the service in its host's way, plus the echo servant. Writes the
// echo's reference (or "ERROR ...") to <fd> and serves until SIGTERM.
[[noreturn]] void serveInChild(int port, int fd)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::setenv("RYHMI_SETTINGS", RYKOVVAR_BENCH_SETTINGS, 1);

    if (ACE_Service_Config::open("sync_iiop_bench", ACE_DEFAULT_LOGGER_KEY, true, true, false) != 0) {
        writeLine(fd, "ERROR the service configurator did not open");
        ::_exit(1);
    }
    const std::string directive =
        std::string("dynamic ") + kServiceName + " Service_Object * " + RYKOVVAR_MODULE_PATH +
        ":_make_RyKovVarService() \"-ORBendPoint giop:tcp:127.0.0.1:" + std::to_string(port) +
        " -ORBtraceLevel 0\"";
    if (ACE_Service_Config::process_directive(directive.c_str()) != 0 ||
        ACE_Service_Repository::instance()->find(kServiceName) != 0) {
        writeLine(fd, "ERROR the service did not start on port " + std::to_string(port));
        ::_exit(1);
    }
    try {
        // The service's ORB: a second ORB_init hands out the one already running.
        int argc = 1;
        char arg0[] = "sync_iiop_bench";
        char* argv[] = {arg0, nullptr};
        CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);

        // The reply of a real read, once, for the echo to answer with.
        const QString loc =
            corbalocFor(QStringLiteral("127.0.0.1"), port, QStringLiteral("RyKovVarISvcSync"));
        CORBA::Object_var obj = orb->string_to_object(loc.toLatin1().constData());
        RyKovVarISvcSync_var service = RyKovVarISvcSync::_narrow(obj);
        RyKovVarCorbaBinarySeq in;
        RyKovVarCorbaConv::convertToCorbaSeq(singleReadRequest(QStringLiteral("DB1.DBW0")), in);
        QByteArray reply;
        int replyCode = -1;
        const CORBA::Long result =
            call(service, FuncReadOne, StreamSingleReadRequest, in, &reply, &replyCode);
        if (result != 0) {
            writeLine(fd, "ERROR the service's single read answered " + std::to_string(result));
            ::_exit(1);
        }

        CORBA::Object_var poaObj = orb->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObj);
        static EchoSync echo(reply, replyCode);
        PortableServer::ObjectId_var id = poa->activate_object(&echo);
        CORBA::Object_var echoRef = poa->id_to_reference(id);
        PortableServer::POAManager_var manager = poa->the_POAManager();
        manager->activate();
        CORBA::String_var ior = orb->object_to_string(echoRef);
        writeLine(fd, ior.in());
    } catch (const CORBA::Exception& ex) {
        writeLine(fd, std::string("ERROR CORBA ") + ex._name());
        ::_exit(1);
    }
    ::close(fd);
    int sig = 0;
    sigwait(&set, &sig);
    ACE_Service_Config::remove(kServiceName);
    ACE_Service_Config::close();
    ::_exit(0);
}

struct Server
{
    pid_t pid = -1;
    int port = 0;
    std::string echoIor;
};

// Starts the child on a free port, another one when the port was taken.
bool startServer(Server* server, std::string* error)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fds[2];
        if (::pipe(fds) != 0) {
            *error = "no pipe";
            return false;
        }
        const int port = freeLoopbackPort();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            serveInChild(port, fds[1]);
        }
        ::close(fds[1]);
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 60000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(fds[0]);
        if (line.rfind("IOR:", 0) == 0) {
            server->pid = pid;
            server->port = port;
            server->echoIor = line;
            return true;
        }
        *error = line.empty() ? "the service process did not answer" : line;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return false;
}

struct Client
{
    CORBA::ORB_var orb;
    RyKovVarISvcSync_var service;
    RyKovVarISvcSync_var echo;
    RyKovVarCorbaBinarySeq singleRead;
    RyKovVarCorbaBinarySeq batchRead;
};

Client* g_client = nullptr;

void runCall(benchmark::State& state, RyKovVarISvcSync_ptr target, int funcNo, int streamCode,
             const RyKovVarCorbaBinarySeq& in)
{
    for (auto _ : state) {
        const CORBA::Long result = call(target, funcNo, streamCode, in);
        if (result != 0) {
            state.SkipWithError("the call did not answer 0");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SingleReadEcho(benchmark::State& state)
{
    runCall(state, g_client->echo, FuncReadOne, StreamSingleReadRequest, g_client->singleRead);
}

void BM_SingleReadService(benchmark::State& state)
{
    runCall(state, g_client->service, FuncReadOne, StreamSingleReadRequest, g_client->singleRead);
}

void BM_BatchRead1000Service(benchmark::State& state)
{
    runCall(state, g_client->service, FuncReadMany, StreamReadManyRequest, g_client->batchRead);
}

void BM_SingleReadClients(benchmark::State& state)
{
    runCall(state, g_client->service, FuncReadOne, StreamSingleReadRequest, g_client->singleRead);
}

// Keeps the median time per iteration and throughput of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) {
                m_failed = true;
                continue;
            }
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
                continue;
            }
            const std::string name = run.run_name.function_name + "/threads:" + std::to_string(run.threads);
            m_time[name] = run.GetAdjustedRealTime();
            const auto ips = run.counters.find("items_per_second");
            if (ips != run.counters.end()) {
                m_rate[name] = ips->second.value;
            }
        }
    }

    void printRatios() const
    {
        std::printf("\nSynchronous road over IIOP, side by side in this run:\n");
        ratio("single read through allSync / echo of the same payload",
              time("BM_SingleReadService/threads:1"), time("BM_SingleReadEcho/threads:1"), "<=", 1.2);
        ratio("batch read of 1,000 cached words / one single read", time("BM_BatchRead1000Service/threads:1"),
              time("BM_SingleReadService/threads:1"), "<=", 2.0);
        ratio("throughput of 8 concurrent clients / one client", rate("BM_SingleReadClients/threads:8"),
              rate("BM_SingleReadClients/threads:1"), ">=", 5.0);
        if (m_failed) {
            std::printf("  (a benchmark failed; see above)\n");
        }
    }

private:
    double time(const std::string& name) const
    {
        const auto it = m_time.find(name);
        return it == m_time.end() ? 0.0 : it->second;
    }
    double rate(const std::string& name) const
    {
        const auto it = m_rate.find(name);
        return it == m_rate.end() ? 0.0 : it->second;
    }
    static void ratio(const char* what, double a, double b, const char* op, double goal)
    {
        if (a <= 0 || b <= 0) {
            std::printf("  %-58s   n/a\n", what);
            return;
        }
        const double r = a / b;
        const bool met = op[0] == '<' ? r <= goal : r >= goal;
        std::printf("  %-58s %6.2f x  (goal %s %.1f: %s)\n", what, r, op, goal, met ? "met" : "NOT met");
    }

    std::map<std::string, double> m_time;
    std::map<std::string, double> m_rate;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);

    Server server;
    std::string error;
    if (!startServer(&server, &error)) {
        std::fprintf(stderr, "sync_iiop_bench: %s\n", error.c_str());
        return 1;
    }

    Client client;
    {
        // Enough connections for the concurrent clients to call at the same time.
        int orbArgc = 5;
        char a0[] = "sync_iiop_bench", a1[] = "-ORBmaxGIOPConnectionPerServer", a2[] = "32",
             a3[] = "-ORBtraceLevel", a4[] = "0";
        char* orbArgv[] = {a0, a1, a2, a3, a4, nullptr};
        client.orb = CORBA::ORB_init(orbArgc, orbArgv);
        const QString loc =
            corbalocFor(QStringLiteral("127.0.0.1"), server.port, QStringLiteral("RyKovVarISvcSync"));
        CORBA::Object_var s = client.orb->string_to_object(loc.toLatin1().constData());
        client.service = RyKovVarISvcSync::_narrow(s);
        CORBA::Object_var e = client.orb->string_to_object(server.echoIor.c_str());
        client.echo = RyKovVarISvcSync::_narrow(e);
        RyKovVarCorbaConv::convertToCorbaSeq(singleReadRequest(QStringLiteral("DB1.DBW0")),
                                             client.singleRead);
        RyKovVarCorbaConv::convertToCorbaSeq(batchReadRequest(), client.batchRead);
    }
    g_client = &client;

    int status = 0;
    // Every address is resolved once before the clock runs, so the reads below
    // find them in the service's address cache.
    if (call(client.service, FuncReadMany, StreamReadManyRequest, client.batchRead) != 0 ||
        call(client.service, FuncReadOne, StreamSingleReadRequest, client.singleRead) != 0) {
        std::fprintf(stderr, "sync_iiop_bench: the warm-up reads failed\n");
        status = 1;
    } else {
        benchmark::RegisterBenchmark("BM_SingleReadEcho", BM_SingleReadEcho)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("BM_SingleReadService", BM_SingleReadService)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("BM_BatchRead1000Service", BM_BatchRead1000Service)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("BM_SingleReadClients", BM_SingleReadClients)
            ->Threads(1)
            ->Threads(8)
            ->UseRealTime()
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.printRatios();
    }

    g_client = nullptr;
    client.service = RyKovVarISvcSync::_nil();
    client.echo = RyKovVarISvcSync::_nil();
    client.orb->destroy();
    ::kill(server.pid, SIGTERM);
    int childStatus = 0;
    ::waitpid(server.pid, &childStatus, 0);
    benchmark::Shutdown();
    return status;
}
