// The connect-id cache: predefined szl names, storing and taking over
// addresses, the RID table, clearing (and results resolved before it), and
// concurrent use.
#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "rykovvaraccessdata.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"

namespace {

constexpr qint32 kNotCached = static_cast<qint32>(0x80000128u);
constexpr qint32 kAlreadyCached = static_cast<qint32>(0x80000129u);
constexpr qint32 kRidNotCached = static_cast<qint32>(0x80000130u);
constexpr qint32 kRidAlreadyCached = static_cast<qint32>(0x80000131u);
constexpr qint32 kNullRecord = static_cast<qint32>(0x80000133u);
constexpr qint32 kNotEnabled = static_cast<qint32>(0x80000134u);

const QStringList kPredefined = {
    QStringLiteral("szl[c284,8]"),
    QStringLiteral("szl.clock"),
    QStringLiteral("szl.700.108"),
    QStringLiteral("szl.ASRoot.ChangeCounter"),
    QStringLiteral("szl.PLCProgram.ChangeCounter"),
    QStringLiteral("szl.TextContainer.ChangeCounter"),
    QStringLiteral("szl.HWConfiguration.ChangeCounter"),
};

// Address data of an absolute address as the analysis leaves it (parsed,
// object id filled in).
ryKOVVarAccessData absoluteData(const QString& name, quint32 rid)
{
    ryKOVVarAccessData d;
    d.setVarName(name);
    d.extractAddressString();
    EXPECT_TRUE(d.isAbsoluteAddress()) << qPrintable(name);
    d.getAddressBlock()->words[0] = rid;
    return d;
}

ryKOVVarAccessData takeOver(ryKOVVarConnectIdCache& cache, const QString& name)
{
    ryKOVVarAccessData d;
    d.setVarName(name);
    ryKOVVarCacheEntry* e = nullptr;
    EXPECT_EQ(cache.getAddressFromCache(name, &e), 0) << qPrintable(name);
    if (e != nullptr) {
        d.setCachedAddress(e);
        delete e;
    }
    return d;
}

} // namespace

TEST(ConnectIdCache, FreshCacheHoldsTheSevenSzlNamesAndNoRid)
{
    ryKOVVarConnectIdCache cache(true);
    for (const QString& n : kPredefined)
        EXPECT_TRUE(cache.isAddressInCache(n)) << qPrintable(n);
    EXPECT_EQ(cache.getAddressCount(), 7);
    EXPECT_EQ(ryKOVVarConnectIdCache::predefinedAddressCount(), 7);
    EXPECT_EQ(cache.getRIDCount(), 0);
    // The table's terminator is no name.
    EXPECT_FALSE(cache.isAddressInCache(QStringLiteral("end")));
}

TEST(ConnectIdCache, PredefinedEntriesCarryTheirLibraryAddresses)
{
    struct Row
    {
        const char* name;
        quint32 rid;
        quint32 lid;
        quint32 type;
    } rows[] = {
        {"szl[c284,8]", 0x33, 0xEA9, 20},
        {"szl.clock", 0x32, 0x975, 16},
        {"szl.700.108", 0x33, 0xEA9, 20},
        {"szl.ASRoot.ChangeCounter", 1, 0x9AF, 4},
        {"szl.PLCProgram.ChangeCounter", 3, 0x9AF, 4},
        {"szl.TextContainer.ChangeCounter", 0x72, 0x9AF, 4},
        {"szl.HWConfiguration.ChangeCounter", 2, 0x9AF, 4},
    };
    ryKOVVarConnectIdCache cache(true);
    for (const Row& r : rows) {
        const ryKOVVarAccessData d = takeOver(cache, QString::fromLatin1(r.name));
        EXPECT_TRUE(d.isExtracted()) << r.name;
        EXPECT_FALSE(d.isAbsoluteAddress()) << r.name;
        EXPECT_EQ(d.getTargetType(), r.type) << r.name;
        EXPECT_EQ(d.getAddressBlock()->words[0], r.rid) << r.name;
        EXPECT_EQ(d.getAddressBlock()->words[1], 1u) << r.name;
        EXPECT_EQ(d.getAddressBlock()->words[2], r.lid) << r.name;
        EXPECT_EQ(d.getArrayLength(), -1) << r.name;
        EXPECT_EQ(d.getOffset(), -1) << r.name;
        EXPECT_EQ(d.getBit(), -1) << r.name;
    }
}

