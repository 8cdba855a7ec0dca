// The batch read (function number 5) on the service side, from the request
// bytes to the reply bytes: decoding, the connect-id cache, the one library
// call, the values and the reply encoding. In process, against the simulated
// PLC, reading words as the IIOP benchmark does, every name already cached.
//
// Measured in interleaved pairs (the simulated PLC's batch call alone on the
// same words, the whole command), medians over the pairs:
// - the whole command per item, at 1,000, 10,000 and 100,000 words;
// - the simulated PLC's share per item, measured on its own, so that the
//   service's own share (command minus simulated PLC) is visible;
// - the service's share per item at 100,000 against 1,000.
// Then, once, the memory the connect-id cache holds per name with 100,000
// names cached (goal: at most 200 bytes), counted by the allocator.
//
// Per-item times depend on the machine and on other work running on it.
// Options: --quick (fewer pairs), --only=N (one batch size).

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kovsim.h"
#include "rykovbase.h"
#include "rykovvaraccessdata.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvartrace.h"
#include "rykovvartypes.h"
#include "rytrc.h"

namespace {

constexpr int kWords = 100000;
const int kSizes[] = {1000, 10000, 100000};

using Clock = std::chrono::steady_clock;

QByteArray program()
{
    return QStringLiteral(R"({"format": "kovsim-plc-program/1", "name": "batch bench", "blocks": [)"
                          R"({"number": 1, "name": "Bench", "optimized": false, "members": [)"
                          R"({"name": "low", "type": "WORD", "array": [0, %1], "offset": 0},)"
                          R"({"name": "high", "type": "WORD", "array": [0, %1], "offset": %2}]}]})")
        .arg(kWords / 2 - 1)
        .arg(kWords)
        .toUtf8();
}

QString wordName(int i)
{
    return QStringLiteral("DB1.DBW%1").arg(2 * i);
}

QStringList names(int count)
{
    QStringList list;
    list.reserve(count);
    for (int i = 0; i < count; ++i)
        list.append(wordName(i));
    return list;
}

QByteArray readRequest(const QStringList& addresses)
{
    QVector<RyKovVarReadSpecType> specs;
    specs.reserve(addresses.size());
    for (const QString& a : addresses)
        specs.append(RyKovVarReadSpecType(a, 0));
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(RyKovVarStreamVersion);
    s << QStringLiteral("PLC1") << specs;
    return bytes;
}

struct Service
{
    QTemporaryDir dir;
    KOVSim::PlcPtr plc;
    std::unique_ptr<ryKOVBase> base;
    std::unique_ptr<ryKovVarFunctions> functions;
    std::unique_ptr<RyKovVarSvcCommon> common;
    std::map<int, QByteArray> requests;

    bool start(int largest, std::string* error)
    {
        const QString settings = dir.path() + QStringLiteral("/bench.ini");
        QFile f(settings);
        if (!f.open(QIODevice::WriteOnly)) {
            *error = "cannot write the settings file";
            return false;
        }
        f.write("[kov]\ntargets\\PLC1=bench.json\n[rykovvar]\nCACHE_MODE\\cache_mode=1\n");
        f.close();
        qputenv("RYHMI_SETTINGS", settings.toLocal8Bit());
        // Errors only, as a service runs in production; the lines go nowhere.
        RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, 0x00000401u);
        RyTrc::setSink([](const RyTrcEntry&) {});

        KOVSim::LoadError loadError;
        plc = KOVSim::loadProgramText(program(), QStringLiteral("batch bench"), &loadError);
        if (!plc) {
            *error = loadError.toString().toStdString();
            return false;
        }
        KOVSim::setTarget(QStringLiteral("PLC1"), plc);
        base = std::make_unique<ryKOVBase>(QStringLiteral("KovVarSvc"));
        functions = std::make_unique<ryKovVarFunctions>(base.get());
        common = std::make_unique<RyKovVarSvcCommon>(functions.get());
        if (common->EnsureOnline(QStringLiteral("PLC1")) != 0) {
            *error = "the simulated PLC did not connect";
            return false;
        }
        for (int n : kSizes)
            requests[n] = readRequest(names(n));
        // Resolve every name once, so that the measured reads find them cached.
        QByteArray reply;
        int code = -1;
        RyKovVarSvcReadWriteCmd cmd(common.get());
        if (cmd.multiReadSync(requests[largest], 0, &reply, &code) != 0 || code != 7) {
            *error = "the warm-up read failed";
            return false;
        }
        return true;
    }

