// Address resolution against the simulated PLC: data-block and area object
// ids, symbols with their target types, the area fallbacks, what the
// connect-id cache spares (and what it drops after a clearing), and the
// special reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "rykovvaraccessdata.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"
#include "rykovvarsvccmd.h"
#include "rytrc.h"
#include "simplc_fixture.h"
#include "testhelpers.h"

using KOVSim::Op;

namespace {

constexpr qint32 kBlockNotFound = static_cast<qint32>(0x80000122u);
constexpr qint32 kNotResolved = static_cast<qint32>(0x80000022u);
constexpr qint32 kArrayNotSupported = static_cast<qint32>(0x80000021u);

ryKOVVarAccessData named(const char* name)
{
    ryKOVVarAccessData d;
    d.setVarName(QString::fromUtf8(name));
    return d;
}

std::vector<quint32> lidsOf(const ryKOVVarAccessData& d)
{
    const KOV::_LIDAddress* a = d.getAddressBlock();
    return std::vector<quint32>(a->words + 2, a->words + 2 + a->words[1]);
}

class Resolution : public SimPlcTest
{
protected:
    void SetUp() override
    {
        SimPlcTest::SetUp();
        functions(); // reads the settings now
        plc().resetCallCounts();
    }
    ryKOVVarConnectIdCache* cache() { return functions().getConnectIdCache(); }

    // The object id the PLC gives a member of a data block.
    quint32 ridOfBlockMember(const char* path)
    {
        KOV::AddressResolveList list;
        int handle = -1;
        EXPECT_EQ(session()->resolve_address(KOV::String(path), list, &handle), 0);
        KOV::_LIDAddress a{};
        EXPECT_EQ(list.getNumber(), 1u);
        if (list.getNumber() == 1)
            list.getAddress(0, a);
        return a.words[0];
    }
};

class ResolutionNoCache : public Resolution
{
protected:
    QByteArray extraSettings() const override { return "[rykovvar]\nCACHE_MODE\\cache_mode=0\n"; }
};

} // namespace

// ---------------------------------------------------------------------------
// Absolute addresses

TEST_F(Resolution, DataBlockRidsCostOneListingForTheWholeCache)
{
    ASSERT_NE(cache(), nullptr);
    ASSERT_EQ(cache()->getRIDCount(), 0);
    const quint32 rid5 = ridOfBlockMember("ASRoot.PLCProgram.Data5:ValueActual.w0");
    plc().resetCallCounts();

    ryKOVVarAccessData w0 = named("DB5.DBW0");
    ASSERT_EQ(functions().analyseAddress(&w0), 0);
    EXPECT_EQ(w0.getAddressBlock()->words[0], rid5);
    EXPECT_EQ(plc().callCount(Op::Explore), 1);
    EXPECT_EQ(cache()->getRIDCount(), 2); // every data block of the program

    ryKOVVarAccessData b2 = named("DB5.DBB2");
    ASSERT_EQ(functions().analyseAddress(&b2), 0);
    EXPECT_EQ(b2.getAddressBlock()->words[0], rid5);
    EXPECT_EQ(plc().callCount(Op::Explore), 1);
    EXPECT_EQ(sim().totalCalls(), 1);

    // The address reaches the bytes of the member: 1234 = 0x04D2, big-endian.
    ryKovVarMultiItem item;
    w0.fillLIDAddress(item);
    KOV::Value v;
    int handle = -1;
    ASSERT_EQ(session()->get_variable_subrange_remote(item.m_oid, item.m_lidCount, item.m_lids, &v, &handle,
                                                      0, 0, 0, 1),
              0);
    KOV::Blob blob;
    ASSERT_EQ(v.get_value(blob, true), 0);
    ASSERT_EQ(blob.get_length(), 2u);
    EXPECT_EQ(blob.get_data_ptr(0)[0], 0x04);
    EXPECT_EQ(blob.get_data_ptr(0)[1], 0xD2);
}

