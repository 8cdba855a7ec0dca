// What a disabled trace costs at the call site, measured side by side with a
// call of an empty out-of-line function, and printed as a ratio.
#include <benchmark/benchmark.h>

#include "rykovvartrace.h"

#include <cstdio>
#include <map>
#include <string>

RYKOVVAR_TRACE_FILE("trace_bench");

namespace {

__attribute__((noinline)) void emptyCall(unsigned value)
{
    asm volatile("" : : "r"(value) : "memory");
}

void BM_EmptyFunctionCall(benchmark::State& state)
{
    unsigned i = 0;
    for (auto _ : state) {
        emptyCall(++i);
    }
}
BENCHMARK(BM_EmptyFunctionCall);

void disabledBy(benchmark::State& state, unsigned word, bool off, unsigned code)
{
    RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, word, off);
    ryKovVarSvcTrcIsActive(0, 0x1); // registers the record, which now holds the configured word
    const QString text = QStringLiteral("never converted");
    unsigned i = 0;
    for (auto _ : state) {
        RYKOVVAR_TRACE(code, "%s ryKovVarFunctions::readVarSync: %s result 0x%08x", RYKOVVAR_QS(text), ++i);
        benchmark::ClobberMemory();
    }
    RyTrc::clearModuleConfig(ryKovVarSvcTrcModuleName);
}

void BM_DisabledTraceByLevel(benchmark::State& state)
{
    disabledBy(state, 0x1FFFFFFF, false, 0x20000401);
}
BENCHMARK(BM_DisabledTraceByLevel);

void BM_DisabledTraceByClass(benchmark::State& state)
{
    disabledBy(state, 0x7FFFFBFF, false, 0x20000401);
}
BENCHMARK(BM_DisabledTraceByClass);

void BM_DisabledTraceBySwitch(benchmark::State& state)
{
    disabledBy(state, 0x7FFFFFFF, true, 0x20000401);
}
BENCHMARK(BM_DisabledTraceBySwitch);

// An enabled trace into a sink that drops the line: formatting and the line
// assembly without the cost of a file.
void BM_EnabledTraceToDroppingSink(benchmark::State& state)
{
    RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, 0x7FFFFFFF);
    RyTrcSink previous = RyTrc::setSink([](const RyTrcEntry&) {});
    const QString text = QStringLiteral("DB10.DBW4");
    unsigned i = 0;
    for (auto _ : state) {
        RYKOVVAR_TRACE(0x20000401, "%s ryKovVarFunctions::readVarSync: %s result 0x%08x", RYKOVVAR_QS(text),
                       ++i);
    }
    RyTrc::setSink(std::move(previous));
    RyTrc::clearModuleConfig(ryKovVarSvcTrcModuleName);
}
BENCHMARK(BM_EnabledTraceToDroppingSink);

// Keeps the time per iteration of every run for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.iterations > 0) {
                m_perIteration[run.benchmark_name()] =
                    run.GetAdjustedRealTime(); // in the run's time unit, the same for all runs here
            }
        }
    }
    void printRatios() const
    {
        const auto base = m_perIteration.find("BM_EmptyFunctionCall");
        if (base == m_perIteration.end() || base->second <= 0) {
            return;
        }
        std::printf("\nCost relative to one call of an empty out-of-line function:\n");
        for (const auto& entry : m_perIteration) {
            if (entry.first != base->first) {
                std::printf("  %-34s %6.2f x\n", entry.first.c_str(), entry.second / base->second);
            }
        }
    }

private:
    std::map<std::string, double> m_perIteration;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