TEST(ConnectIdCache, SecondInsertOfANameIsRefusedAndTheFirstStays)
{
    ryKOVVarConnectIdCache cache(true);
    ryKOVVarAccessData first = absoluteData(QStringLiteral("MW10"), 0x52);
    EXPECT_EQ(cache.insertAddress(&first), 0);

    ryKOVVarAccessData second = absoluteData(QStringLiteral("MW10"), 0x99);
    EXPECT_EQ(cache.insertAddress(&second), kAlreadyCached);
    EXPECT_EQ(cache.getAddressCount(), 8);

    const ryKOVVarAccessData back = takeOver(cache, QStringLiteral("MW10"));
    EXPECT_EQ(back.getAddressBlock()->words[0], 0x52u);
}

TEST(ConnectIdCache, SetAddressLeavesARefusedEntryToTheCaller)
{
    ryKOVVarConnectIdCache cache(true);
    auto entry = std::make_unique<ryKOVVarCacheEntry>();
    entry->pAddress = new KOV::_LIDAddress;
    std::memset(entry->pAddress->words, 0, sizeof(KOV::_LIDAddress));
    EXPECT_EQ(cache.setAddress(QStringLiteral("szl.clock"), entry.get()), kAlreadyCached);
    EXPECT_EQ(cache.setAddress(QStringLiteral("x"), nullptr), kNullRecord);
    // entry still ours: unique_ptr frees it
}

TEST(ConnectIdCache, RidTableKeepsTheFirstRid)
{
    ryKOVVarConnectIdCache cache(true);
    KOV::Rid rid(0);
    EXPECT_EQ(cache.getRIDFromCache(5, &rid), kRidNotCached);
    EXPECT_EQ(cache.setRID(5, KOV::Rid(0x8A0E0005)), 0);
    EXPECT_EQ(cache.setRID(5, KOV::Rid(0x1234)), kRidAlreadyCached);
    EXPECT_TRUE(cache.isRIDInCache(5));
    EXPECT_EQ(cache.getRIDFromCache(5, &rid), 0);
    EXPECT_EQ(static_cast<quint32>(rid), 0x8A0E0005u);
    EXPECT_EQ(cache.getRIDCount(), 1);
}

TEST(ConnectIdCache, ClearingWithReloadLeavesExactlyThePredefinedNames)
{
    ryKOVVarConnectIdCache cache(true);
    ryKOVVarAccessData d = absoluteData(QStringLiteral("MW10"), 0x52);
    cache.insertAddress(&d);
    cache.setRID(5, KOV::Rid(0x8A0E0005));

    // A copy handed out before stays the caller's.
    ryKOVVarCacheEntry* copy = nullptr;
    ASSERT_EQ(cache.getAddressFromCache(QStringLiteral("MW10"), &copy), 0);

    EXPECT_EQ(cache.clearAllData(true), 0);
    EXPECT_EQ(cache.getRIDCount(), 0);
    EXPECT_EQ(cache.getAddressCount(), 7);
    EXPECT_FALSE(cache.isAddressInCache(QStringLiteral("MW10")));
    for (const QString& n : kPredefined)
        EXPECT_TRUE(cache.isAddressInCache(n));

    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->pAddress->words[0], 0x52u);
    delete copy;

    EXPECT_EQ(cache.clearAllData(false), 0);
    EXPECT_EQ(cache.getAddressCount(), 0);
}