// A clearing (the PLC went down, the program changed) while the PLC answers:
// the analysis succeeds, but nothing it learnt of the old program is cached.
// The clearing comes from the PLC's call hook, at the start of the call: for a
// symbol its resolve, for a data-block address the listing of the blocks.
TEST_F(Resolution, WhatWasResolvedBeforeAClearingIsNotCached)
{
    struct Case
    {
        const char* name;
        Op clearedAt;
    } cases[] = {
        {"Data5.w0", Op::ResolveAddress},
        {"DB5.DBW0", Op::Explore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache()->clearAllData(true);
        bool cleared = false;
        plc().setCallHook(c.clearedAt, [&](int) {
            if (!cleared) {
                cleared = true;
                cache()->clearAllData(true);
            }
        });
        ryKOVVarAccessData d = named(c.name);
        EXPECT_EQ(functions().analyseAddress(&d), 0);
        plc().setCallHook(c.clearedAt, {});
        ASSERT_TRUE(cleared);
        EXPECT_NE(d.getAddressBlock()->words[0], 0u);
        EXPECT_FALSE(cache()->isAddressInCache(QString::fromUtf8(c.name)));
        EXPECT_EQ(cache()->getRIDCount(), 0);

        // Resolved again without a clearing, it is cached.
        ryKOVVarAccessData again = named(c.name);
        EXPECT_EQ(functions().analyseAddress(&again), 0);
        EXPECT_TRUE(cache()->isAddressInCache(QString::fromUtf8(c.name)));
    }
}

TEST_F(ResolutionNoCache, EveryNewAddressObjectCostsOneBlockExplore)
{
    ASSERT_EQ(functions().getConnectIdCache(), nullptr);
    ryKOVVarAccessData first = named("DB5.DBW0");
    ASSERT_EQ(functions().analyseAddress(&first), 0);
    EXPECT_EQ(plc().callCount(Op::Explore), 1);

    // An object that already carries its object id is not looked up again.
    ASSERT_EQ(functions().analyseAddress(&first), 0);
    EXPECT_EQ(plc().callCount(Op::Explore), 1);

    for (int i = 2; i <= 4; ++i) {
        ryKOVVarAccessData again = named("DB5.DBW0");
        ASSERT_EQ(functions().analyseAddress(&again), 0);
        EXPECT_EQ(again.getAddressBlock()->words[0], first.getAddressBlock()->words[0]);
        EXPECT_EQ(plc().callCount(Op::Explore), i);
    }
    EXPECT_EQ(sim().totalCalls(), 4);
}

TEST_F(Resolution, AreaAddressesNeedNoLibraryCall)
{
    struct Case
    {
        const char* name;
        quint32 rid;
    } cases[] = {{"MW10", 0x52}, {"IB0", 0x50}, {"QB0", 0x51}, {"M4.1", 0x52}, {"E2.0", 0x50}, {"AW2", 0x51}};
    for (const Case& c : cases) {
        ryKOVVarAccessData d = named(c.name);
        EXPECT_EQ(functions().analyseAddress(&d), 0) << c.name;
        EXPECT_EQ(d.getAddressBlock()->words[0], c.rid) << c.name;
        EXPECT_TRUE(cache()->isAddressInCache(QString::fromLatin1(c.name))) << c.name;
    }
    EXPECT_EQ(sim().totalCalls(), 0);
}

// An absolute address taken from the cache is the address its first
// analysis made: the same width, bit, byte count and array length, so a value
// refused the first time is refused from the cache too (a bit array is no
// Bool, and its byte array has the array's length).
TEST_F(Resolution, CachedAbsoluteAddressesAcceptWhatTheFirstAnalysisAccepted)
{
    const char* const names[] = {"DB5.DBX0.0[16]", "DB5.DBX3.2[9]", "M0.0[2]", "M4.1[8]", "DB5.DBX3.0",
                                 "DB5.DBX3.0[1]",  "DB5.DBB0[4]",   "MW2[3]",  "MB1",     "DB5.DBD4"};
    const QVariant values[] = {QVariant(true),
                               QVariant(QByteArray(1, '\x01')),
                               QVariant(QByteArray(2, '\x01')),
                               QVariant(QByteArray(3, '\x01')),
                               QVariant(QByteArray(4, '\x01')),
                               QVariant(QByteArray(6, '\x01')),
                               QVariant(1)};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ryKOVVarAccessData first = named(name);
        ASSERT_EQ(functions().analyseAddress(&first), 0);
        ASSERT_TRUE(cache()->isAddressInCache(QString::fromLatin1(name)));

        plc().resetCallCounts();
        ryKOVVarAccessData cached = named(name);
        ASSERT_EQ(functions().analyseAddress(&cached), 0);
        EXPECT_EQ(sim().totalCalls(), 0) << "taken from the cache";
        EXPECT_EQ(cached.isAbsoluteAddress(), first.isAbsoluteAddress());
        EXPECT_EQ(cached.getOffset(), first.getOffset());
        EXPECT_EQ(cached.getBit(), first.getBit());
        EXPECT_EQ(cached.getSizeInBits(), first.getSizeInBits());
        EXPECT_EQ(cached.getSizeInBytes(), first.getSizeInBytes());
        EXPECT_EQ(cached.isArray(), first.isArray());
        EXPECT_EQ(cached.getArrayLength(), first.getArrayLength());
        EXPECT_EQ(std::memcmp(cached.getAddressBlock()->words, first.getAddressBlock()->words,
                              sizeof(KOV::_LIDAddress)),
                  0);
        for (const QVariant& v : values) {
            KOV::Value a;
            KOV::Value b;
            EXPECT_EQ(ryKovVarFunctions::QVariant2KOVVariant(v, b, &cached),
                      ryKovVarFunctions::QVariant2KOVVariant(v, a, &first))
                << qPrintable(qVariantToTraceString(v));
        }
    }
}

