// The batch read (function number 5) on the service side, from the request
// bytes to the reply bytes: decoding, address data, the connect-id cache, the
// one library call, the value conversion and the reply encoding. In process,
// against the simulated PLC, with every name already in the cache.
//
// Measured side by side in one run:
// - the cost per item of a batch of 100,000 against one of 1,000 (goal: about
//   1, the cost grows linearly with the batch);
// - the whole command against the library call alone on the same items, so
//   that the service's own share per item is visible;
// - the address data with its cached analysis alone, at both sizes, since its
//   lookups in a table of 100,000 names are what grows fastest.
// Per-item times are printed for information; they depend on the machine
// (goal: well under a microsecond per item).

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kovsim.h"
#include "rykovbase.h"
#include "rykovvaraccessdata.h"
#include "rykovvarfunctions.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvartrace.h"
#include "rykovvartypes.h"
#include "rytrc.h"

namespace {

constexpr int kBlockBytes = 50000; // two data blocks hold the 100,000 bytes
constexpr int kSmall = 1000;
constexpr int kLarge = 100000;

QByteArray program()
{
    QByteArray json = R"({"format": "kovsim-plc-program/1", "name": "batch bench", "blocks": [)";
    for (int db = 1; db <= 2; ++db) {
        if (db > 1)
            json += ",";
        json += QStringLiteral(R"({"number": %1, "name": "Bytes%1", "optimized": false, "members": [)"
                               R"({"name": "b", "type": "USINT", "array": [0, %2], "offset": 0}]})")
                    .arg(db)
                    .arg(kBlockBytes - 1)
                    .toUtf8();
    }
    json += "]}";
    return json;
}

QStringList names(int count)
{
    QStringList list;
    list.reserve(count);
    for (int i = 0; i < count; ++i)
        list.append(QStringLiteral("DB%1.DBB%2").arg(1 + i / kBlockBytes).arg(i % kBlockBytes));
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
    QByteArray oldSettings;
    KOVSim::PlcPtr plc;
    std::unique_ptr<ryKOVBase> base;
    std::unique_ptr<ryKovVarFunctions> functions;
    std::unique_ptr<RyKovVarSvcCommon> common;
    std::map<int, QByteArray> requests;

    bool start(std::string* error)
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
        for (int n : {kSmall, kLarge})
            requests[n] = readRequest(names(n));
        // Resolve every name once, so that the measured reads find them cached.
        QByteArray reply;
        int code = -1;
        RyKovVarSvcReadWriteCmd cmd(common.get());
        if (cmd.multiReadSync(requests[kLarge], 0, &reply, &code) != 0 || code != 7) {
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

Service* g_service = nullptr;

void BM_BatchReadCommand(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const QByteArray& request = g_service->requests[n];
    for (auto _ : state) {
        QByteArray reply;
        int code = -1;
        RyKovVarSvcReadWriteCmd cmd(g_service->common.get());
        const long result = cmd.multiReadSync(request, 0, &reply, &code);
        if (result != 0 || code != 7) {
            state.SkipWithError("the batch read did not answer 0");
            break;
        }
        benchmark::DoNotOptimize(reply.constData());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The library call alone, on records made once from the resolved items.
void BM_LibraryCallOnly(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    QVector<ryKOVVarAccessData> items(n);
    const QStringList list = names(n);
    std::unique_ptr<ryKovVarMultiItem[]> records(new ryKovVarMultiItem[n]);
    for (int i = 0; i < n; ++i) {
        items[i].setVarName(list[i]);
        g_service->functions->analyseAddress(&items[i]);
        items[i].fillLIDAddress(records[i]);
    }
    KOV::ClientSession* session = g_service->base->getSessionPtr();
    for (auto _ : state) {
        int handle = -1;
        if (session->get_variables_remote(static_cast<uint32_t>(n), records.get(), &handle, 1) != 0) {
            state.SkipWithError("the library call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The address analysis alone: named items resolved from the connect-id cache.
void BM_CachedAnalysisOnly(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const QStringList list = names(n);
    for (auto _ : state) {
        QVector<ryKOVVarAccessData> items(n);
        for (int i = 0; i < n; ++i) {
            items[i].setVarName(list[i]);
            if (g_service->functions->analyseAddress(&items[i]) != 0) {
                state.SkipWithError("a cached name did not resolve");
                return;
            }
        }
        benchmark::DoNotOptimize(items.constData());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Keeps the shortest time per item of every benchmark: on a machine that is
// busy with other work, the fastest repetition is the one least disturbed.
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
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "min")
                continue;
            const double items = std::stod(run.run_name.args);
            const double nsPerIteration = run.GetAdjustedRealTime() * 1e6; // reported in milliseconds
            if (items > 0)
                m_nsPerItem[run.run_name.function_name + "/" + run.run_name.args] = nsPerIteration / items;
        }
    }

    void printRatios() const
    {
        const std::string small = std::to_string(kSmall), large = std::to_string(kLarge);
        const double cmdSmall = get("BM_BatchReadCommand/" + small),
                     cmdLarge = get("BM_BatchReadCommand/" + large);
        const double libSmall = get("BM_LibraryCallOnly/" + small),
                     libLarge = get("BM_LibraryCallOnly/" + large);
        const double anaSmall = get("BM_CachedAnalysisOnly/" + small),
                     anaLarge = get("BM_CachedAnalysisOnly/" + large);
        std::printf("\nBatch read from request bytes to reply bytes, side by side in this run:\n");
        std::printf("  per item, %6s items: %8.1f ns (library call alone %6.1f ns, service %6.1f ns)\n",
                    small.c_str(), cmdSmall, libSmall, cmdSmall - libSmall);
        std::printf("  per item, %6s items: %8.1f ns (library call alone %6.1f ns, service %6.1f ns)\n",
                    large.c_str(), cmdLarge, libLarge, cmdLarge - libLarge);
        if (cmdSmall > 0 && cmdLarge > 0) {
            const double r = cmdLarge / cmdSmall;
            std::printf(
                "  cost per item, 100,000 / 1,000 items:        %6.2f x  (goal about 1, at most 1.5: %s)\n",
                r, r <= 1.5 ? "met" : "NOT met");
        }
        std::printf("  of which address data and cached analysis: %6.1f ns at %s, %6.1f ns at %s items\n",
                    anaSmall, small.c_str(), anaLarge, large.c_str());
        if (anaSmall > 0 && anaLarge > 0)
            std::printf("  cached analysis per item, 100,000 / 1,000:   %6.2f x\n", anaLarge / anaSmall);
        if (libSmall > 0 && cmdSmall > 0)
            std::printf("  whole command / library call, 1,000 items:   %6.2f x\n", cmdSmall / libSmall);
        if (m_failed)
            std::printf("  (a benchmark failed; see above)\n");
    }

private:
    double get(const std::string& name) const
    {
        const auto it = m_nsPerItem.find(name);
        return it == m_nsPerItem.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> m_nsPerItem;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Service service;
    std::string error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "multiread_bench: %s\n", error.c_str());
        return 1;
    }
    g_service = &service;
    const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
        {"BM_BatchReadCommand", BM_BatchReadCommand},
        {"BM_LibraryCallOnly", BM_LibraryCallOnly},
        {"BM_CachedAnalysisOnly", BM_CachedAnalysisOnly},
    };
    for (const auto& [name, function] : benchmarks) {
        auto* b = benchmark::RegisterBenchmark(name, function);
        b->Arg(kSmall)
            ->Arg(kLarge)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(9)
            ->ComputeStatistics(
                "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
            ->ReportAggregatesOnly(true);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    g_service = nullptr;
    service.stop();
    benchmark::Shutdown();
    return 0;
}
