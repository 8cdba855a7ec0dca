// The synchronous road over IIOP, measured against an echo of the same bytes.
//
// The service runs in a child process that loads the module through ACE's
// Service Configurator as rykovvar-host does. Beside it, on the same ORB and
// in the same POA as the service's servants, runs an echo servant that
// answers every allSync at once with the reply bytes, the
// stream code and the result that the service gave for the same request
// bytes. This process is the client, so every call of either crosses IIOP
// with the same request and reply bytes: what the service costs above the
// echo is what the service does with them.
//
// Every figure comes from interleaved pairs (echo call, service call, service
// call, echo call, ...), so that the load of other work on the machine falls
// on both sides alike, and is the median over the pairs:
//
// - a single read of a cached DB word: microseconds above the echo
//   (goal: at most 2 us);
// - batch reads and batch writes of 1,000, 10,000 and 100,000 cached words:
//   nanoseconds per item above the echo (goal: at most 100 ns), and the cost
//   per item at 100,000 against 1,000 (goal: at most 1.2 times);
// - 1, 8, 50 and 200 concurrent clients doing single reads against as many
//   concurrent echo clients, phase against phase: throughput of the service
//   over that of the echo (goal at 50 clients: at least 0.8). Both are
//   reached the same way, by corbaloc on the same endpoint, so that the
//   client's ORB opens one set of connections for both and each phase finds
//   the server's connections and threads as the other did.
//
// Options: --quick (fewer pairs, for a smoke run), --only=single|batch|clients.

#include "rykovvarclientargs.h"
#include "rykovvarclientpayload.h"
#include "rykovvarstreamers.h"
#include "rykovvartypes.h"

#include "rykovvarsvc.hh"

#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace rykovvarclient;

namespace {

const char kServiceName[] = "RyKovVarService";
// Both ORBs of the benchmark carry a 100,000-item batch each way.
const char kClientMaxMsgSize[] = "33554432";
const int kBatchSizes[] = {1000, 10000, 100000};
constexpr int kClientCounts[] = {1, 8, 50, 200};

using Clock = std::chrono::steady_clock;

// One request of the benchmark; the child and the parent build the same list.
struct Case
{
    std::string name;
    int funcNo = 0;
    int streamCode = 0;
    int items = 1;
    QByteArray request;
};

QString wordName(int i)
{
    return QStringLiteral("DB1.DBW%1").arg(2 * i);
}

// The value a batch write gives word i: the same in every write, so that the
// words hold it from the first write on and every read answers the same bytes.
qint32 wordValue(int i)
{
    return static_cast<qint32>((7 * i) % 30000);
}

std::vector<Case> makeCases()
{
    std::vector<Case> cases;
    Case single;
    single.name = "single read";
    single.funcNo = FuncReadOne;
    single.streamCode = StreamSingleReadRequest;
    encodeSingleReadRequest(QStringLiteral("PLC1"), wordName(0), &single.request);
    cases.push_back(single);
    // Writes first: the child asks the service for the replies in this order,
    // and the reads after the writes find the values written.
    for (int n : kBatchSizes) {
        Case c;
        c.name = "batch write " + std::to_string(n);
        c.funcNo = FuncWriteMany;
        c.streamCode = StreamWriteManyRequest;
        c.items = n;
        QVector<RyKovVarWriteSpecType> specs;
        specs.reserve(n);
        for (int i = 0; i < n; ++i)
            specs.append(RyKovVarWriteSpecType(wordName(i), QVariant(wordValue(i)), 0));
        encodeWriteManyRequest(QStringLiteral("PLC1"), specs, &c.request);
        cases.push_back(c);
    }
    for (int n : kBatchSizes) {
        Case c;
        c.name = "batch read " + std::to_string(n);
        c.funcNo = FuncReadMany;
        c.streamCode = StreamReadManyRequest;
        c.items = n;
        QStringList addresses;
        addresses.reserve(n);
        for (int i = 0; i < n; ++i)
            addresses.append(wordName(i));
        encodeReadManyRequest(QStringLiteral("PLC1"), addresses, &c.request);
        cases.push_back(c);
    }
    return cases;
}

// What the echo answers for one request.
struct EchoReply
{
    RyKovVarCorbaBinarySeq data;
    CORBA::Long streamCode = -1;
    CORBA::Long result = 0;
};

// Answers each request with what the service answered for the same bytes; a
// request is told by its function number and length, which differ between the
// cases of the benchmark.
class EchoSync : public POA_RyKovVarISvcSync
{
public:
    void add(int funcNo, CORBA::ULong requestLength, const QByteArray& reply, CORBA::Long streamCode,
             CORBA::Long result)
    {
        EchoReply& r = m_replies[{funcNo, requestLength}];
        RyKovVarCorbaConv::convertToCorbaSeq(reply, r.data);
        r.streamCode = streamCode;
        r.result = result;
    }
    CORBA::Long allSync(CORBA::Long funcNo, CORBA::Long, const RyKovVarCorbaBinarySeq& dataIn,
                        CORBA::Long& streamCodeOut, RyKovVarCorbaBinarySeq_out dataOut, CORBA::Long,
                        CORBA::Long) override
    {
        const auto it = m_replies.find({funcNo, dataIn.length()});
        if (it == m_replies.end()) {
            streamCodeOut = -1;
            dataOut = new RyKovVarCorbaBinarySeq;
            return -1;
        }
        streamCodeOut = it->second.streamCode;
        dataOut = new RyKovVarCorbaBinarySeq(it->second.data);
        return it->second.result;
    }
    CORBA::Long registerClient(RyKovVarISvcAsyncSink_ptr, CORBA::Long& svcSinkId) override
    {
        svcSinkId = 1;
        return 0;
    }
    CORBA::Long unregisterClient(CORBA::Long) override { return 0; }

private:
    std::map<std::pair<int, CORBA::ULong>, EchoReply> m_replies;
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

CORBA::Long call(RyKovVarISvcSync_ptr sync, const Case& c, const RyKovVarCorbaBinarySeq& in,
                 QByteArray* reply = nullptr, CORBA::Long* replyCode = nullptr)
{
    RyKovVarCorbaBinarySeq_var out;
    CORBA::Long codeOut = -1;
    const CORBA::Long result = sync->allSync(c.funcNo, c.streamCode, in, codeOut, out.out(), 0, 0);
    if (reply != nullptr)
        RyKovVarCorbaConv::convertFromCorbaSeq(out.in(), *reply);
    if (replyCode != nullptr)
        *replyCode = codeOut;
    return result;
}

void writeLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

// The child: the service in its host's way, plus the echo servant. Writes the
// line "READY" (or "ERROR ...") to <fd> and serves until SIGTERM.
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
    // The service's own ORB options, as a host would pass them; the message
    // size limit is the framework's default.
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

