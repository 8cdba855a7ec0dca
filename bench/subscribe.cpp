// Data-change subscriptions over IIOP, measured in one run:
//
// - start: allAsync starting a subscription of 1,000 items against one single
//   read through allSync, in interleaved pairs over the same request bytes
//   (goal: the start at most 50 ms in all);
// - throughput: item changes delivered per second to one client, from a
//   subscription of 5,000 items that all change every millisecond, at an
//   update rate of 1 ms, so that the service, not the PLC, sets the pace
//   (goal: at least 100,000 per second);
// - load: the service process's CPU share while one subscription of 10,000
//   items at 100 ms runs, every item changing every period, against the same
//   process idle (goal: less than one core);
// - fan-out: 50 clients, each with its own subscription of 100 items that
//   change every 100 ms, updated every 10 ms: the changes each client saw
//   against the changes that happened (goal: every client every change);
// - idle: 1,000 and 9,000 subscriptions of one byte or word each, at an
//   update rate of 1 s, whose values never change, each started through
//   allAsync on its own, spread over sinks of kIdlePerSink so that no sink's
//   queue holds more first notifications than it keeps; then a new client's
//   subscription at 250 ms on a counter that steps every 50 ms (4
//   notifications due per second). Once every subscription has had its first
//   notification: the service process's CPU share and the new client's
//   notifications per second.
//
//     subscribe_bench [start|throughput|cpu|fanout|idle [N]] [--module=PATH]
//
// --module loads another build's service module; run with LD_LIBRARY_PATH on
// that build's library directory, so that this process and the module share
// that build's libraries.
//
// Each measurement runs its own service process, loaded through ACE's Service
// Configurator as rykovvar-host loads it, on a PLC program of its own; the
// sinks are servants of this process's ORB, so every notification crosses
// IIOP on loopback. Rates and shares are medians of one-second windows.

#include "rykovvarclientargs.h"
#include "rykovvarclientpayload.h"
#include "rykovvarstreamers.h"
#include "rykovvartypes.h"

#include "rykovvarsvc.hh"

#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace rykovvarclient;
using Clock = std::chrono::steady_clock;

namespace {

const char kServiceName[] = "RyKovVarService";
const char kTarget[] = "PLC1";
// The service module the service processes load (--module).
std::string g_modulePath = RYKOVVAR_MODULE_PATH;

// ---------------------------------------------------------------------------
// The service process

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

void writeLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

[[noreturn]] void serveInChild(int port, int fd, const std::string& settings, const std::string& module)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::setenv("RYHMI_SETTINGS", settings.c_str(), 1);
    if (ACE_Service_Config::open("subscribe_bench", ACE_DEFAULT_LOGGER_KEY, true, true, false) != 0) {
        writeLine(fd, "ERROR the service configurator did not open");
        ::_exit(1);
    }
    const std::string directive =
        std::string("dynamic ") + kServiceName + " Service_Object * " + module +
        ":_make_RyKovVarService() \"-ORBendPoint giop:tcp:127.0.0.1:" + std::to_string(port) +
        " -ORBtraceLevel 0\"";
    if (ACE_Service_Config::process_directive(directive.c_str()) != 0 ||
        ACE_Service_Repository::instance()->find(kServiceName) != 0) {
        writeLine(fd, "ERROR the service did not start on port " + std::to_string(port));
        ::_exit(1);
    }
    writeLine(fd, "READY");
    ::close(fd);
    int sig = 0;
    sigwait(&set, &sig);
    ACE_Service_Config::remove(kServiceName);
    ACE_Service_Config::close();
    ::_exit(0);
}