// A name or RID resolved before a clearing belongs to the old program: the
// store drops it; one resolved after the clearing is stored.
TEST(ConnectIdCache, AResultResolvedBeforeTheLastClearingIsNotStored)
{
    ryKOVVarConnectIdCache cache(true);
    const quint64 before = cache.generation();
    cache.clearAllData(true);
    ryKOVVarAccessData d = absoluteData(QStringLiteral("MW10"), 0x52);
    EXPECT_EQ(cache.insertAddress(&d, before), kNotEnabled);
    EXPECT_EQ(cache.setRID(5, KOV::Rid(0x8A0E0005), before), kNotEnabled);
    EXPECT_FALSE(cache.isAddressInCache(QStringLiteral("MW10")));
    EXPECT_FALSE(cache.isRIDInCache(5));

    const quint64 now = cache.generation();
    EXPECT_NE(now, before);
    EXPECT_EQ(cache.insertAddress(&d, now), 0);
    EXPECT_EQ(cache.setRID(5, KOV::Rid(0x8A0E0005), now), 0);
    EXPECT_TRUE(cache.isAddressInCache(QStringLiteral("MW10")));
    EXPECT_TRUE(cache.isRIDInCache(5));
}

TEST(ConnectIdCache, UnknownNameLeavesTheOutPointerAlone)
{
    ryKOVVarConnectIdCache cache(true);
    ryKOVVarCacheEntry sentinel;
    ryKOVVarCacheEntry* out = &sentinel;
    EXPECT_EQ(cache.getAddressFromCache(QStringLiteral("DB1.x"), &out), kNotCached);
    EXPECT_EQ(out, &sentinel);
}

TEST(ConnectIdCache, DisabledCacheKeepsItsSzlNamesButStoresNothing)
{
    ryKOVVarConnectIdCache cache(false);
    EXPECT_EQ(cache.getAddressCount(), 7);
    ryKOVVarAccessData d = absoluteData(QStringLiteral("MW10"), 0x52);
    EXPECT_EQ(cache.insertAddress(&d), kNotEnabled);
    EXPECT_EQ(cache.setRID(1, KOV::Rid(2)), kNotEnabled);
    EXPECT_EQ(cache.getAddressCount(), 7);
    EXPECT_EQ(cache.getRIDCount(), 0);
    EXPECT_EQ(cache.setAddressState(QStringLiteral("szl.clock"), 2), 0);
}

TEST(ConnectIdCacheBound, AtTheBoundNewNamesAreRefusedAndThePredefinedOnesStay)
{
    ryKOVVarConnectIdCache cache(true);
    EXPECT_EQ(cache.maxEntries(), 200000);
    cache.setMaxEntries(2);
    ryKOVVarAccessData mb0 = absoluteData(QStringLiteral("MB0"), 0x52);
    ryKOVVarAccessData mb1 = absoluteData(QStringLiteral("MB1"), 0x52);
    ryKOVVarAccessData mb2 = absoluteData(QStringLiteral("MB2"), 0x52);
    EXPECT_EQ(cache.insertAddress(&mb0), 0);
    EXPECT_EQ(cache.insertAddress(&mb1), 0);
    EXPECT_EQ(cache.insertAddress(&mb2), kNotEnabled);
    EXPECT_FALSE(cache.isAddressInCache(QStringLiteral("MB2")));
    EXPECT_EQ(cache.insertAddress(&mb0), kAlreadyCached) << "a stored name is still told apart";
    EXPECT_EQ(cache.getAddressCount(), 7 + 2);

    // Clearing empties the learnt names only; the bound holds again.
    EXPECT_EQ(cache.clearAllData(true), 0);
    EXPECT_EQ(cache.getAddressCount(), 7);
    for (const QString& n : kPredefined)
        EXPECT_TRUE(cache.isAddressInCache(n)) << qPrintable(n);
    EXPECT_EQ(cache.insertAddress(&mb2), 0);
    EXPECT_EQ(cache.insertAddress(&mb1), 0);
    EXPECT_EQ(cache.insertAddress(&mb0), kNotEnabled);

    // Without room for any name the predefined ones are still loaded.
    cache.setMaxEntries(-5);
    EXPECT_EQ(cache.maxEntries(), 0);
    EXPECT_EQ(cache.clearAllData(true), 0);
    EXPECT_EQ(cache.getAddressCount(), 7);
    EXPECT_EQ(cache.insertAddress(&mb0), kNotEnabled);
    ryKOVVarAccessData clock;
    clock.setVarName(QStringLiteral("szl.clock"));
    EXPECT_EQ(cache.takeAddressInto(QStringLiteral("szl.clock"), &clock), 0);
    EXPECT_EQ(clock.getAddressBlock()->words[0], 0x32u);
}