TEST_F(Resolution, MissingDataBlockIsRefusedAndNotCached)
{
    for (const char* name : {"DB99.DBW0", "DB65541.DBW0"}) { // 65541 shares its low 16 bits with DB 5
        ryKOVVarAccessData d = named(name);
        EXPECT_EQ(functions().analyseAddress(&d), kBlockNotFound) << name;
        EXPECT_EQ(d.getAddressBlock()->words[0], 0u) << name;
        EXPECT_FALSE(cache()->isAddressInCache(QString::fromLatin1(name))) << name;
    }
    // One listing for the RID table, then one block lookup per miss.
    EXPECT_EQ(plc().callCount(Op::Explore), 3);
}

TEST_F(ResolutionNoCache, MissingDataBlockIsRefused)
{
    ryKOVVarAccessData d = named("DB99.DBW0");
    EXPECT_EQ(functions().analyseAddress(&d), kBlockNotFound);
    ryKOVVarAccessData wrapped = named("DB65541.DBW0");
    EXPECT_EQ(functions().analyseAddress(&wrapped), kBlockNotFound);
    EXPECT_EQ(plc().callCount(Op::Explore), 2);
}

TEST_F(Resolution, FailedListingFallsBackToTheBlockLookup)
{
    plc().injectFault(Op::Explore, KOV::genericErr_ServiceNotConnected, 1);
    ryKOVVarAccessData d = named("DB5.DBW0");
    EXPECT_EQ(functions().analyseAddress(&d), 0);
    EXPECT_NE(d.getAddressBlock()->words[0], 0u);
    EXPECT_EQ(cache()->getRIDCount(), 0);
    EXPECT_EQ(plc().callCount(Op::Explore), 2);
}

// ---------------------------------------------------------------------------
// Symbols

TEST_F(Resolution, SymbolsLearnTheirTargetTypesFromOneProbeRead)
{
    struct Case
    {
        const char* name;
        quint32 targetType;
        int arrayLength; // as set by the take-over (getArrayLength reports -1 below 2)
        quint32 softType;
        int k4Len;
    } cases[] = {
        {"Data5.w0", 7, 1, 0, -1},
        {"Data5.r8", 14, 1, 0, -1},
        {"Data5.flag", 1, 1, 0, -1},
        {"Data5.text", 0x10000002, 12, 0x13, 10},
        {"Data5.wtext", 0x10000003, 6, 0x3E, 4},
        {"Data5.stamp", 0x10000002, 8, 0x0E, -1},
        {"Data5.one", 14, 0, 0, -1},
        {"Data5.reals[3]", 14, 1, 0, -1},
        {"Data6.speed", 14, 1, 0, -1},
        {"DB6.count", 4, 1, 0, -1},
        {"\"Data5\".w0", 7, 1, 0, -1},
    };
    for (const Case& c : cases) {
        plc().resetCallCounts();
        ryKOVVarAccessData d = named(c.name);
        ASSERT_EQ(functions().analyseAddress(&d), 0) << c.name;
        EXPECT_FALSE(d.isAbsoluteAddress()) << c.name;
        EXPECT_TRUE(d.isExtracted()) << c.name;
        EXPECT_EQ(d.getTargetType(), c.targetType) << c.name;
        EXPECT_EQ(d.getArrayLength(), c.arrayLength >= 2 && c.targetType != 0x10000003 ? c.arrayLength : -1)
            << c.name;
        EXPECT_EQ(d.getTargetSoftDataType(), c.softType) << c.name;
        if (c.k4Len >= 0) {
            EXPECT_EQ(d.getTargetK4StrLen(), c.k4Len) << c.name;
        }
        EXPECT_NE(d.getAddressBlock()->words[0], 0u) << c.name;
        EXPECT_EQ(plc().callCount(Op::ResolveAddress), 1) << c.name;
        EXPECT_EQ(plc().callCount(Op::GetVariableSubrange), 1) << c.name;

        // Cached with what was learnt: the next object costs no call.
        plc().resetCallCounts();
        ryKOVVarAccessData again = named(c.name);
        ASSERT_EQ(functions().analyseAddress(&again), 0) << c.name;
        EXPECT_EQ(sim().totalCalls(), 0) << c.name;
        EXPECT_EQ(again.getTargetType(), c.targetType) << c.name;
        EXPECT_EQ(again.getTargetSoftDataType(), c.softType) << c.name;
        EXPECT_EQ(again.getArrayLength(), d.getArrayLength()) << c.name;
        EXPECT_EQ(lidsOf(again), lidsOf(d)) << c.name;
    }
}