    void stop()
    {
        common.reset();
        base->unregisterToPLCState(functions.get());
        functions.reset();
        base.reset();
        KOVSim::removeTarget(QStringLiteral("PLC1"));
        RyTrc::setSink({});
        RyTrc::clearModuleConfig(ryKovVarSvcTrcModuleName);
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Figures
{
    double command = 0; // ns per item, median
    double library = 0; // ns per item, median
    double service = 0; // ns per item, median over the pairs of (command - library)
    int pairs = 0;
    bool failed = false;
};

// The simulated PLC's batch call on records filled from the resolved words,
// and the whole command, in interleaved pairs.
Figures measure(Service& s, int n, int pairs)
{
    Figures f;
    const QStringList list = names(n);
    std::unique_ptr<ryKovVarMultiItem[]> records(new ryKovVarMultiItem[n]);
    for (int i = 0; i < n; ++i) {
        ryKOVVarAccessData item;
        item.setVarName(list[i]);
        s.functions->analyseAddress(&item);
        item.fillLIDAddress(records[i]);
    }
    KOV::ClientSession* session = s.base->getSessionPtr();
    const QByteArray& request = s.requests[n];

    auto library = [&]() {
        const Clock::time_point t0 = Clock::now();
        int handle = -1;
        if (session->get_variables_remote(static_cast<uint32_t>(n), records.get(), &handle, 1) != 0)
            f.failed = true;
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
    };
    auto command = [&]() {
        const Clock::time_point t0 = Clock::now();
        {
            QByteArray reply;
            int code = -1;
            RyKovVarSvcReadWriteCmd cmd(s.common.get());
            if (cmd.multiReadSync(request, 0, &reply, &code) != 0 || code != 7)
                f.failed = true;
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
    };

    for (int i = 0; i < 3; ++i) {
        library();
        command();
    }
    std::vector<double> c, l, d;
    for (int i = 0; i < pairs && !f.failed; ++i) {
        double tl = 0, tc = 0;
        if (i % 2 == 0) {
            tl = library();
            tc = command();
        } else {
            tc = command();
            tl = library();
        }
        c.push_back(tc);
        l.push_back(tl);
        d.push_back(tc - tl);
    }
    f.command = median(c);
    f.library = median(l);
    f.service = median(d);
    f.pairs = static_cast<int>(d.size());
    return f;
}

size_t heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// What a connect-id cache holds with <n> names stored as the analysis stores
// them, after the address data they came from is gone.
double cacheBytesPerName(int n)
{
    const size_t before = heapInUse();
    auto cache = std::make_unique<ryKOVVarConnectIdCache>(true);
    {
        QVector<ryKOVVarAccessData> items(n);
        for (int i = 0; i < n; ++i) {
            items[i].setVarName(wordName(i));
            items[i].extractAddressString();
            items[i].getAddressBlock()->words[0] = 0x8A0E0001u; // the block's object id
        }
        for (int i = 0; i < n; ++i)
            cache->insertAddress(&items[i]);
    }
    malloc_trim(0);
    const size_t after = heapInUse();
    const int stored = cache->getAddressCount() - ryKOVVarConnectIdCache::predefinedAddressCount();
    cache.reset();
    return stored > 0 ? static_cast<double>(after - before) / stored : 0.0;
}

} // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    int only = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
            only = std::atoi(argv[i] + 7);
        } else {
            std::fprintf(stderr, "usage: multiread_bench [--quick] [--only=1000|10000|100000]\n");
            return 2;
        }
    }
    std::printf("Connect-id cache with %d names: ", kWords);
    std::fflush(stdout);
    const double perName = cacheBytesPerName(kWords);
    std::printf("%.0f bytes per name (goal <= 200: %s)\n\n", perName, perName <= 200.0 ? "met" : "NOT met");

    Service service;
    std::string error;
    if (!service.start(only != 0 ? only : kWords, &error)) {
        std::fprintf(stderr, "multiread_bench: %s\n", error.c_str());
        return 1;
    }
    std::printf("Batch read of cached words from request bytes to reply bytes, in process; interleaved\n"
                "pairs (simulated PLC's batch call alone, whole command), medians; ns per item:\n");
    std::map<int, Figures> figures;
    bool failed = false;
    for (int n : kSizes) {
        if (only != 0 && n != only)
            continue;
        const int pairs = quick ? 5 : (n <= 1000 ? 401 : n <= 10000 ? 61 : 15);
        const Figures f = measure(service, n, pairs);
        figures[n] = f;
        failed = failed || f.failed;
        std::printf(
            "  %6d words: command %7.1f, simulated PLC %7.1f, service's own share %7.1f  (%d pairs)\n", n,
            f.command, f.library, f.service, f.pairs);
    }
    if (figures[1000].service > 0)
        std::printf("  service's share per item, 100,000 / 1,000 words: %.2f x\n",
                    figures[100000].service / figures[1000].service);
    if (failed)
        std::printf("  (a call failed; the figures above are not valid)\n");
    service.stop();
    return failed ? 1 : 0;
}