// One service process on a PLC program of its own.
class ServiceProcess
{
public:
    bool start(const QByteArray& programJson, std::string* error)
    {
        if (!m_dir.isValid()) {
            *error = "no temporary directory";
            return false;
        }
        const QString program = m_dir.filePath(QStringLiteral("plc.json"));
        const QString settings = m_dir.filePath(QStringLiteral("service.ini"));
        QFile p(program), s(settings);
        if (!p.open(QIODevice::WriteOnly) || p.write(programJson) != programJson.size() ||
            !s.open(QIODevice::WriteOnly)) {
            *error = "cannot write the settings";
            return false;
        }
        p.close();
        s.write("[kov]\ntargets\\PLC1=plc.json\n\n"
                "[systemconfiguration]\nmiscellaneous\\doBrowsing=false\n\n"
                "[trace]\noutput=stderr\nlevel=0\n\n"
                "[trace/RyKovVarService]\noff=true\n");
        s.close();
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
                // A fresh program: this process's ORB and threads must not
                // come along into the service's.
                ::close(fds[0]);
                const std::string portText = std::to_string(port), fdText = std::to_string(fds[1]),
                                  settingsText = settings.toStdString();
                ::execl("/proc/self/exe", "subscribe_bench", "--serve", portText.c_str(), fdText.c_str(),
                        settingsText.c_str(), g_modulePath.c_str(), static_cast<char*>(nullptr));
                writeLine(fds[1], "ERROR cannot run the service process");
                ::_exit(1);
            }
            ::close(fds[1]);
            std::string line;
            pollfd pf{fds[0], POLLIN, 0};
            char c = 0;
            while (::poll(&pf, 1, 60000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
                line += c;
            ::close(fds[0]);
            if (line == "READY") {
                m_pid = pid;
                m_port = port;
                return true;
            }
            *error = line.empty() ? "the service process did not answer" : line;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return false;
    }
    ~ServiceProcess() { stop(); }
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    int port() const { return m_port; }
    // CPU seconds (user and system) the process has used so far.
    double cpuSeconds() const
    {
        std::ifstream f("/proc/" + std::to_string(m_pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            return 0;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    QTemporaryDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// ---------------------------------------------------------------------------
// Sinks

using Results = QVector<RyKovVarDataChangeSubscribeResultType>;

// The result records of a notification with new values; false for any other.
bool newValues(CORBA::Long cmdState, CORBA::Long streamCode, const RyKovVarCorbaBinarySeq& data,
               Results& results)
{
    if (cmdState != 1 || streamCode != 5)
        return false;
    QByteArray bytes;
    RyKovVarCorbaConv::convertFromCorbaSeq(data, bytes);
    QDataStream in(bytes);
    in.setVersion(RyKovVarStreamVersion);
    in >> results;
    return true;
}

// Counts what reaches it; with tracking on, also checks that every item's
// counter value went up by one from notification to notification.
class BenchSink : public POA_RyKovVarISvcAsyncSink
{
public:
    explicit BenchSink(bool track) : m_track(track) {}

    void notifyAllAsync(CORBA::Long cmdState, CORBA::Long, CORBA::Long streamCode,
                        const RyKovVarCorbaBinarySeq& data, CORBA::Long) override
    {
        Results results;
        if (!newValues(cmdState, streamCode, data, results))
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_notifications;
        if (m_last.size() < static_cast<size_t>(results.size()))
            m_last.resize(static_cast<size_t>(results.size()), -1);
        for (int i = 0; i < results.size(); ++i) {
            const RyKovVarDataChangeSubscribeResultType& r = results[i];
            if (!r.updated || r.retVal != 0)
                continue;
            ++m_items;
            if (!m_track)
                continue;
            const long long v = r.value.toLongLong();
            long long& last = m_last[static_cast<size_t>(i)];
            if (last >= 0) {
                m_seen += 1;
                m_made += v - last;
            }
            last = v;
        }
        m_changed.notify_all();
    }

    long long items() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }
    long long notifications() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notifications;
    }
    bool waitForNotifications(long long n, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_notifications >= n; });
    }
    // Changes seen (consecutive notifications of an item) and changes made
    // (how far its counter moved meanwhile).
    void changes(long long* seen, long long* made) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *seen = m_seen;
        *made = m_made;
    }

private:
    const bool m_track;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    long long m_items = 0;
    long long m_notifications = 0;
    long long m_seen = 0;
    long long m_made = 0;
    std::vector<long long> m_last;
};

// Counts the notifications that reach it and the requests (by cmdId, 1 to
// kIdlePerSink) that have had a first one with a good value.
class FirstSink : public POA_RyKovVarISvcAsyncSink
{
public:
    static constexpr int kIdlePerSink = 500;