TEST_F(Resolution, ArrayOfTenRealsIsRefused)
{
    ryKOVVarAccessData d = named("Data5.reals");
    EXPECT_EQ(functions().analyseAddress(&d), kArrayNotSupported);
    EXPECT_EQ(d.getAddressBlock()->words[0], 0u);
    EXPECT_EQ(d.getAddressBlock()->words[1], 0u);
    EXPECT_EQ(d.getTargetType(), 0u);
    EXPECT_FALSE(cache()->isAddressInCache(QStringLiteral("Data5.reals")));
}

TEST_F(Resolution, UnknownSymbolTriesEveryFallbackAndIsNotCached)
{
    ryKOVVarAccessData d = named("Data5.nothing");
    EXPECT_EQ(functions().analyseAddress(&d), kNotResolved);
    // the member path, then flag, input and output area, counters, timers
    EXPECT_EQ(plc().callCount(Op::ResolveAddress), 6);
    EXPECT_EQ(plc().callCount(Op::GetVariableSubrange), 0);
    EXPECT_FALSE(cache()->isAddressInCache(QStringLiteral("Data5.nothing")));
}

TEST_F(Resolution, FailedProbeReadIsPassedOnAndNotCached)
{
    plc().injectFault(Op::GetVariableSubrange, KOV::genericErr_ServiceNotConnected, 1);
    ryKOVVarAccessData d = named("Data5.w0");
    EXPECT_EQ(static_cast<quint32>(functions().analyseAddress(&d)),
              static_cast<quint32>(KOV::kovCode_Injected));
    EXPECT_FALSE(cache()->isAddressInCache(QStringLiteral("Data5.w0")));

    ryKOVVarAccessData again = named("Data5.w0");
    EXPECT_EQ(functions().analyseAddress(&again), 0);
    EXPECT_EQ(again.getTargetType(), 7u);
}

// Tags of the flag, input and output areas, counters and timers are found
// through the area fallbacks, in that order; a name without "." has no
// symbolic path, so the first resolution finds nothing. The PLC gives them
// absolute LIDs, and they are taken as the absolute address they stand for:
// the same address data as the parsed equivalent (counters and timers have no
// area letter and so no area code).
namespace {

struct AreaTagCase
{
    const char* name;
    const char* equivalent; // the absolute address of the same bytes, if any
    quint32 rid;
    int area;
    int offset;
    int bit;
    int width;
    int resolutions;
};

const AreaTagCase kAreaTags[] = {
    {"MotorOn", "M4.1", 0x52, 7, 4, 1, 1, 2},     {"Speed", "MW10", 0x52, 7, 10, -1, 16, 2},
    {"StartButton", "I0.0", 0x50, 8, 0, 0, 1, 3}, {"Lamp", "Q0.1", 0x51, 9, 0, 1, 1, 4},
    {"Level", "QW2", 0x51, 9, 2, -1, 16, 4},      {"Pieces", nullptr, 0x53, -1, 2, -1, 16, 5},
    {"Delay", nullptr, 0x54, -1, 2, -1, 16, 6},
};

} // namespace

