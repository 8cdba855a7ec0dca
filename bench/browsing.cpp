// The browsing job against the simulated PLC, in process: a program of 1,000
// data blocks with 100 members each, from the first cancel check to the
// data-model file on disk (pauses off, as with "waitforMSecBrowsing" 0).
//
// Measured in interleaved rounds, medians reported:
// - the whole job at 1,000 blocks (goal: under 2 s of the job's own work),
//   and the library's share of it: the same explores and member reads
//   without building a document;
// - the job at 100 blocks against 1,000, per block (goal: about 1: the cost
//   grows linearly with the program);
// - the heap the job needs beyond the document it ends with, at both sizes
//   (goal: the same at both: the walk's memory does not grow with the number
//   of blocks), and the document itself, for information.
//
// Heap figures come from this program's own malloc family, which counts the
// bytes in use and their peak (it hands every call on to the C library's).

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QRecursiveMutex>
#include <QTemporaryDir>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kovsim.h"
#include "rykovbase.h"
#include "rykovvarbrowsing.h"
#include "rykovvartrace.h"
#include "rytrc.h"

// ---------------------------------------------------------------------------
// Heap accounting: every allocation of the process passes here.

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<long long> g_inUse{0};
std::atomic<long long> g_peak{0};

void counted(void* p)
{
    if (p == nullptr)
        return;
    const long long now = g_inUse.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void uncounted(void* p)
{
    if (p != nullptr)
        g_inUse.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

} // namespace

extern "C" {
void* malloc(size_t n)
{
    void* p = __libc_malloc(n);
    counted(p);
    return p;
}
void* calloc(size_t n, size_t size)
{
    void* p = __libc_calloc(n, size);
    counted(p);
    return p;
}
void* realloc(void* old, size_t n)
{
    uncounted(old);
    void* p = __libc_realloc(old, n);
    counted(p != nullptr ? p : (n == 0 ? nullptr : old));
    return p;
}
void free(void* p)
{
    uncounted(p);
    __libc_free(p);
}
void* memalign(size_t alignment, size_t n)
{
    void* p = __libc_memalign(alignment, n);
    counted(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t n)
{
    return memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n)
{
    *out = memalign(alignment, n);
    return *out != nullptr ? 0 : ENOMEM;
}
}

namespace {

constexpr int kSmall = 100;
constexpr int kLarge = 1000;
constexpr int kMembers = 100;
constexpr int kRounds = 5;

// A block's 100 members: elementary types of every size, arrays, strings, a
// date and time, and two members of one struct type that every block shares.
QByteArray program(int blocks)
{
    static const char* const kTypes[] = {"INT", "DINT", "REAL", "BOOL", "LREAL", "UDINT", "WORD", "USINT"};
    QByteArray json = R"({"format": "kovsim-plc-program/1",
        "types": {"Motor": {"members": [{"name": "speed", "type": "REAL"}, {"name": "on", "type": "BOOL"},
                                         {"name": "hours", "type": "UDINT"}]}},
        "blocks": [)";
    for (int b = 1; b <= blocks; ++b) {
        json += (b > 1 ? "," : "") +
                QStringLiteral(R"({"number": %1, "name": "Block%1", "optimized": true, )").arg(b).toUtf8() +
                R"("members": [)";
        for (int m = 0; m < kMembers; ++m) {
            QByteArray member = "{\"name\": \"m" + QByteArray::number(m) + "\", ";
            if (m == 0 || m == 1)
                member += R"("type": "Motor"})";
            else if (m % 20 == 2)
                member += R"("type": "INT", "array": [-5, 4]})";
            else if (m % 30 == 3)
                member += R"("type": "STRING", "length": 16})";
            else if (m == 4)
                member += R"("type": "DATE_AND_TIME"})";
            else
                member += "\"type\": \"" + QByteArray(kTypes[m % 8]) + "\"}";
            json += (m > 0 ? "," : "") + member;
        }
        json += "]}";
    }
    json += "]}";
    return json;
}

struct Target
{
    KOVSim::PlcPtr plc;
    std::unique_ptr<ryKOVBase> base;
};

struct Sample
{
    double seconds = 0;
    long long documentBytes = 0;  // held by the finished job
    long long transientBytes = 0; // needed on top of that at the peak
};

struct Bench
{
    QTemporaryDir dir;
    Target small, large;
    std::vector<Sample> smallJobs, largeJobs, largeLibrary;

    bool start(std::string* error)
    {
        const QString settings = dir.path() + QStringLiteral("/bench.ini");
        QFile f(settings);
        if (!f.open(QIODevice::WriteOnly)) {
            *error = "cannot write the settings file";
            return false;
        }
        f.write(
            "[kov]\ntargets\\SMALL=small.json\ntargets\\LARGE=large.json\n[ryhmi]\ndirectories\\syscache=" +
            QFile::encodeName(dir.path()) + "/syscache\n");
        f.close();
        qputenv("RYHMI_SETTINGS", settings.toLocal8Bit());
        // Errors only, as a service runs in production; the lines go nowhere.
        RyTrc::setModuleConfig(ryKovVarSvcTrcModuleName, 0x00000401u);
        RyTrc::setSink([](const RyTrcEntry&) {});
        return connect(small, "SMALL", kSmall, error) && connect(large, "LARGE", kLarge, error);
    }

    bool connect(Target& t, const char* name, int blocks, std::string* error)
    {
        KOVSim::LoadError loadError;
        t.plc = KOVSim::loadProgramText(program(blocks), QString::fromLatin1(name), &loadError);
        if (!t.plc) {
            *error = loadError.toString().toStdString();
            return false;
        }
        KOVSim::setTarget(QString::fromLatin1(name), t.plc);
        t.base = std::make_unique<ryKOVBase>(QStringLiteral("KovVarSvc"));
        KOV::LoginData login;
        if (t.base->connect(name, static_cast<int>(std::strlen(name)), "", 0, login) != 0) {
            *error = std::string("the simulated PLC ") + name + " did not connect";
            return false;
        }
        return true;
    }

    void stop()
    {
        small.base.reset();
        large.base.reset();
        KOVSim::clearTargets();
        RyTrc::setSink({});
        RyTrc::clearModuleConfig(ryKovVarSvcTrcModuleName);
    }

    // One job from its first check to the file, on this thread.
    static bool job(ryKOVBase* base, Sample& sample)
    {
        QRecursiveMutex mutex;
        const long long before = g_inUse.load();
        g_peak.store(before);
        const auto t0 = std::chrono::steady_clock::now();
        auto j = std::make_unique<RyKovVarBrowsing>(base, &mutex, true, 0);
        const int result = j->doBrowsingForPlcData();
        sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long long after = g_inUse.load();
        sample.documentBytes = after - before;
        sample.transientBytes = g_peak.load() - after;
        return result == 0;
    }

    // The library's part of a job alone: the same explores and member reads,
    // no document.
    static bool library(ryKOVBase* base, Sample& sample)
    {
        const auto t0 = std::chrono::steady_clock::now();
        KOV::ClientSession* s = base->getSessionPtr();
        KOV::ExploreItem item;
        item.m_ridWord = 8;
        item.m_value.set_value(KOV::Rid(0x0A0E), false);
        const KOV::Aid aids[4] = {0xE9, 0x9D9, 0x1E99, 0x20D6};
        KOV::Object* head = nullptr;
        int io = -1;
        if (s->explore(3, 0, 1, 1, &item, 4, aids, &head, &io, 1, 0, 0, 0, 0) != 0)
            return false;
        unsigned long long sink = 0;
        while (head != nullptr) {
            KOV::Object* o = head;
            KOV::Object::s_remove_object_from_list(head, o);
            KOV::String name;
            o->get_name(name);
            KOV::Value description;
            const KOV::Aid d = 0x1E99;
            KOV::Rid rid(0);
            o->get_variable_subrange(1, &d, description, 0, 0, true, nullptr, 0);
            description.get_value(rid, false);
            KOV::Object* ti = nullptr;
            if (s->explore(rid, &ti, &io, 0x40, 0, 0, 0, 0, 0, 0) != 0)
                return false;
            sink += walk(s, kovCastToTypeInfo(ti));
            ti->get_parent_Object()->delete_child_object(ti, nullptr, nullptr, 0);
            o->delete_object();
        }
        KOV::Object* container = nullptr;
        s->get_proxy_object_root()->get_object_from_id(0x219, container, 0, 3, false);
        while (KOV::Object* c = container->get_firstchild_Object())
            container->delete_child_object(c, nullptr, nullptr, 0);
        benchmark::DoNotOptimize(sink);
        sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return true;
    }

    static unsigned long long walk(KOV::ClientSession* s, const KOV::TypeInfo* ti)
    {
        unsigned long long n = 0;
        for (auto m = ti->get_first_member(); m.is_valid(); m.get_next()) {
            n += std::strlen(m.get_name()) + m.get_cvt() + m.get_sdt() + m.get_array_vt() + m.get_count(0) +
                 static_cast<unsigned>(m.get_lower_bound(0)) + m.get_Flag_HmiAccessible() +
                 m.get_Flag_HmiReadOnly() + m.get_Flag_HmiVisible();
            if (static_cast<uint32_t>(m.get_typeinfo_rid()) == 0)
                continue;
            const KOV::TypeInfo* p = m.get_typeinfo_ptr(ti);
            if (p == nullptr) {
                KOV::Object* loaded = nullptr;
                int io = -1;
                s->explore(m.get_typeinfo_rid(), &loaded, &io, 0x40, 0, 0, 0, 0, 0, 0);
                p = m.get_typeinfo_ptr(ti);
            }
            if (p != nullptr)
                n += walk(s, p);
        }
        return n;
    }
};

Bench* g_bench = nullptr;

// One round: the small job, the large job, the large library walk.
void BM_BrowsingRounds(benchmark::State& state)
{
    for (auto _ : state) {
        Sample s, l, lib;
        if (!Bench::job(g_bench->small.base.get(), s) || !Bench::job(g_bench->large.base.get(), l) ||
            !Bench::library(g_bench->large.base.get(), lib)) {
            state.SkipWithError("a browsing job failed");
            break;
        }
        g_bench->smallJobs.push_back(s);
        g_bench->largeJobs.push_back(l);
        g_bench->largeLibrary.push_back(lib);
    }
}

template <class F> double median(const std::vector<Sample>& samples, F field)
{
    std::vector<double> v;
    for (const Sample& s : samples)
        v.push_back(static_cast<double>(field(s)));
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void printSummary(const Bench& b)
{
    const auto secs = [](const Sample& s) { return s.seconds; };
    const auto doc = [](const Sample& s) { return s.documentBytes; };
    const auto extra = [](const Sample& s) { return s.transientBytes; };
    const double smallS = median(b.smallJobs, secs), largeS = median(b.largeJobs, secs);
    const double libS = median(b.largeLibrary, secs);
    const double mb = 1024.0 * 1024.0;
    std::printf("\nBrowsing %d members per block, medians of %zu interleaved rounds:\n", kMembers,
                b.largeJobs.size());
    std::printf("  job, %4d blocks:                       %8.3f s  (goal under 2 s: %s)\n", kLarge, largeS,
                largeS < 2.0 ? "met" : "NOT met");
    std::printf("    of which the library's explores and reads %6.3f s, the job's own work %6.3f s\n", libS,
                largeS - libS);
    std::printf("  job, %4d blocks:                       %8.3f s\n", kSmall, smallS);
    if (smallS > 0)
        std::printf("  cost per block, %d / %d blocks:       %8.2f x  (goal about 1)\n", kLarge, kSmall,
                    (largeS / kLarge) / (smallS / kSmall));
    const double smallExtra = median(b.smallJobs, extra), largeExtra = median(b.largeJobs, extra);
    std::printf("  heap beyond the document, %4d blocks:  %8.2f MB\n", kSmall, smallExtra / mb);
    std::printf(
        "  heap beyond the document, %4d blocks:  %8.2f MB  (goal: not growing with the blocks: %s)\n",
        kLarge, largeExtra / mb, largeExtra <= 2.0 * std::max(smallExtra, 1.0 * mb) ? "met" : "NOT met");
    std::printf("  the document, %4d / %4d blocks:       %8.1f / %.1f MB (%.0f bytes per member)\n", kSmall,
                kLarge, median(b.smallJobs, doc) / mb, median(b.largeJobs, doc) / mb,
                median(b.largeJobs, doc) / (double(kLarge) * kMembers));
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Bench bench;
    std::string error;
    if (!bench.start(&error)) {
        std::fprintf(stderr, "browsing_bench: %s\n", error.c_str());
        return 1;
    }
    g_bench = &bench;
    benchmark::RegisterBenchmark("BM_BrowsingRounds", BM_BrowsingRounds)
        ->Iterations(kRounds)
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    printSummary(bench);
    g_bench = nullptr;
    bench.stop();
    benchmark::Shutdown();
    return 0;
}