    void notifyAllAsync(CORBA::Long cmdState, CORBA::Long, CORBA::Long streamCode,
                        const RyKovVarCorbaBinarySeq& data, CORBA::Long cmdId) override
    {
        Results results;
        if (!newValues(cmdState, streamCode, data, results))
            return;
        const bool good = results.size() == 1 && results[0].updated && results[0].retVal == 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_notifications;
        if (good && cmdId >= 1 && cmdId <= kIdlePerSink && !m_seen[static_cast<size_t>(cmdId)]) {
            m_seen[static_cast<size_t>(cmdId)] = true;
            ++m_first;
        }
    }
    long long notifications() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notifications;
    }
    int first() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_first;
    }

private:
    mutable std::mutex m_mutex;
    long long m_notifications = 0;
    int m_first = 0;
    std::vector<bool> m_seen = std::vector<bool>(kIdlePerSink + 1, false);
};

// ---------------------------------------------------------------------------
// This process's ORB and the service's servants

struct Orb
{
    CORBA::ORB_var orb;
    PortableServer::POA_var poa;
};

Orb g_orb;

struct Service
{
    RyKovVarISvcSync_var sync;
    RyKovVarISvcAsync_var async;

    explicit Service(int port)
    {
        CORBA::Object_var s = g_orb.orb->string_to_object(
            corbalocFor(QStringLiteral("127.0.0.1"), port, QStringLiteral("RyKovVarISvcSync"))
                .toLatin1()
                .constData());
        sync = RyKovVarISvcSync::_narrow(s);
        CORBA::Object_var a = g_orb.orb->string_to_object(
            corbalocFor(QStringLiteral("127.0.0.1"), port, QStringLiteral("RyKovVarISvcAsync"))
                .toLatin1()
                .constData());
        async = RyKovVarISvcAsync::_narrow(a);
    }

    CORBA::Long registerSink(POA_RyKovVarISvcAsyncSink* sink)
    {
        PortableServer::ObjectId_var id = g_orb.poa->activate_object(sink);
        CORBA::Object_var ref = g_orb.poa->id_to_reference(id);
        RyKovVarISvcAsyncSink_var sinkRef = RyKovVarISvcAsyncSink::_narrow(ref);
        CORBA::Long sinkId = 0;
        if (sync->registerClient(sinkRef.in(), sinkId) != 0)
            return 0;
        return sinkId;
    }
    static void deactivate(POA_RyKovVarISvcAsyncSink* sink)
    {
        PortableServer::ObjectId_var id = g_orb.poa->servant_to_id(sink);
        g_orb.poa->deactivate_object(id);
    }
    // 0 and the request id, or the service's answer.
    CORBA::Long subscribe(CORBA::Long sinkId, CORBA::Long cmdId, const RyKovVarCorbaBinarySeq& request,
                          CORBA::Long* requestId)
    {
        return async->allAsync(3, 0, request, cmdId, *requestId, sinkId);
    }
    CORBA::Long stop(CORBA::Long requestId, CORBA::Long cmdId)
    {
        CORBA::Long code = 0;
        RyKovVarCorbaBinarySeq_var out;
        return sync->allSync(4, 0, RyKovVarCorbaBinarySeq(), code, out.out(), cmdId, requestId);
    }
};

RyKovVarCorbaBinarySeq requestFor(const QStringList& names, quint32 rate)
{
    QVector<RyKovVarDataChangeSubscribeSpecType> specs;
    for (const QString& name : names)
        specs.append(RyKovVarDataChangeSubscribeSpecType(QString::fromLatin1(kTarget), name, 0, rate));
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(RyKovVarStreamVersion);
    out << specs;
    RyKovVarCorbaBinarySeq seq;
    RyKovVarCorbaConv::convertToCorbaSeq(bytes, seq);
    return seq;
}

// Items <prefix><first> to <prefix><first + count - 1>.
RyKovVarCorbaBinarySeq subscribeRequest(const char* prefix, int count, quint32 rate, int first = 0)
{
    QStringList names;
    for (int i = first; i < first + count; ++i)
        names.append(QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i));
    return requestFor(names, rate);
}

// A block "B" of `count` UDINT members v0.. with a counter generator of the
// given period (0: no generator).
QByteArray program(int count, int periodMs)
{
    QByteArray members;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            members += ",";
        members += "{\"name\":\"v" + QByteArray::number(i) +
                   "\",\"type\":\"UDINT\",\"initial\":" + QByteArray::number(i);
        if (periodMs > 0)
            members +=
                ",\"generator\":{\"kind\":\"counter\",\"period\":" + QByteArray::number(periodMs) + "}";
        members += "}";
    }
    return "{\"format\":\"kovsim-plc-program/1\",\"blocks\":[{\"number\":1,\"name\":\"B\",\"optimized\":true,"
           "\"members\":[" +
           members + "]}],\"running\":true}";
}