TEST_F(Resolution, AreaTagsAreFoundByTheFallbacksInOrderAsAbsoluteAddresses)
{
    for (const AreaTagCase& c : kAreaTags) {
        SCOPED_TRACE(c.name);
        plc().resetCallCounts();
        ryKOVVarAccessData d = named(c.name);
        EXPECT_EQ(functions().analyseAddress(&d), 0);
        EXPECT_EQ(plc().callCount(Op::ResolveAddress), c.resolutions);
        EXPECT_EQ(plc().callCount(Op::GetVariableSubrange), 1);
        EXPECT_EQ(d.getAddressBlock()->words[0], c.rid);
        EXPECT_EQ(d.getTargetType(), 0u);
        EXPECT_TRUE(d.isAbsoluteAddress());
        EXPECT_TRUE(d.isExtracted());
        EXPECT_EQ(d.getType(), c.area);
        EXPECT_EQ(d.getOffset(), c.offset);
        EXPECT_EQ(d.getBit(), c.bit);
        EXPECT_EQ(d.getSizeInBits(), c.width);
        EXPECT_EQ(d.getArrayLength(), -1);
        EXPECT_TRUE(cache()->isAddressInCache(QString::fromLatin1(c.name)));
        if (c.equivalent == nullptr)
            continue;

        plc().resetCallCounts();
        ryKOVVarAccessData parsed = named(c.equivalent);
        ASSERT_EQ(functions().analyseAddress(&parsed), 0);
        EXPECT_EQ(sim().totalCalls(), 0);
        EXPECT_EQ(std::memcmp(d.getAddressBlock()->words, parsed.getAddressBlock()->words,
                              sizeof(KOV::_LIDAddress)),
                  0);
        EXPECT_EQ(d.getType(), parsed.getType());
        EXPECT_EQ(d.getOffset(), parsed.getOffset());
        EXPECT_EQ(d.getBit(), parsed.getBit());
        EXPECT_EQ(d.getSizeInBits(), parsed.getSizeInBits());
    }
}

// From the cache a tag comes back as the absolute address the analysis made
// of it, without a library call.
TEST_F(Resolution, CachedTagComesBackAsTheAnalysisLeftIt)
{
    for (const AreaTagCase& c : kAreaTags) {
        SCOPED_TRACE(c.name);
        ryKOVVarAccessData first = named(c.name);
        ASSERT_EQ(functions().analyseAddress(&first), 0);

        plc().resetCallCounts();
        ryKOVVarAccessData cached = named(c.name);
        ASSERT_EQ(functions().analyseAddress(&cached), 0);
        EXPECT_EQ(sim().totalCalls(), 0);
        EXPECT_EQ(std::memcmp(cached.getAddressBlock()->words, first.getAddressBlock()->words,
                              sizeof(KOV::_LIDAddress)),
                  0);
        EXPECT_TRUE(cached.isAbsoluteAddress());
        EXPECT_TRUE(cached.isExtracted());
        EXPECT_EQ(cached.getOffset(), c.offset);
        EXPECT_EQ(cached.getBit(), c.bit);
        EXPECT_EQ(cached.getSizeInBits(), c.width);
        EXPECT_EQ(cached.getArrayLength(), -1);
        EXPECT_EQ(cached.getTargetType(), 0u);
    }
}

TEST_F(Resolution, AVariableNamedEndIsResolvedLikeAnyOther)
{
    ryKOVVarAccessData d = named("end");
    EXPECT_EQ(functions().analyseAddress(&d), kNotResolved);
    EXPECT_EQ(plc().callCount(Op::ResolveAddress), 6);
    EXPECT_FALSE(d.isAbsoluteAddress());
}

TEST_F(Resolution, SzlNamesComeFromTheCacheWithoutACall)
{
    ryKOVVarAccessData d = named("szl.clock");
    ASSERT_EQ(functions().analyseAddress(&d), 0);
    EXPECT_EQ(sim().totalCalls(), 0);
    EXPECT_EQ(d.getAddressBlock()->words[0], 0x32u);
    EXPECT_EQ(d.getTargetType(), 16u);
    EXPECT_FALSE(d.isAbsoluteAddress());
}

// An address record with more LIDs than the library takes is refused before
// anything reaches the library, and it is not cached.
TEST_F(Resolution, LidCountAbove32IsRefusedWithoutALibraryCall)
{
    ryKOVVarAccessData d = named("MW10");
    d.extractAddressString();
    KOV::_LIDAddress a = *d.getAddressBlock();
    a.words[0] = 0x52;
    a.words[1] = 33;
    d.setAddressBlock(&a);
    EXPECT_EQ(functions().analyseAddress(&d), kNotResolved);
    EXPECT_EQ(d.getAddressBlock()->words[1], 0u);
    EXPECT_FALSE(cache()->isAddressInCache(QStringLiteral("MW10")));
    EXPECT_EQ(sim().totalCalls(), 0);
}

