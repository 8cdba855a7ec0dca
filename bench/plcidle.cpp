// Idle subscriptions on the simulated PLC, in process, without the service:
//
//     plcidle_bench <idle subscriptions> [seconds]
//
// One session holds <idle> subscriptions of one byte each at an update rate of
// 1 s, none of whose values ever changes, and one "new client" subscription at
// 250 ms on a counter that steps every 50 ms, so that it is due a notice every
// period (4 per second). Per one-second window it measures the process's CPU
// share (user and system time over wall time; 1.0 is one full core) and the
// new subscription's notices; it prints the medians. The windows start once
// every subscription has had its first notice.
//
// Compare two builds by running them in turn on the same counts, e.g.
//     for i in 1 2 3; do old/plcidle_bench 9000; new/plcidle_bench 9000; done
//
// Objects: the PLC, the session and the callbacks belong to main; the notice
// counters are atomics written by the session's callback thread.

#include "kov.h"
#include "kovsim.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

QByteArray program(int idle)
{
    const QByteArray bytes = QByteArray::number(std::max(idle, 1) - 1);
    return QByteArray(
               "{\"blocks\": ["
               "{\"number\": 1, \"name\": \"Idle\", \"members\": [{\"name\": \"b\", \"type\": \"BYTE\","
               " \"array\": [0, ") +
           bytes +
           "]}]},"
           "{\"number\": 2, \"name\": \"Live\", \"members\": [{\"name\": \"v\", \"type\": \"INT\","
           " \"generator\": {\"kind\": \"counter\", \"period\": 50}}]}]}";
}

struct Counter : KOV::IServiceCallback
{
    std::atomic<int> notices{0};
    std::atomic<int> confirmed{0};
    void callback_download_object(const KOV::ServiceCBData&, KOV::Object*, uint32_t, uint32_t) override
    {
        ++confirmed;
    }
    void callback_notice(const KOV::ServiceCBData&, KOV::Object*, uint32_t) override { ++notices; }
};

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool subscribe(KOV::ClientSession& s, Counter& cb, uint32_t rate, KOV::Rid oid, std::vector<uint32_t> lids)
{
    KOV::Subscription* sub = nullptr;
    if (s.create_subscription(&sub, 0x35, &cb, 0, 0) != 0 || sub->set_update_rate(rate) != 0)
        return false;
    uint32_t handle = 0;
    if (sub->add_subscription_item(&handle, oid, uint32_t(lids.size()), lids.data(), 0, 0, nullptr, 0) != 0)
        return false;
    return s.download_subscription_cb(sub, 0, &cb, 0) == KOV::kovDownloadAccepted;
}

} // namespace

int main(int argc, char** argv)
{
    const int idle = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 7;
    KOVSim::LoadError err;
    KOVSim::PlcPtr plc = KOVSim::loadProgramText(program(idle), "plcidle", &err);
    if (!plc) {
        std::fprintf(stderr, "%s\n", err.toString().toLocal8Bit().constData());
        return 1;
    }
    KOV::Result r = 0;
    KOV::ClientSession* session = plc->connect(KOV::LoginData(), nullptr, &r);
    if (session == nullptr)
        return 1;
    Counter idleCb;
    Counter liveCb;
    for (int i = 0; i < idle; ++i) {
        if (!subscribe(*session, idleCb, 1000, KOV::Rid(0x8A0E0001),
                       {KOV::Lid_DBAbsolute, KOV::Lid_AbsoluteAccess, uint32_t(i), 1}))
            return 1;
    }
    while (idleCb.notices.load() < idle)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The new client's subscription, after the idle ones have settled.
    if (!subscribe(*session, liveCb, 250, KOV::Rid(0x8A0E0002), {KOV::Lid_ValueActual, 1}))
        return 1;
    while (liveCb.notices.load() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::vector<double> cpu;
    std::vector<double> rate;
    for (int w = 0; w < seconds; ++w) {
        const Clock::time_point t0 = Clock::now();
        const double c0 = cpuSeconds();
        const int n0 = liveCb.notices.load();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu.push_back((cpuSeconds() - c0) / wall);
        rate.push_back((liveCb.notices.load() - n0) / wall);
    }
    std::printf(
        "idle subscriptions %d: CPU %.3f cores, new client's notices %.2f/s (medians of %d windows)\n", idle,
        median(cpu), median(rate), seconds);
    delete session;
    return 0;
}