// A block "Idle" of `count` members m0.., BYTE and WORD in turn, that no
// generator moves, and a block "Live" whose INT v steps every 50 ms.
QByteArray idleProgram(int count)
{
    QByteArray members;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            members += ",";
        members +=
            "{\"name\":\"m" + QByteArray::number(i) + "\",\"type\":\"" + (i % 2 ? "WORD" : "BYTE") + "\"}";
    }
    return "{\"format\":\"kovsim-plc-program/"
           "1\",\"blocks\":[{\"number\":1,\"name\":\"Idle\",\"optimized\":true,"
           "\"members\":[" +
           members +
           "]},{\"number\":2,\"name\":\"Live\",\"optimized\":true,\"members\":[{\"name\":\"v\",\"type\":"
           "\"INT\","
           "\"generator\":{\"kind\":\"counter\",\"period\":50}}]}],\"running\":true}";
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void verdict(const char* what, double value, const char* unit, const char* op, double goal)
{
    const bool met = op[0] == '<' ? value <= goal : value >= goal;
    std::printf("  %-64s %12.2f %-9s (goal %s %g: %s)\n", what, value, unit, op, goal,
                met ? "met" : "NOT met");
}

// ---------------------------------------------------------------------------
// The five measurements

bool measureStart()
{
    constexpr int kItems = 1000;
    constexpr int kPairs = 15;
    ServiceProcess process;
    std::string error;
    if (!process.start(program(kItems, 0), &error)) {
        std::fprintf(stderr, "subscribe_bench: %s\n", error.c_str());
        return false;
    }
    Service service(process.port());
    BenchSink sink(false);
    const CORBA::Long sinkId = service.registerSink(&sink);
    QByteArray readBytes;
    encodeSingleReadRequest(QString::fromLatin1(kTarget), QStringLiteral("B.v0"), &readBytes);
    RyKovVarCorbaBinarySeq read;
    RyKovVarCorbaConv::convertToCorbaSeq(readBytes, read);
    const RyKovVarCorbaBinarySeq request = subscribeRequest("B.v", kItems, 100);

    auto readOnce = [&] {
        CORBA::Long code = -1;
        RyKovVarCorbaBinarySeq_var out;
        return service.sync->allSync(FuncReadOne, StreamSingleReadRequest, read, code, out.out(), 0, 0);
    };
    // The names are resolved once before the clock runs; later starts find
    // them in the service's address cache, as a client's restarts do.
    CORBA::Long requestId = 0;
    if (sinkId == 0 || readOnce() != 0) {
        std::fprintf(stderr, "subscribe_bench: the warm-up read failed\n");
        return false;
    }
    const Clock::time_point cold = Clock::now();
    if (service.subscribe(sinkId, 1, request, &requestId) != 0) {
        std::fprintf(stderr, "subscribe_bench: the first start failed\n");
        return false;
    }
    const double coldStart = secondsSince(cold);
    service.stop(requestId, 1);

    std::vector<double> reads, starts, firsts;
    for (int i = 0; i < kPairs; ++i) {
        Clock::time_point t = Clock::now();
        if (readOnce() != 0)
            return false;
        reads.push_back(secondsSince(t));
        const long long before = sink.notifications();
        t = Clock::now();
        if (service.subscribe(sinkId, 2 + i, request, &requestId) != 0)
            return false;
        starts.push_back(secondsSince(t));
        if (sink.waitForNotifications(before + 1, std::chrono::seconds(10)))
            firsts.push_back(secondsSince(t));
        service.stop(requestId, 2 + i);
    }
    service.sync->unregisterClient(sinkId);
    Service::deactivate(&sink);
    const double start = median(starts), single = median(reads);
    std::printf("\nStarting a subscription of %d items (medians of %d interleaved pairs):\n", kItems, kPairs);
    std::printf("  %-64s %12.2f ms\n", "single read through allSync", single * 1e3);
    std::printf("  %-64s %12.2f ms\n", "first start, every name resolved by the PLC (once)", coldStart * 1e3);
    std::printf("  %-64s %12.2f ms\n", "allAsync starting the subscription", start * 1e3);
    std::printf("  %-64s %12.2f ms\n", "from the start to its first notification", median(firsts) * 1e3);
    std::printf("  %-64s %12.1f x\n", "start / single read", single > 0 ? start / single : 0);
    verdict("start of 1,000 items, in all", start * 1e3, "ms", "<=", 50);
    return true;
}