TEST_F(Resolution, WithoutSessionNothingIsResolvedOrCached)
{
    plc().dropSessions();
    ASSERT_TRUE(rykovvartest::waitUntil([&] { return !base()->isOnline(); }, std::chrono::seconds(10)));
    plc().resetCallCounts();

    ryKOVVarAccessData sym = named("Data5.w0");
    EXPECT_EQ(functions().askPLCforAddress(&sym), static_cast<qint32>(0x80000019));
    EXPECT_EQ(functions().analyseAddress(&sym), kNotResolved);
    ryKOVVarAccessData block = named("DB5.DBW0");
    EXPECT_EQ(functions().analyseAddress(&block), kBlockNotFound);
    KOV::Rid rid(0);
    EXPECT_EQ(functions().exploreBlockRid(1, 5, &rid), static_cast<qint32>(0x8000011B));
    ryKOVVarAccessData area = named("MW10"); // needs no session
    EXPECT_EQ(functions().analyseAddress(&area), 0);
    KOV::Value unused;
    ryKOVVarAccessData safety = named("FailsafeControl.OverAllSignature");
    EXPECT_EQ(functions().readAttrSpecial(&safety, unused), -1);

    EXPECT_EQ(sim().totalCalls(), 0);
    EXPECT_EQ(cache()->getAddressCount(), 7 + 1);
}

TEST_F(Resolution, ConcurrentAnalysisOfOneSymbol)
{
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (const char* name : {"Data5.w0", "Data5.text", "DB5.DBW0", "MotorOn"}) {
                ryKOVVarAccessData d = named(name);
                if (functions().analyseAddress(&d) != 0 || d.getAddressBlock()->words[0] == 0)
                    failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cache()->getAddressCount(), 7 + 4);
    ryKOVVarAccessData text = named("Data5.text");
    plc().resetCallCounts();
    ASSERT_EQ(functions().analyseAddress(&text), 0);
    EXPECT_EQ(sim().totalCalls(), 0);
    EXPECT_EQ(text.getTargetType(), 0x10000002u);
    EXPECT_EQ(text.getArrayLength(), 12);
}

// ---------------------------------------------------------------------------
// The cache's bound ("cache_maxEntries")

namespace {

class ResolutionBoundedCache : public Resolution
{
protected:
    QByteArray extraSettings() const override { return "[rykovvar]\nCACHE_MODE\\cache_maxEntries=3\n"; }
};

class ResolutionUnusableBound : public Resolution
{
protected:
    QByteArray extraSettings() const override { return "[rykovvar]\nCACHE_MODE\\cache_maxEntries=many\n"; }
};

} // namespace

TEST_F(ResolutionBoundedCache, BeyondTheBoundNamesResolveButAreNotCached)
{
    RyTrc::setModuleConfig("RyKovVarService", 0x00000401u);
    RyTrcCapture capture;
    EXPECT_EQ(cache()->maxEntries(), 3);
    for (const char* name : {"MB0", "Data5.w0", "DB5.DBW0", "MB1", "Data5.b2", "MB1"}) {
        SCOPED_TRACE(name);
        ryKOVVarAccessData d = named(name);
        EXPECT_EQ(functions().analyseAddress(&d), 0);
        EXPECT_NE(d.getAddressBlock()->words[0], 0u);
    }
    RyTrc::clearModuleConfig("RyKovVarService");
    EXPECT_EQ(cache()->getAddressCount(), 7 + 3);
    EXPECT_FALSE(cache()->isAddressInCache(QStringLiteral("MB1")));
    EXPECT_FALSE(cache()->isAddressInCache(QStringLiteral("Data5.b2")));
    EXPECT_EQ(capture.count("ryKOVVarConnectIdCache::insertAddress() [CACHE] full: 3 names besides the "
                            "predefined ones (cache_maxEntries), variable MB1 and further new names are "
                            "resolved but not cached"),
              1);
    EXPECT_EQ(capture.count("[CACHE] full"), 1) << "one trace, not one per refused name";

    // A name that is not cached costs its resolution every time, and still
    // resolves as the first time.
    plc().resetCallCounts();
    ryKOVVarAccessData again = named("Data5.b2");
    ASSERT_EQ(functions().analyseAddress(&again), 0);
    EXPECT_GT(sim().totalCalls(), 0);
    EXPECT_EQ(again.getTargetType(), KOV::vt_USInt);

    // A PLC going down empties the learnt names; the szl names stay.
    cache()->clearAllData(true);
    ryKOVVarAccessData clock = named("szl.clock");
    plc().resetCallCounts();
    ASSERT_EQ(functions().analyseAddress(&clock), 0);
    EXPECT_EQ(sim().totalCalls(), 0);
    ryKOVVarAccessData mb1 = named("MB1");
    ASSERT_EQ(functions().analyseAddress(&mb1), 0);
    EXPECT_TRUE(cache()->isAddressInCache(QStringLiteral("MB1")));
}

TEST_F(ResolutionUnusableBound, KeepsTheDefault)
{
    EXPECT_EQ(cache()->maxEntries(), ryKOVVarConnectIdCache::DefaultMaxEntries);
}