TEST(ConnectIdCache, CopyAddressRecordRefusesNull)
{
    KOV::_LIDAddress a;
    KOV::_LIDAddress b;
    std::memset(a.words, 0, sizeof(a.words));
    for (int i = 0; i < 35; ++i)
        a.words[i] = static_cast<quint32>(i * 3);
    EXPECT_EQ(ryKOVVarConnectIdCache::copyAddressRecord(&a, &b), 0);
    EXPECT_EQ(std::memcmp(a.words, b.words, sizeof(a.words)), 0);
    EXPECT_EQ(ryKOVVarConnectIdCache::copyAddressRecord(nullptr, &b), kNullRecord);
    EXPECT_EQ(ryKOVVarConnectIdCache::copyAddressRecord(&a, nullptr), kNullRecord);
}

// The analysis's one-lookup take-over fills the data exactly like a copy taken
// with getAddressFromCache and setCachedAddress, for every name of a table
// grown far past its first size (and again after a clearing); a name not
// cached leaves the data as it was.
TEST(ConnectIdCache, TakeAddressIntoEqualsCopyAndTakeOverAcrossGrowth)
{
    ryKOVVarConnectIdCache cache(true);
    QStringList names = kPredefined;
    for (int i = 0; i < 5000; ++i) {
        const QString name = (i % 2 == 0) ? QStringLiteral("DB%1.DBW%2").arg(1 + i % 7).arg(2 * i)
                                          : QStringLiteral("M%1.%2").arg(i).arg(i % 8);
        ryKOVVarAccessData d = absoluteData(name, 0x8A0E0000u + static_cast<quint32>(i));
        ASSERT_EQ(cache.insertAddress(&d), 0) << qPrintable(name);
        names.append(name);
    }
    ASSERT_EQ(cache.getAddressCount(), names.size());

    for (int round = 0; round < 2; ++round) {
        for (const QString& name : std::as_const(names)) {
            const ryKOVVarAccessData expected = takeOver(cache, name);
            ryKOVVarAccessData got;
            got.setVarName(name);
            ASSERT_EQ(cache.takeAddressInto(name, &got), 0) << qPrintable(name);
            EXPECT_EQ(std::memcmp(got.getAddressBlock()->words, expected.getAddressBlock()->words,
                                  sizeof(KOV::_LIDAddress)),
                      0)
                << qPrintable(name);
            EXPECT_EQ(got.isAbsoluteAddress(), expected.isAbsoluteAddress()) << qPrintable(name);
            EXPECT_EQ(got.isExtracted(), expected.isExtracted()) << qPrintable(name);
            EXPECT_EQ(got.getOffset(), expected.getOffset()) << qPrintable(name);
            EXPECT_EQ(got.getBit(), expected.getBit()) << qPrintable(name);
            EXPECT_EQ(got.getSizeInBits(), expected.getSizeInBits()) << qPrintable(name);
            EXPECT_EQ(got.getArrayLength(), expected.getArrayLength()) << qPrintable(name);
            EXPECT_EQ(got.getTargetType(), expected.getTargetType()) << qPrintable(name);
            EXPECT_EQ(got.getTargetSoftDataType(), expected.getTargetSoftDataType()) << qPrintable(name);
            EXPECT_EQ(got.getTargetK4StrLen(), expected.getTargetK4StrLen()) << qPrintable(name);
        }
        // The second round looks the predefined names up in a reloaded table.
        cache.clearAllData(true);
        names = kPredefined;
    }

    ryKOVVarAccessData untouched;
    untouched.setVarName(QStringLiteral("DB1.DBW0"));
    EXPECT_EQ(cache.takeAddressInto(QStringLiteral("DB1.DBW0"), &untouched), kNotCached);
    EXPECT_EQ(untouched.getAddressBlock()->words[0], ryKOVVarAccessData::RID_UNRESOLVED);
    EXPECT_FALSE(untouched.isExtracted());
    EXPECT_EQ(cache.takeAddressInto(QStringLiteral("szl.clock"), nullptr), kNullRecord);
}

// ---------------------------------------------------------------------------
// Taking an entry over into address data