bool measureThroughput()
{
    constexpr int kItems = 5000;
    ServiceProcess process;
    std::string error;
    if (!process.start(program(kItems, 1), &error)) {
        std::fprintf(stderr, "subscribe_bench: %s\n", error.c_str());
        return false;
    }
    Service service(process.port());
    BenchSink sink(false);
    const CORBA::Long sinkId = service.registerSink(&sink);
    CORBA::Long requestId = 0;
    if (sinkId == 0 || service.subscribe(sinkId, 1, subscribeRequest("B.v", kItems, 1), &requestId) != 0 ||
        !sink.waitForNotifications(2, std::chrono::seconds(30))) {
        std::fprintf(stderr, "subscribe_bench: the throughput subscription did not start\n");
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> rates, notes;
    for (int w = 0; w < 3; ++w) {
        const long long items = sink.items(), n = sink.notifications();
        const Clock::time_point t = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double s = secondsSince(t);
        rates.push_back(static_cast<double>(sink.items() - items) / s);
        notes.push_back(static_cast<double>(sink.notifications() - n) / s);
    }
    service.stop(requestId, 1);
    service.sync->unregisterClient(sinkId);
    Service::deactivate(&sink);
    std::printf("\nOne client, %d items all changing in every notification, update rate 1 ms "
                "(medians of 1 s windows):\n",
                kItems);
    std::printf("  %-64s %12.0f /s\n", "notifications delivered", median(notes));
    verdict("item changes delivered to the client", median(rates), "/s", ">=", 100000);
    return true;
}

bool measureCpuShare()
{
    constexpr int kItems = 10000;
    ServiceProcess process;
    std::string error;
    if (!process.start(program(kItems, 100), &error)) {
        std::fprintf(stderr, "subscribe_bench: %s\n", error.c_str());
        return false;
    }
    Service service(process.port());
    BenchSink sink(false);
    const CORBA::Long sinkId = service.registerSink(&sink);
    auto share = [&](std::vector<double>& out, std::vector<double>* rates) {
        for (int w = 0; w < 3; ++w) {
            const double cpu = process.cpuSeconds();
            const long long items = sink.items();
            const Clock::time_point t = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const double s = secondsSince(t);
            out.push_back((process.cpuSeconds() - cpu) / s);
            if (rates != nullptr)
                rates->push_back(static_cast<double>(sink.items() - items) / s);
        }
    };
    std::vector<double> idle, running, rates;
    share(idle, nullptr);
    CORBA::Long requestId = 0;
    if (sinkId == 0 || service.subscribe(sinkId, 1, subscribeRequest("B.v", kItems, 100), &requestId) != 0 ||
        !sink.waitForNotifications(2, std::chrono::seconds(60))) {
        std::fprintf(stderr, "subscribe_bench: the 10,000-item subscription did not start\n");
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    share(running, &rates);
    service.stop(requestId, 1);
    service.sync->unregisterClient(sinkId);
    Service::deactivate(&sink);
    std::printf("\nOne subscription of %d items at 100 ms, every item changing every period "
                "(medians of 1 s windows):\n",
                kItems);
    std::printf("  %-64s %12.2f cores\n", "service process idle", median(idle));
    std::printf("  %-64s %12.0f /s\n", "item changes delivered", median(rates));
    verdict("service process while the subscription runs", median(running), "cores", "<", 1.0);
    return true;
}

bool measureFanOut()
{
    constexpr int kClients = 50;
    constexpr int kItems = 100;
    ServiceProcess process;
    std::string error;
    if (!process.start(program(kItems, 100), &error)) {
        std::fprintf(stderr, "subscribe_bench: %s\n", error.c_str());
        return false;
    }
    Service service(process.port());
    std::vector<std::unique_ptr<BenchSink>> sinks;
    std::vector<CORBA::Long> sinkIds, requestIds;
    const RyKovVarCorbaBinarySeq request = subscribeRequest("B.v", kItems, 10);
    for (int c = 0; c < kClients; ++c) {
        sinks.emplace_back(new BenchSink(true));
        const CORBA::Long sinkId = service.registerSink(sinks.back().get());
        CORBA::Long requestId = 0;
        if (sinkId == 0 || service.subscribe(sinkId, 1, request, &requestId) != 0) {
            std::fprintf(stderr, "subscribe_bench: client %d did not subscribe\n", c);
            return false;
        }
        sinkIds.push_back(sinkId);
        requestIds.push_back(requestId);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (int c = 0; c < kClients; ++c) {
        service.stop(requestIds[static_cast<size_t>(c)], 1);
        service.sync->unregisterClient(sinkIds[static_cast<size_t>(c)]);
    }
    long long seen = 0, made = 0;
    double worst = 1.0;
    int complete = 0;
    for (const auto& sink : sinks) {
        long long s = 0, m = 0;
        sink->changes(&s, &m);
        seen += s;
        made += m;
        if (m > 0 && s == m)
            ++complete;
        worst = std::min(worst, m > 0 ? static_cast<double>(s) / static_cast<double>(m) : 0.0);
        Service::deactivate(sink.get());
    }
    std::printf("\n%d clients, each its own subscription of %d items changing every 100 ms, over 3 s:\n",
                kClients, kItems);
    std::printf("  %-64s %12lld\n", "changes made (all clients' items)", made);
    std::printf("  %-64s %9d of %d\n", "clients that saw every change", complete, kClients);
    std::printf("  %-64s %12.4f\n", "worst client: changes seen / changes made", worst);
    verdict("changes seen / changes made, all clients", made > 0 ? static_cast<double>(seen) / made : 0, "",
            ">=", 1.0);
    return true;
}

bool measureIdle(int idle)
{
    constexpr int kWindows = 5;
    const int perSink = FirstSink::kIdlePerSink;
    const int sinkCount = (idle + perSink - 1) / perSink;
    ServiceProcess process;
    std::string error;
    if (idle < 1 || idle > 9900 || !process.start(idleProgram(idle), &error)) {
        std::fprintf(stderr, "subscribe_bench: %s\n",
                     idle < 1 || idle > 9900 ? "idle: 1 to 9900" : error.c_str());
        return false;
    }
    Service service(process.port());
    std::vector<std::unique_ptr<FirstSink>> sinks;
    std::vector<CORBA::Long> sinkIds;
    BenchSink live(false);
    CORBA::Long liveId = 0;
    bool liveActive = false;
    // Every sink leaves the service and this process's POA before it is
    // freed, on every way out.
    struct Leave
    {
        std::function<void()> f;
        ~Leave() { f(); }
    } leave{[&] {
        try {
            for (size_t c = 0; c < sinks.size(); ++c) {
                if (c < sinkIds.size() && sinkIds[c] != 0)
                    service.sync->unregisterClient(sinkIds[c]);
            }
            if (liveId != 0)
                service.sync->unregisterClient(liveId);
        } catch (const CORBA::Exception& ex) {
            std::fprintf(stderr, "subscribe_bench: unregistering: CORBA %s\n", ex._name());
        }
        for (const auto& sink : sinks)
            Service::deactivate(sink.get());
        if (liveActive)
            Service::deactivate(&live);
    }};
    for (int c = 0; c < sinkCount; ++c) {
        sinks.emplace_back(new FirstSink);
        sinkIds.push_back(service.registerSink(sinks.back().get()));
        if (sinkIds.back() == 0) {
            std::fprintf(stderr, "subscribe_bench: idle sink %d was not registered\n", c);
            return false;
        }
    }
    // One thread per sink starts its subscriptions, one allAsync each, so
    // that the start does not wait on one call at a time.
    const Clock::time_point t0 = Clock::now();
    std::atomic<int> refused{0};
    std::vector<std::thread> starters;
    for (int c = 0; c < sinkCount; ++c) {
        starters.emplace_back([&, c] {
            for (int i = c * perSink; i < std::min(idle, (c + 1) * perSink); ++i) {
                CORBA::Long requestId = 0;
                try {
                    if (service.subscribe(sinkIds[static_cast<size_t>(c)], i - c * perSink + 1,
                                          subscribeRequest("Idle.m", 1, 1000, i), &requestId) != 0)
                        ++refused;
                } catch (const CORBA::Exception&) {
                    ++refused;
                }
            }
        });
    }
    for (std::thread& t : starters)
        t.join();
    const double started = secondsSince(t0);
    auto firsts = [&] {
        int n = 0;
        for (const auto& sink : sinks)
            n += sink->first();
        return n;
    };
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    while (refused == 0 && firsts() < idle && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double settled = secondsSince(t0);
    if (refused != 0 || firsts() < idle) {
        std::fprintf(stderr, "subscribe_bench: idle: %d refused, %d of %d first notifications\n",
                     refused.load(), firsts(), idle);
        return false;
    }
    // The new client's subscription, after the idle ones have settled.
    liveId = service.registerSink(&live);
    liveActive = true;
    CORBA::Long liveRequest = 0;
    if (liveId == 0 ||
        service.subscribe(liveId, 1, requestFor({QStringLiteral("Live.v")}, 250), &liveRequest) != 0 ||
        !live.waitForNotifications(1, std::chrono::seconds(30))) {
        std::fprintf(stderr, "subscribe_bench: the new client's subscription did not start\n");
        return false;
    }
    std::vector<double> cpu, rates, idleRates;
    for (int w = 0; w < kWindows; ++w) {
        const double c0 = process.cpuSeconds();
        const long long n0 = live.notifications();
        long long i0 = 0;
        for (const auto& sink : sinks)
            i0 += sink->notifications();
        const Clock::time_point t = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double s = secondsSince(t);
        long long i1 = 0;
        for (const auto& sink : sinks)
            i1 += sink->notifications();
        cpu.push_back((process.cpuSeconds() - c0) / s);
        rates.push_back(static_cast<double>(live.notifications() - n0) / s);
        idleRates.push_back(static_cast<double>(i1 - i0) / s);
    }
    service.stop(liveRequest, 1);
    std::printf("\n%d idle subscriptions (one byte or word each, unchanging, 1 s) over %d sinks, and a new\n"
                "client at 250 ms on a counter stepping every 50 ms (medians of %d 1 s windows):\n",
                idle, sinkCount, kWindows);
    std::printf("  %-64s %12.2f s\n", "all idle subscriptions started", started);
    std::printf("  %-64s %12.2f s\n", "... and each had its first notification", settled);
    std::printf("  %-64s %12.2f /s\n", "notifications to the idle sinks", median(idleRates));
    std::printf("  %-64s %12.2f cores\n", "service process", median(cpu));
    std::printf("  %-64s %12.2f /s\n", "new client's notifications (4 due)", median(rates));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--serve")
        serveInChild(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--module=", 0) == 0)
            g_modulePath = a.substr(9);
        else
            args.push_back(a);
    }
    {
        int orbArgc = 7;
        char a0[] = "subscribe_bench", a1[] = "-ORBendPoint",
             a2[] = "giop:tcp:127.0.0.1:", a3[] = "-ORBtraceLevel", a4[] = "0",
             a5[] = "-ORBmaxGIOPConnectionPerServer", a6[] = "32";
        char* orbArgv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
        g_orb.orb = CORBA::ORB_init(orbArgc, orbArgv);
        CORBA::Object_var obj = g_orb.orb->resolve_initial_references("RootPOA");
        g_orb.poa = PortableServer::POA::_narrow(obj);
        PortableServer::POAManager_var manager = g_orb.poa->the_POAManager();
        manager->activate();
    }
    const std::string only = args.empty() ? "" : args[0];
    std::printf("Data-change subscriptions over IIOP on loopback\n");
    std::printf("  service module: %s\n", g_modulePath.c_str());
    bool ok = true;
    try {
        if (only.empty() || only == "start")
            ok = measureStart() && ok;
        if (only.empty() || only == "throughput")
            ok = measureThroughput() && ok;
        if (only.empty() || only == "cpu")
            ok = measureCpuShare() && ok;
        if (only.empty() || only == "fanout")
            ok = measureFanOut() && ok;
        if (only == "idle" && args.size() > 1) {
            ok = measureIdle(std::atoi(args[1].c_str())) && ok;
        } else if (only.empty() || only == "idle") {
            ok = measureIdle(1000) && ok;
            ok = measureIdle(9000) && ok;
        }
    } catch (const CORBA::Exception& ex) {
        std::fprintf(stderr, "subscribe_bench: CORBA %s\n", ex._name());
        ok = false;
    }
    g_orb.orb->destroy();
    return ok ? 0 : 1;
}