// ---------------------------------------------------------------------------
// Traces of the resolution roads, each text with its level and classes

namespace {

using rykovvartest::AllTraces;

struct ExpectedTrace
{
    std::string text;
    unsigned int code;
    bool prefixOnly;
};

// A text of the service's trace module that equals the expected one (or
// begins with it), written with its call code.
::testing::AssertionResult traced(const RyTrcCapture& capture, const ExpectedTrace& t)
{
    return rykovvartest::traced(capture, t.text, t.code, t.prefixOnly);
}

} // namespace

TEST_F(Resolution, TracesOfTheAnalysisWithTheirCodes)
{
    AllTraces traces;
    // A failed listing of the data blocks first (the RID table stays empty),
    // then an absolute address, its second analysis from the cache, an
    // absolute array and a K4 STRING member.
    plc().injectFault(Op::Explore, KOV::genericErr_ServiceNotConnected, 1);
    ryKOVVarAccessData b2 = named("DB5.DBB2");
    ASSERT_EQ(functions().analyseAddress(&b2), 0);
    ASSERT_EQ(cache()->getRIDCount(), 0);
    ryKOVVarAccessData w0 = named("DB5.DBW0");
    ASSERT_EQ(functions().analyseAddress(&w0), 0);
    ryKOVVarAccessData again = named("DB5.DBW0");
    ASSERT_EQ(functions().analyseAddress(&again), 0);
    ryKOVVarAccessData bytes = named("DB5.DBB0[4]");
    ASSERT_EQ(functions().analyseAddress(&bytes), 0);
    ryKOVVarAccessData text = named("Data5.text");
    ASSERT_EQ(functions().analyseAddress(&text), 0);

    const ExpectedTrace expected[] = {
        {"ryKovVarFunctions::setTypeInfoListForDB() <-- returned with KOV-error: 0x", 0x00100001, true},
        {"ryKovVarFunctions::analyseAddress() variable DB5.DBB2 getRIDofBlockbyNumber() returned 0x0",
         0x40100001, false},
        {"ryKOVVarAccessData::extractAddressString() variable DB5.DBW0: set to: m_nArrayLength -1, "
         "m_bAbsoluteAddress 1, m_bExtracted 1, m_Type 1, m_AddressState 1, isArray 0",
         0x20100001, false},
        {"ryKovVarFunctions::setTypeInfoListForDB() -->", 0x60100001, false},
        {"ryKovVarFunctions::setTypeInfoListForDB() start explore", 0x60100001, false},
        {"ryKovVarFunctions::setTypeInfoListForDB() end explore (returned 0x0)", 0x60100001, false},
        {"ryKovVarFunctions::setTypeInfoListForDB() <-- returned 0x0", 0x60100001, false},
        {"ryKovVarFunctions::getRIDofBlockbyNumber() blockNumber=5 getRIDFromCache() returned 0x0",
         0x70100001, false},
        {"ryKovVarFunctions::getRIDofBlockbyNumber() returned 0x0", 0x60100001, false},
        {"ryKovVarFunctions::analyseAddress() variable DB5.DBW0 getRIDofBlockbyNumber() returned 0x0",
         0x40100001, false},
        {"ryKOVVarConnectIdCache::insertAddress() [-> CACHE] variable DB5.DBW0, arrayLen=-1 (with "
         "varData->isArray() is 0), targetK4StrLen=-1, targetType=0x0, targetSoftType=0x0/0",
         0x20100001, false},
        {"ryKOVVarConnectIdCache::setAddress() [CACHE] variable DB5.DBW0 push in Cache!", 0x20200001, false},
        {"ryKovVarFunctions::analyseAddress() variable DB5.DBW0 returned 0x0", 0x40100001, false},
        {"ryKOVVarConnectIdCache::getAddressFromCache() [CACHE] variable DB5.DBW0 taken from Cache!",
         0x20200001, false},
        {"ryKOVVarAccessData::setCachedAddress(): variable DB5.DBW0: m_bAbsoluteAddress=1, addressState=0, "
         "m_nArrayLength=-1, m_targetType=0x0, m_targetK4StrLen=-1, m_TargetSoftDataType=0x0/0",
         0x20100001, false},
        {"ryKOVVarAccessData::extractAddressString() variable DB5.DBB0[4]: m_nArrayLength was set to 4",
         0x20100001, false},
        {"ryKovVarFunctions::askPLCforAddress(): got from KOV now for variable Data5.text: rid=", 0x20100001,
         true},
        {"ryKovVarFunctions::checkSymbolOnline() VarName=Data5.text, nrElem=12, AddressCount=", 0x20008001,
         true},
        {"ryKOVVarAccessData::ryKOVVarAccessData::setSymbolic(): variable Data5.text: m_nArrayLength=12, "
         "m_targetType=268435458, m_targetK4StrLen=10, m_TargetSoftDataType=0x13/19",
         0x20100001, false},
    };
    for (const ExpectedTrace& t : expected)
        EXPECT_TRUE(traced(traces.capture, t));
}