TEST(ConnectIdCacheTakeOver, AbsoluteAddressesComeBackAsParsed)
{
    struct Case
    {
        const char* name;
        int offset;
        int bit;
        int width;
    } cases[] = {
        {"MB4.1", 4, 1, 1},
        {"DB10.DBW4", 4, -1, 16},
        {"MD8", 8, -1, 32},
        {"DB10.DBB0[40]", 0, -1, 320},
        {"DB10.DBX0.0[16]", 0, 0, 16},
        {"M4.1[9]", 4, 1, 9},
        {"DB10.DBX2.7[1]", 2, 7, 1},
    };
    ryKOVVarConnectIdCache cache(true);
    for (const Case& c : cases) {
        ryKOVVarAccessData d = absoluteData(QString::fromLatin1(c.name), 0x52);
        ASSERT_EQ(cache.insertAddress(&d), 0);
        const ryKOVVarAccessData back = takeOver(cache, QString::fromLatin1(c.name));
        EXPECT_TRUE(back.isAbsoluteAddress()) << c.name;
        EXPECT_TRUE(back.isExtracted()) << c.name;
        EXPECT_EQ(back.getOffset(), c.offset) << c.name;
        EXPECT_EQ(back.getBit(), c.bit) << c.name;
        EXPECT_EQ(back.getSizeInBits(), c.width) << c.name;
        EXPECT_EQ(back.getSizeInBytes(), d.getSizeInBytes()) << c.name;
        EXPECT_EQ(back.getArrayLength(), d.getArrayLength()) << c.name;
        EXPECT_EQ(back.getType(), -1) << c.name << ": area code is not cached";
        EXPECT_EQ(
            std::memcmp(back.getAddressBlock()->words, d.getAddressBlock()->words, sizeof(KOV::_LIDAddress)),
            0);
    }
}

TEST(ConnectIdCacheTakeOver, SymbolKeepsItsTargetTypes)
{
    ryKOVVarConnectIdCache cache(true);
    ryKOVVarAccessData d;
    d.setVarName(QStringLiteral("DB1.name"));
    d.buildSymbolicPath();
    KOV::_LIDAddress a;
    std::memset(a.words, 0, sizeof(a.words));
    a.words[0] = 0x8A0E0001;
    a.words[1] = 2;
    a.words[2] = 0xA;
    a.words[3] = 3;
    d.setAddressBlock(&a);
    d.setTargetSoftDataType(0x13);
    d.setTargetK4StrLen(10);
    ASSERT_EQ(d.setSymbolic(0x10000002, 12), 0);
    ASSERT_EQ(cache.insertAddress(&d), 0);

    const ryKOVVarAccessData back = takeOver(cache, QStringLiteral("DB1.name"));
    EXPECT_FALSE(back.isAbsoluteAddress());
    EXPECT_EQ(back.getTargetType(), 0x10000002u);
    EXPECT_EQ(back.getTargetSoftDataType(), 0x13u);
    EXPECT_EQ(back.getTargetK4StrLen(), 10);
    EXPECT_EQ(back.getArrayLength(), 12);
    EXPECT_EQ(back.getOffset(), -1);
}

// A tag found only through the area fallbacks has no symbolic path, so the
// address data never accepted it as symbol: target type 0, not extracted.
// Unless it was taken over as absolute address, it must not come back as one
// with offset and bit read from its LID words, whatever those look like.
TEST(ConnectIdCacheTakeOver, RefusedSymbolDoesNotComeBackAsAbsoluteAddress)
{
    ryKOVVarConnectIdCache cache(true);
    ryKOVVarAccessData d;
    d.setVarName(QStringLiteral("MotorOn"));
    d.extractAddressString();
    KOV::_LIDAddress a;
    std::memset(a.words, 0, sizeof(a.words));
    a.words[0] = 0x52;
    a.words[1] = 4;
    a.words[2] = 0xE98;
    a.words[3] = 3;
    a.words[4] = 6;
    a.words[5] = 2;
    d.setAddressBlock(&a);
    ASSERT_EQ(d.setSymbolic(0, 1), -1);
    ASSERT_EQ(cache.insertAddress(&d), 0);

    const ryKOVVarAccessData back = takeOver(cache, QStringLiteral("MotorOn"));
    EXPECT_FALSE(back.isAbsoluteAddress());
    EXPECT_EQ(back.getOffset(), -1);
    EXPECT_EQ(back.getBit(), -1);
    EXPECT_EQ(back.getSizeInBits(), 0);
    EXPECT_EQ(back.getTargetType(), 0u);
    EXPECT_EQ(back.getAddressBlock()->words[0], 0x52u);
    EXPECT_EQ(back.getAddressBlock()->words[1], 4u);
}