        const QString loc =
            corbalocFor(QStringLiteral("127.0.0.1"), port, QStringLiteral("RyKovVarISvcSync"));
        CORBA::Object_var obj = orb->string_to_object(loc.toLatin1().constData());
        RyKovVarISvcSync_var service = RyKovVarISvcSync::_narrow(obj);

        // The service's own answer to every request of the benchmark, once;
        // this also resolves every name into the service's address cache.
        static EchoSync echo;
        for (const Case& c : makeCases()) {
            RyKovVarCorbaBinarySeq in;
            RyKovVarCorbaConv::convertToCorbaSeq(c.request, in);
            QByteArray reply;
            CORBA::Long replyCode = -1;
            const CORBA::Long result = call(service, c, in, &reply, &replyCode);
            if (result != 0) {
                writeLine(fd, "ERROR the service answered " + std::to_string(result) + " to " + c.name);
                ::_exit(1);
            }
            echo.add(c.funcNo, in.length(), reply, replyCode, result);
        }

        // Beside the service's servants, in the same POA and under a plain
        // name as they are: the echo's calls take the same road through the ORB.
        CORBA::Object_var poaObj = orb->resolve_initial_references("omniINSPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObj);
        PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId("RyKovVarEchoSync");
        poa->activate_object_with_id(id, &echo);
        PortableServer::POAManager_var manager = poa->the_POAManager();
        manager->activate();
        writeLine(fd, "READY");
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
        while (::poll(&p, 1, 300000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(fds[0]);
        if (line == "READY") {
            server->pid = pid;
            server->port = port;
            return true;
        }
        *error = line.empty() ? "the service process did not answer" : line;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return false;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct PairResult
{
    double service = 0; // median seconds of a service call
    double echo = 0;    // median seconds of an echo call
    double above = 0;   // median over the pairs of (service - echo), seconds
    int pairs = 0;
    bool failed = false;
};

double timeCall(RyKovVarISvcSync_ptr target, const Case& c, const RyKovVarCorbaBinarySeq& in, bool* failed)
{
    const Clock::time_point t0 = Clock::now();
    const CORBA::Long result = call(target, c, in);
    const Clock::time_point t1 = Clock::now();
    if (result != 0)
        *failed = true;
    return std::chrono::duration<double>(t1 - t0).count();
}

// Interleaved pairs of one case; the order inside a pair alternates.
PairResult measurePairs(RyKovVarISvcSync_ptr service, RyKovVarISvcSync_ptr echo, const Case& c, int pairs)
{
    RyKovVarCorbaBinarySeq in;
    RyKovVarCorbaConv::convertToCorbaSeq(c.request, in);
    PairResult r;
    // Warm both sides up: connections, buffers, caches.
    for (int i = 0; i < 3; ++i) {
        timeCall(echo, c, in, &r.failed);
        timeCall(service, c, in, &r.failed);
    }
    std::vector<double> s, e, d;
    s.reserve(static_cast<size_t>(pairs));
    e.reserve(static_cast<size_t>(pairs));
    d.reserve(static_cast<size_t>(pairs));
    for (int i = 0; i < pairs && !r.failed; ++i) {
        double ts = 0, te = 0;
        if (i % 2 == 0) {
            te = timeCall(echo, c, in, &r.failed);
            ts = timeCall(service, c, in, &r.failed);
        } else {
            ts = timeCall(service, c, in, &r.failed);
            te = timeCall(echo, c, in, &r.failed);
        }
        s.push_back(ts);
        e.push_back(te);
        d.push_back(ts - te);
    }
    r.service = median(s);
    r.echo = median(e);
    r.above = median(d);
    r.pairs = static_cast<int>(d.size());
    return r;
}

// Calls per second of <clients> threads calling <target> for <seconds>.
double throughput(RyKovVarISvcSync_ptr target, const Case& c, const RyKovVarCorbaBinarySeq& in, int clients,
                  double seconds, std::atomic<bool>* failed)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long> calls{0};
    Clock::time_point start, end;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            long n = 0;
            while (Clock::now() < end) {
                if (call(target, c, in) != 0)
                    failed->store(true);
                ++n;
            }
            calls += n;
        });
    }
    while (ready.load() < clients)
        std::this_thread::yield();
    start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go.store(true);
    for (std::thread& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(calls.load()) / elapsed;
}

struct ClientsResult
{
    double serviceRate = 0; // median calls per second
    double echoRate = 0;
    double ratio = 0; // median over the pairs of phases of service / echo
    int pairs = 0;
    bool failed = false;
};

ClientsResult measureClients(RyKovVarISvcSync_ptr service, RyKovVarISvcSync_ptr echo, const Case& c,
                             int clients, int pairs, double phaseSeconds)
{
    RyKovVarCorbaBinarySeq in;
    RyKovVarCorbaConv::convertToCorbaSeq(c.request, in);
    std::atomic<bool> failed{false};
    // One short phase each opens the connections the clients need.
    throughput(echo, c, in, clients, 0.05, &failed);
    throughput(service, c, in, clients, 0.05, &failed);
    std::vector<double> s, e, q;
    for (int i = 0; i < pairs && !failed.load(); ++i) {
        double rs = 0, re = 0;
        if (i % 2 == 0) {
            re = throughput(echo, c, in, clients, phaseSeconds, &failed);
            rs = throughput(service, c, in, clients, phaseSeconds, &failed);
        } else {
            rs = throughput(service, c, in, clients, phaseSeconds, &failed);
            re = throughput(echo, c, in, clients, phaseSeconds, &failed);
        }
        s.push_back(rs);
        e.push_back(re);
        q.push_back(re > 0 ? rs / re : 0.0);
    }
    ClientsResult r;
    r.serviceRate = median(s);
    r.echoRate = median(e);
    r.ratio = median(q);
    r.pairs = static_cast<int>(q.size());
    r.failed = failed.load();
    return r;
}

const char* verdict(bool met)
{
    return met ? "met" : "NOT met";
}

int pairsFor(int items, bool quick)
{
    int pairs = items <= 1 ? 2001 : items <= 1000 ? 301 : items <= 10000 ? 61 : 15;
    if (quick)
        pairs = std::max(3, pairs / 10);
    return pairs;
}

} // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strncmp(argv[i], "--only=", 7) == 0)
            only = argv[i] + 7;
        else {
            std::fprintf(stderr, "usage: sync_iiop_bench [--quick] [--only=single|batch|clients]\n");
            return 2;
        }
    }
    const bool doSingle = only.empty() || only == "single";
    const bool doBatch = only.empty() || only == "batch";
    const bool doClients = only.empty() || only == "clients";

    Server server;
    std::string error;
    if (!startServer(&server, &error)) {
        std::fprintf(stderr, "sync_iiop_bench: %s\n", error.c_str());
        return 1;
    }

    int status = 0;
    {
        // Enough connections for 200 clients calling at the same time.
        int orbArgc = 7;
        char a0[] = "sync_iiop_bench", a1[] = "-ORBmaxGIOPConnectionPerServer", a2[] = "256",
             a3[] = "-ORBtraceLevel", a4[] = "0", a5[] = "-ORBgiopMaxMsgSize";
        char a6[sizeof kClientMaxMsgSize];
        std::memcpy(a6, kClientMaxMsgSize, sizeof kClientMaxMsgSize);
        char* orbArgv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
        CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, orbArgv);
        const QString loc =
            corbalocFor(QStringLiteral("127.0.0.1"), server.port, QStringLiteral("RyKovVarISvcSync"));
        CORBA::Object_var s = orb->string_to_object(loc.toLatin1().constData());
        RyKovVarISvcSync_var service = RyKovVarISvcSync::_narrow(s);
        const QString echoLoc =
            corbalocFor(QStringLiteral("127.0.0.1"), server.port, QStringLiteral("RyKovVarEchoSync"));
        CORBA::Object_var e = orb->string_to_object(echoLoc.toLatin1().constData());
        RyKovVarISvcSync_var echo = RyKovVarISvcSync::_narrow(e);
        const std::vector<Case> cases = makeCases();

        std::printf("Synchronous road over IIOP: service and an echo of the same request and reply bytes,\n"
                    "interleaved pairs, medians (the machine may be shared with other work).\n\n");
        bool failed = false;
        std::map<std::string, double> perItem;
        for (const Case& c : cases) {
            const bool isSingle = c.funcNo == FuncReadOne;
            if ((isSingle && !doSingle) || (!isSingle && !doBatch))
                continue;
            const PairResult r = measurePairs(service, echo, c, pairsFor(c.items, quick));
            failed = failed || r.failed;
            if (isSingle) {
                const double us = r.above * 1e6;
                std::printf("  %-20s service %9.1f us, echo %9.1f us, above the echo %7.2f us  "
                            "(%d pairs; goal <= 2 us: %s)\n",
                            c.name.c_str(), r.service * 1e6, r.echo * 1e6, us, r.pairs, verdict(us <= 2.0));
            } else {
                const double ns = r.above * 1e9 / c.items;
                perItem[c.name] = ns;
                std::printf("  %-20s service %9.2f ms, echo %9.2f ms, above the echo %7.1f ns per item  "
                            "(%d pairs; goal <= 100 ns: %s)\n",
                            c.name.c_str(), r.service * 1e3, r.echo * 1e3, ns, r.pairs, verdict(ns <= 100.0));
            }
        }
        for (const char* kind : {"batch read", "batch write"}) {
            const std::string small = std::string(kind) + " 1000", large = std::string(kind) + " 100000";
            if (perItem.count(small) && perItem.count(large) && perItem[small] > 0) {
                const double q = perItem[large] / perItem[small];
                std::printf(
                    "  %-20s per item above the echo, 100,000 / 1,000 items: %5.2f x  (goal <= 1.2: %s)\n",
                    kind, q, verdict(q <= 1.2));
            }
        }
        if (doClients) {
            std::printf("\n");
            for (int clients : kClientCounts) {
                const ClientsResult r =
                    measureClients(service, echo, cases.front(), clients, quick ? 3 : 9, quick ? 0.1 : 0.3);
                failed = failed || r.failed;
                std::printf("  %3d concurrent clients, single reads: service %8.0f/s, echo %8.0f/s, "
                            "service / echo %5.2f  (%d pairs of phases%s)\n",
                            clients, r.serviceRate, r.echoRate, r.ratio, r.pairs,
                            clients == 50 ? (r.ratio >= 0.8 ? "; goal >= 0.8: met" : "; goal >= 0.8: NOT met")
                                          : "");
            }
        }
        if (failed) {
            std::printf("\n  (a call did not answer 0; the figures above are not valid)\n");
            status = 1;
        }
        service = RyKovVarISvcSync::_nil();
        echo = RyKovVarISvcSync::_nil();
        orb->destroy();
    }

    ::kill(server.pid, SIGTERM);
    int childStatus = 0;
    ::waitpid(server.pid, &childStatus, 0);
    return status;
}