// ---------------------------------------------------------------------------
// Special reads

TEST_F(Resolution, SafetyAttributesAreReadAsObjectAttributes)
{
    struct Case
    {
        const char* name;
        uint32_t value;
    } cases[] = {
        {"FailsafeControl.OverAllSignature", 439041101u},
        {"PLCProgramChange.ChangeCounterPersistent", 7u},
    };
    for (const Case& c : cases) {
        ryKOVVarAccessData d = named(c.name);
        KOV::Value unused(static_cast<int32_t>(0));
        EXPECT_EQ(functions().readAttrSpecial(&d, unused), 0) << c.name;
        KOV::Value v;
        d.getValue(v);
        uint32_t n = 0;
        ASSERT_EQ(v.get_value(n, false), 0) << c.name;
        EXPECT_EQ(n, c.value) << c.name;
        qint64 r = -5;
        d.getItemResult(r);
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_EQ(d.getTargetSoftDataType(), 0u);
    }
    EXPECT_EQ(plc().callCount(Op::GetVariable), 2);
}

TEST_F(Resolution, OtherNamesAreNoSafetyAttribute)
{
    ryKOVVarAccessData d = named("x.y");
    KOV::Value unused(static_cast<int32_t>(0));
    EXPECT_EQ(functions().readAttrSpecial(&d, unused), static_cast<qint32>(0x80000002));
    KOV::Value v;
    d.getValue(v);
    int32_t n = -1;
    ASSERT_EQ(v.get_value(n, false), 0);
    EXPECT_EQ(n, 0);
    qint64 r = 0;
    d.getItemResult(r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sim().totalCalls(), 0);
}

TEST_F(Resolution, UnreadableSafetyAttributeIsRefused)
{
    plc().injectFault(Op::GetVariable, KOV::genericErr_ServiceNotConnected, 1);
    ryKOVVarAccessData d = named("FailsafeControl.OverAllSignature");
    KOV::Value unused;
    EXPECT_EQ(functions().readAttrSpecial(&d, unused), kNotResolved);
    qint64 r = 0;
    d.getItemResult(r);
    EXPECT_EQ(r, -1);
}

// The PLC-program change counter, read through the library as the reads do
// it, empties the cache when the program changes, once per change.
TEST_F(Resolution, ProgramChangeCounterReadFromThePlcEmptiesTheCacheOnce)
{
    auto readCounter = [&] {
        ryKOVVarAccessData d = named("szl.PLCProgram.ChangeCounter");
        EXPECT_EQ(functions().analyseAddress(&d), 0);
        ryKovVarMultiItem item;
        d.fillLIDAddress(item);
        KOV::Value in;
        int handle = -1;
        EXPECT_EQ(session()->get_variable_subrange_remote(item.m_oid, item.m_lidCount, item.m_lids, &in,
                                                          &handle, 0, 0, 0, 1),
                  0);
        KOV::Value out;
        EXPECT_EQ(functions().readSzlSpecial(*d.getVarName(), &in, &out), 0);
        uint32_t n = 0;
        EXPECT_EQ(out.get_value(n, false), 0);
        return n;
    };
    auto marked = [&] { return cache()->isAddressInCache(QStringLiteral("DB5.DBW0")); };
    ryKOVVarAccessData mark = named("DB5.DBW0");
    ASSERT_EQ(functions().analyseAddress(&mark), 0);
    ASSERT_EQ(cache()->getRIDCount(), 2);

    struct Step
    {
        uint32_t counter;
        bool cleared;
    } steps[] = {{0, false}, {7, false}, {7, false}, {9, true}, {9, false}};
    for (const Step& s : steps) {
        if (!marked()) {
            ryKOVVarAccessData again = named("DB5.DBW0");
            ASSERT_EQ(functions().analyseAddress(&again), 0);
        }
        plc().setChangeCounter(KOV::Rid(3), s.counter);
        EXPECT_EQ(readCounter(), s.counter);
        EXPECT_EQ(marked(), !s.cleared) << s.counter;
        if (s.cleared) {
            EXPECT_EQ(cache()->getRIDCount(), 0);
            EXPECT_EQ(cache()->getAddressCount(), 7);
        }
    }
}