// An address record that the PLC gave a tag found by its name in an area is
// taken as absolute address only when it has the shape of one; then the data
// is that of the parsed address and the cache gives it back as such. Any
// other record leaves the data as it was, and the cache gives it back not
// absolute.
TEST(ConnectIdCacheTakeOver, AreaRecordsOfAbsoluteShapeAreTakenAsAbsoluteAddresses)
{
    struct Case
    {
        const char* what;
        quint32 rid;
        quint32 count;              // LID count of the record
        std::vector<quint32> words; // words 2 on, as the library left them
        bool taken;
        int area;
        int offset;
        int bit;
        int width;
    } cases[] = {
        {"flag word", 0x52, 4, {0xE98, 3, 10, 2, 0xFFFFFFFF}, true, 7, 10, -1, 16},
        {"flag word, unset bit word", 0x52, 4, {0xE98, 3, 10, 2, 0}, true, 7, 10, -1, 16},
        {"input bit", 0x50, 5, {0xE98, 3, 0, 1, 0}, true, 8, 0, 0, 1},
        {"output byte", 0x51, 4, {0xE98, 3, 6, 1, 0xFFFFFFFF}, true, 9, 6, -1, 8},
        {"flag double word", 0x52, 4, {0xE98, 3, 12, 4, 0xFFFFFFFF}, true, 7, 12, -1, 32},
        {"counter", 0x53, 4, {0xE98, 3, 2, 2, 0xFFFFFFFF}, true, -1, 2, -1, 16},
        {"timer", 0x54, 4, {0xE98, 3, 4, 2, 0xFFFFFFFF}, true, -1, 4, -1, 16},
        {"data block bit", 0x8A0E0005, 5, {0x9F6, 3, 3, 1, 7}, true, 1, 3, 7, 1},
        {"symbolic member", 0x52, 2, {0xA, 3}, false, 0, 0, 0, 0},
        {"data-block LID on an area", 0x52, 4, {0x9F6, 3, 10, 2, 0xFFFFFFFF}, false, 0, 0, 0, 0},
        {"area LID on a data block", 0x8A0E0005, 4, {0xE98, 3, 10, 2, 0xFFFFFFFF}, false, 0, 0, 0, 0},
        {"no object", 0, 4, {0xE98, 3, 10, 2, 0xFFFFFFFF}, false, 0, 0, 0, 0},
        {"unresolved object", 0xFFFFFFFF, 4, {0xE98, 3, 10, 2, 0xFFFFFFFF}, false, 0, 0, 0, 0},
        {"second LID not 3", 0x52, 4, {0xE98, 2, 10, 2, 0xFFFFFFFF}, false, 0, 0, 0, 0},
        {"eight bytes", 0x52, 4, {0xE98, 3, 8, 8, 0xFFFFFFFF}, false, 0, 0, 0, 0},
        {"no bytes", 0x52, 4, {0xE98, 3, 8, 0, 0xFFFFFFFF}, false, 0, 0, 0, 0},
        {"three bytes", 0x52, 4, {0xE98, 3, 8, 3, 0xFFFFFFFF}, false, 0, 0, 0, 0},
        {"bit 8", 0x52, 5, {0xE98, 3, 4, 1, 8}, false, 0, 0, 0, 0},
        {"bit of a word", 0x52, 5, {0xE98, 3, 4, 2, 1}, false, 0, 0, 0, 0},
        {"offset beyond int", 0x52, 4, {0xE98, 3, 0x80000000u, 2, 0xFFFFFFFF}, false, 0, 0, 0, 0},
        {"six LIDs", 0x52, 6, {0xE98, 3, 4, 1, 1, 0}, false, 0, 0, 0, 0},
        {"three LIDs", 0x52, 3, {0xE98, 3, 4}, false, 0, 0, 0, 0},
    };
    ryKOVVarConnectIdCache cache(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QString::fromLatin1(c.what);
        ryKOVVarAccessData d;
        d.setVarName(name);
        d.extractAddressString();
        KOV::_LIDAddress a;
        std::memset(a.words, 0, sizeof(a.words));
        a.words[0] = c.rid;
        a.words[1] = c.count;
        for (size_t i = 0; i < c.words.size(); ++i)
            a.words[2 + i] = c.words[i];
        d.setAddressBlock(&a);
        d.setSymbolic(0, 1); // refused: no symbolic path
        const ryKOVVarAccessData before = d;

        ASSERT_EQ(d.setAbsoluteFromAddressBlock(), c.taken ? 0 : -1);
        if (c.taken) {
            EXPECT_TRUE(d.isAbsoluteAddress());
            EXPECT_TRUE(d.isExtracted());
            EXPECT_EQ(d.getType(), c.area);
            EXPECT_EQ(d.getOffset(), c.offset);
            EXPECT_EQ(d.getBit(), c.bit);
            EXPECT_EQ(d.getSizeInBits(), c.width);
            EXPECT_EQ(d.getArrayLength(), -1);
            EXPECT_EQ(d.getTargetType(), 0u);
            // The LIDs sent are the ones the PLC gave.
            EXPECT_EQ(std::memcmp(d.getAddressBlock()->words, a.words, 6 * sizeof(quint32)), 0);
            EXPECT_EQ(d.getAddressBlock()->words[6], c.bit >= 0 ? static_cast<quint32>(c.bit) : 0xFFFFFFFFu);
        } else {
            EXPECT_FALSE(d.isAbsoluteAddress());
            EXPECT_FALSE(d.isExtracted());
            EXPECT_EQ(d.getType(), before.getType());
            EXPECT_EQ(d.getOffset(), before.getOffset());
            EXPECT_EQ(d.getBit(), before.getBit());
            EXPECT_EQ(d.getSizeInBits(), before.getSizeInBits());
            EXPECT_EQ(std::memcmp(d.getAddressBlock()->words, a.words, sizeof(a.words)), 0);
        }

        ASSERT_EQ(cache.insertAddress(&d), 0);
        const ryKOVVarAccessData back = takeOver(cache, name);
        EXPECT_EQ(back.isAbsoluteAddress(), c.taken);
        EXPECT_EQ(back.getOffset(), c.taken ? c.offset : -1);
        EXPECT_EQ(back.getBit(), c.taken ? c.bit : -1);
        EXPECT_EQ(back.getSizeInBits(), c.taken ? c.width : 0);
        EXPECT_EQ(back.getTargetType(), 0u);
        EXPECT_EQ(std::memcmp(back.getAddressBlock()->words, d.getAddressBlock()->words, sizeof(a.words)), 0);
    }
}

// A flag word taken over is the same address data as the parsed MW10.
TEST(ConnectIdCacheTakeOver, TakenOverFlagWordEqualsTheParsedAddress)
{
    ryKOVVarAccessData parsed = absoluteData(QStringLiteral("MW10"), 0x52);
    ryKOVVarAccessData tag;
    tag.setVarName(QStringLiteral("Setpoint"));
    tag.extractAddressString();
    KOV::_LIDAddress a;
    std::memset(a.words, 0, sizeof(a.words));
    a.words[0] = 0x52;
    a.words[1] = 4;
    a.words[2] = 0xE98;
    a.words[3] = 3;
    a.words[4] = 10;
    a.words[5] = 2;
    tag.setAddressBlock(&a);
    ASSERT_EQ(tag.setAbsoluteFromAddressBlock(), 0);
    EXPECT_EQ(std::memcmp(tag.getAddressBlock()->words, parsed.getAddressBlock()->words, sizeof(a.words)), 0);
    EXPECT_EQ(tag.getType(), parsed.getType());
    EXPECT_EQ(tag.getOffset(), parsed.getOffset());
    EXPECT_EQ(tag.getBit(), parsed.getBit());
    EXPECT_EQ(tag.getSizeInBits(), parsed.getSizeInBits());
    EXPECT_EQ(tag.getSizeInBytes(), parsed.getSizeInBytes());
    EXPECT_EQ(tag.isArray(), parsed.isArray());
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(ConnectIdCacheConcurrency, OneNameInsertedFromManyThreadsIsStoredOnce)
{
    ryKOVVarConnectIdCache cache(true);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < kRounds; ++i) {
                ryKOVVarAccessData d = absoluteData(QStringLiteral("MW%1").arg(i * 2), 0x52);
                const qint32 r = cache.insertAddress(&d);
                (r == 0 ? accepted : r == kAlreadyCached ? refused : other).fetch_add(1);
                ryKOVVarCacheEntry* e = nullptr;
                if (cache.getAddressFromCache(QStringLiteral("MW%1").arg(((i + t) % kRounds) * 2), &e) == 0) {
                    EXPECT_EQ(e->pAddress->words[0], 0x52u);
                    delete e;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(accepted.load(), kRounds);
    EXPECT_EQ(refused.load(), kRounds * (kThreads - 1));
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(cache.getAddressCount(), 7 + kRounds);
    for (int i = 0; i < kRounds; ++i) {
        const ryKOVVarAccessData back = takeOver(cache, QStringLiteral("MW%1").arg(i * 2));
        EXPECT_EQ(back.getOffset(), i * 2);
        EXPECT_EQ(back.getSizeInBits(), 16);
    }
}

TEST(ConnectIdCacheConcurrency, ClearingWhileOthersReadAndStoreCorruptsNothing)
{
    ryKOVVarConnectIdCache cache(true);
    std::atomic<bool> stop{false};
    std::atomic<int> iterations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            int i = 0;
            while (!stop.load()) {
                ryKOVVarAccessData d = absoluteData(QStringLiteral("MB%1").arg((i++ % 50) + t * 100), 0x52);
                cache.insertAddress(&d);
                const quint32 block = static_cast<quint32>(i % 20);
                cache.setRID(block, KOV::Rid(0x100 + block));
                ryKOVVarCacheEntry* e = nullptr;
                if (cache.getAddressFromCache(QStringLiteral("szl.clock"), &e) == 0) {
                    EXPECT_EQ(e->pAddress->words[0], 0x32u);
                    delete e;
                }
                KOV::Rid rid(0);
                if (cache.getRIDFromCache(block, &rid) == 0) {
                    EXPECT_EQ(static_cast<quint32>(rid), 0x100u + block);
                }
                EXPECT_GE(cache.getAddressCount(), 0);
                iterations.fetch_add(1);
            }
        });
    }
    // Clear while the others work, until they have done plenty between clearings.
    int clears = 0;
    while (iterations.load() < 5000 || clears < 100) {
        cache.clearAllData(true);
        ++clears;
        std::this_thread::yield();
    }
    stop = true;
    for (auto& th : threads)
        th.join();
    cache.clearAllData(true);
    EXPECT_EQ(cache.getAddressCount(), 7);
    EXPECT_EQ(cache.getRIDCount(), 0);
}

// The analysis of one name from several threads at once: every thread gets
// the address, the cache keeps exactly one entry for it.
TEST(ConnectIdCacheConcurrency, ConcurrentAnalysisOfOneNameStoresOneEntry)
{
    qputenv("RYHMI_SETTINGS", QByteArray("/nonexistent/rykovvar-test-settings.ini"));
    ryKovVarFunctions functions(nullptr);
    ryKOVVarConnectIdCache* cache = functions.getConnectIdCache();
    ASSERT_NE(cache, nullptr);

    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < 100; ++i) {
                ryKOVVarAccessData d;
                d.setVarName(QStringLiteral("QW%1").arg(i * 2));
                if (functions.analyseAddress(&d) != 0 || d.getAddressBlock()->words[0] != 0x51 ||
                    d.getOffset() != i * 2 || d.getSizeInBits() != 16 || !d.isAbsoluteAddress())
                    failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cache->getAddressCount(), 7 + 100);
}
