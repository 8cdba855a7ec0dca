// The variable-access object itself: settings read at construction, the
// functions over library results, the szl post-processing, and the entry
// points that must stay safe without a subscription database.
#include <gtest/gtest.h>

#include <QFile>
#include <QSharedPointer>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "rykovvaraccessdata.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"

namespace {

// Points RYHMI_SETTINGS at a settings file of its own (a new file each time:
// the settings reader may keep files it has seen). Its HMI system cache is a
// directory of its own, since PLC state reports may start browsing.
class SettingsFile
{
public:
    explicit SettingsFile(const QByteArray& ini)
    {
        static int serial = 0;
        m_path = m_dir.path() + QStringLiteral("/settings%1.ini").arg(++serial);
        QFile f(m_path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ini);
        f.write("\n[ryhmi/directories]\nsyscache=" + QFile::encodeName(m_dir.path()) + "/syscache\n");
        f.close();
        m_old = qgetenv("RYHMI_SETTINGS");
        qputenv("RYHMI_SETTINGS", m_path.toLocal8Bit());
    }
    ~SettingsFile() { qputenv("RYHMI_SETTINGS", m_old); }

private:
    QTemporaryDir m_dir;
    QString m_path;
    QByteArray m_old;
};

KOV::Value blobOf(int length)
{
    QByteArray bytes(length, '\0');
    for (int i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i);
    KOV::Value v;
    v.set_value(KOV::Blob(bytes.constData(), static_cast<uint32_t>(bytes.size()), nullptr), true);
    return v;
}

KOV::Value u32(uint32_t n)
{
    KOV::Value v;
    v.set_value(n, false);
    return v;
}

// Marks the cache so that a clearing shows: a name that only a clearing removes.
void mark(ryKOVVarConnectIdCache* cache, const QString& name)
{
    ryKOVVarAccessData d;
    d.setVarName(name);
    d.extractAddressString();
    d.getAddressBlock()->words[0] = 0x52;
    ASSERT_EQ(cache->insertAddress(&d), 0);
}

} // namespace

// ---------------------------------------------------------------------------
// Settings

TEST(VarFunctionsSettings, DefaultsWithoutASettingsFile)
{
    SettingsFile none(""); // exists but holds nothing
    ryKovVarFunctions f(nullptr);
    EXPECT_NE(f.getConnectIdCache(), nullptr);
    EXPECT_TRUE(f.isBrowsingOn());
    EXPECT_EQ(f.getWaitforMSecBrowsing(), 20);
    EXPECT_EQ(f.getCacheSafeVariableState(), 0);
    EXPECT_EQ(f.getKovBase(), nullptr);
    EXPECT_NE(f.getSubscriptionDB(), nullptr);
    EXPECT_EQ(f.getDeleteSubscriptionObjState(), DELETE_SUB_OBJ_STATE_IDLE);
}

TEST(VarFunctionsSettings, ValuesFromTheSettingsFile)
{
    struct Case
    {
        const char* ini;
        bool cache;
        bool browsing;
        int wait;
        int safeState;
    } cases[] = {
        {"[rykovvar]\nCACHE_MODE\\cache_mode=0\n", false, true, 20, 0},
        {"[rykovvar]\nCACHE_MODE\\cache_mode=2\n", false, true, 20, 0},
        {"[rykovvar]\nCACHE_MODE\\cache_mode=1\nCACHE_MODE\\cache_safevariableState=1\n", true, true, 20, 1},
        {"[systemconfiguration]\nmiscellaneous\\doBrowsing=false\nmiscellaneous\\waitforMSecBrowsing=0\n",
         true, false, 0, 0},
        {"[systemconfiguration]\nmiscellaneous\\waitforMSecBrowsing=abc\n", true, true, 0, 0},
        {"[systemconfiguration]\nmiscellaneous\\waitforMSecBrowsing=150\n", true, true, 150, 0},
    };
    for (const Case& c : cases) {
        SettingsFile settings(c.ini);
        ryKovVarFunctions f(nullptr);
        EXPECT_EQ(f.getConnectIdCache() != nullptr, c.cache) << c.ini;
        EXPECT_EQ(f.isBrowsingOn(), c.browsing) << c.ini;
        EXPECT_EQ(f.getWaitforMSecBrowsing(), c.wait) << c.ini;
        EXPECT_EQ(f.getCacheSafeVariableState(), c.safeState) << c.ini;
    }
}

TEST(VarFunctionsSettings, WithoutCacheAddressesStillResolveAndNoStateIsReported)
{
    SettingsFile settings("[rykovvar]\nCACHE_MODE\\cache_mode=0\n");
    ryKovVarFunctions f(nullptr);
    ASSERT_EQ(f.getConnectIdCache(), nullptr);
    ryKOVVarAccessData d;
    d.setVarName(QStringLiteral("MW10"));
    EXPECT_EQ(f.analyseAddress(&d), 0);
    EXPECT_EQ(d.getAddressBlock()->words[0], 0x52u);
    EXPECT_EQ(f.setAddressState(QStringLiteral("MW10"), true), 0);
}

// ---------------------------------------------------------------------------
// Library results

TEST(VarFunctionsResults, ShortCode)
{
    struct Case
    {
        qint64 result;
        qint32 code;
    } cases[] = {
        {6, 6},
        {0, 0},
        {0xFFFF, -1},
        {0x7FFF, 0x7FFF},
        {0x100000006LL, -270},
        {0xFF00000000LL, -270},
        {static_cast<qint64>(0x8000000100000006ULL), -270},
        {static_cast<qint64>(0x800011008000C011ULL), static_cast<qint16>(0xC011)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kovResultCode(c.result), c.code) << std::hex << c.result;
}

TEST(VarFunctionsResults, ErrorTextIsTheSignedResultInBase16)
{
    EXPECT_EQ(kovErrorText(0x1234), QStringLiteral("KOV_ERROR err = 1234"));
    EXPECT_EQ(kovErrorText(0), QStringLiteral("KOV_ERROR err = 0"));
    EXPECT_EQ(kovErrorText(-0x10), QStringLiteral("KOV_ERROR err = -10"));
}

TEST(VarFunctionsResults, ErrorCategory)
{
    EXPECT_EQ(kovErrorCategory(static_cast<qint64>(0x800011008000C011ULL)), 0x11u);
    EXPECT_EQ(kovErrorCategory(static_cast<qint64>(0x800015008000C015ULL)), 0x15u);
    EXPECT_EQ(kovErrorCategory(0), 0u);
}

// ---------------------------------------------------------------------------
// Address analysis without a PLC

TEST(VarFunctionsAnalysis, NullDataAndMissingBase)
{
    SettingsFile none("");
    ryKovVarFunctions f(nullptr);
    EXPECT_EQ(f.analyseAddress(nullptr), static_cast<qint32>(0x8000000E));
    KOV::Rid rid(0);
    EXPECT_EQ(f.getRIDofBlockbyNumber(0, 1, &rid), static_cast<qint32>(0x8000000E));
    EXPECT_EQ(f.getRIDofBlockbyNumber(10, 1, &rid), static_cast<qint32>(0x8000000E));
    EXPECT_EQ(f.getRIDofBlockbyNumber(2, 1, &rid), static_cast<qint32>(0x80000135)); // OB: no fixed RID
    EXPECT_EQ(f.exploreBlockRid(1, 5, &rid), static_cast<qint32>(0x8000011B));       // no session

    ryKOVVarAccessData sym;
    sym.setVarName(QStringLiteral("Tank.level"));
    EXPECT_EQ(f.askPLCforAddress(&sym), static_cast<qint32>(0x8000000E));
    EXPECT_EQ(f.analyseAddress(&sym), static_cast<qint32>(0x80000022));
    EXPECT_FALSE(f.getConnectIdCache()->isAddressInCache(QStringLiteral("Tank.level")));

    KOV::Value unused;
    EXPECT_EQ(f.readAttrSpecial(&sym, unused), -1);
}

// Every row of the block and area table: the flag, input and output areas
// carry their object id and need no PLC; the block classes and the empty rows
// have none and are refused by the lookup, the explore of a block class needs
// a session, and codes outside the table are no area at all.
TEST(VarFunctionsAnalysis, BlockAndAreaRowsWithoutAPlc)
{
    SettingsFile none("");
    ryKovVarFunctions f(nullptr);
    constexpr qint32 kBadArea = static_cast<qint32>(0x8000000E);
    constexpr qint32 kNoFixedRid = static_cast<qint32>(0x80000135);
    constexpr qint32 kNoSession = static_cast<qint32>(0x8000011B);
    struct Case
    {
        qint32 area;
        qint32 lookup;  // getRIDofBlockbyNumber
        qint32 explore; // exploreBlockRid
        quint32 rid;    // the RID of a fixed area, else the preset is kept
    } cases[] = {
        {-1, kBadArea, kBadArea, 0},
        {0, kBadArea, kBadArea, 0},
        {1, kNoSession, kNoSession, 0},
        {2, kNoFixedRid, kNoSession, 0},
        {3, kNoFixedRid, kNoSession, 0},
        {4, kNoFixedRid, kNoSession, 0},
        {5, kNoFixedRid, kNoSession, 0},
        {6, kNoFixedRid, kNoSession, 0},
        {7, 0, 0, 0x52},
        {8, 0, 0, 0x50},
        {9, 0, 0, 0x51},
        {10, kBadArea, kBadArea, 0},
    };
    for (const Case& c : cases) {
        KOV::Rid rid(0);
        EXPECT_EQ(f.getRIDofBlockbyNumber(c.area, 5, &rid), c.lookup) << c.area;
        EXPECT_EQ(static_cast<quint32>(rid), c.rid) << c.area;
        KOV::Rid explored(0);
        EXPECT_EQ(f.exploreBlockRid(c.area, 5, &explored), c.explore) << c.area;
        EXPECT_EQ(static_cast<quint32>(explored), c.rid) << c.area;
    }
    // Without a session the listing finds nothing and stores nothing.
    EXPECT_EQ(f.setTypeInfoListForDB(), 0);
    EXPECT_EQ(f.getConnectIdCache()->getRIDCount(), 0);
    EXPECT_EQ(f.deleteExploreResult(nullptr), 0);
    EXPECT_EQ(kovCastToSubscription(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// szl post-processing

TEST(VarFunctionsSzl, IdentificationRecordGivesItsSixteenBytesFrom28)
{
    SettingsFile none("");
    ryKovVarFunctions f(nullptr);
    for (const char* name : {"szl[c284,8]", "szl.700.108"}) {
        const KOV::Value in = blobOf(44);
        KOV::Value out;
        EXPECT_EQ(f.readSzlSpecial(QString::fromLatin1(name), &in, &out), 0);
        KOV::Blob blob;
        ASSERT_EQ(out.get_value(blob, true), 0) << name;
        ASSERT_EQ(blob.get_length(), 16u);
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(blob.get_data_ptr(0)[i], 28 + i);
    }
}

TEST(VarFunctionsSzl, ShortOrForeignValuesAreHandedOnUnchanged)
{
    SettingsFile none("");
    ryKovVarFunctions f(nullptr);
    const KOV::Value shortBlob = blobOf(43);
    const KOV::Value number = u32(5);
    const KOV::Value blob = blobOf(8);
    struct Case
    {
        const char* name;
        const KOV::Value* in;
    } cases[] = {
        {"szl[c284,8]", &shortBlob},
        {"szl.700.108", &number},
        {"szl.PLCProgram.ChangeCounter", &blob},
        {"szl.clock", &number},
        {"szl.ASRoot.ChangeCounter", &number},
    };
    for (const Case& c : cases) {
        KOV::Value out(static_cast<int32_t>(77));
        EXPECT_EQ(f.readSzlSpecial(QString::fromLatin1(c.name), c.in, &out), 0x100) << c.name;
        EXPECT_TRUE(out == *c.in) << c.name;
    }
}

TEST(VarFunctionsSzl, ProgramChangeCounterEmptiesTheCacheOnceItChanges)
{
    SettingsFile none("");
    ryKovVarFunctions f(nullptr);
    ryKOVVarConnectIdCache* cache = f.getConnectIdCache();
    ASSERT_NE(cache, nullptr);
    const QString counter = QStringLiteral("szl.PLCProgram.ChangeCounter");

    mark(cache, QStringLiteral("MW0"));
    struct Step
    {
        uint32_t value;
        bool cleared;
    } steps[] = {{0, false}, {7, false}, {7, false}, {9, true}};
    for (const Step& s : steps) {
        const KOV::Value in = u32(s.value);
        KOV::Value out;
        EXPECT_EQ(f.readSzlSpecial(counter, &in, &out), 0);
        uint32_t back = 0;
        ASSERT_EQ(out.get_value(back, false), 0);
        EXPECT_EQ(back, s.value);
        EXPECT_EQ(cache->isAddressInCache(QStringLiteral("MW0")), !s.cleared) << s.value;
        if (s.cleared) {
            EXPECT_EQ(cache->getAddressCount(), 7);
            EXPECT_EQ(cache->getRIDCount(), 0);
        }
    }
    // The new counter is remembered: reading it again clears nothing.
    mark(cache, QStringLiteral("MW2"));
    const KOV::Value nine = u32(9);
    KOV::Value out;
    f.readSzlSpecial(counter, &nine, &out);
    EXPECT_TRUE(cache->isAddressInCache(QStringLiteral("MW2")));
}

// A counter that could not be read as one is not taken as counter 0 (which
// would make the next change go unnoticed).
TEST(VarFunctionsSzl, UnreadableCounterIsNotRemembered)
{
    SettingsFile none("");
    ryKovVarFunctions f(nullptr);
    ryKOVVarConnectIdCache* cache = f.getConnectIdCache();
    const QString counter = QStringLiteral("szl.PLCProgram.ChangeCounter");
    const KOV::Value seven = u32(7);
    const KOV::Value nine = u32(9);
    KOV::Value out;
    f.readSzlSpecial(counter, &seven, &out);
    mark(cache, QStringLiteral("MW0"));
    const KOV::Value wrongType(static_cast<int32_t>(9)); // a DINT, not the u32 counter
    EXPECT_EQ(f.readSzlSpecial(counter, &wrongType, &out), 0x100);
    EXPECT_TRUE(out == wrongType);
    EXPECT_TRUE(cache->isAddressInCache(QStringLiteral("MW0")));
    f.readSzlSpecial(counter, &nine, &out);
    EXPECT_FALSE(cache->isAddressInCache(QStringLiteral("MW0")));
}

TEST(VarFunctionsSzl, ConcurrentReadersOfANewCounterClearOnce)
{
    SettingsFile none("");
    ryKovVarFunctions f(nullptr);
    ryKOVVarConnectIdCache* cache = f.getConnectIdCache();
    f.checkPLCProgramChange(1);
    for (uint32_t round = 2; round < 50; ++round) {
        mark(cache, QStringLiteral("MW%1").arg(round * 2));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] { f.checkPLCProgramChange(round); });
        for (auto& th : threads)
            th.join();
        ASSERT_EQ(cache->getAddressCount(), 7) << round;
    }
}

// ---------------------------------------------------------------------------
// Without a communication base

TEST(VarFunctionsWithoutBase, SubscriptionEntryPointsRefuseOrFindNothing)
{
    SettingsFile none("");
    ryKovVarFunctions f(nullptr);
    EXPECT_EQ(f.stopSubscription(1), static_cast<qint32>(0x80000142));
    EXPECT_EQ(f.deleteSubscription(1), -1);
    EXPECT_EQ(f.startPseudoSubscription(QStringLiteral("RY_KOVP_PLC_CONNECT_STATE"), nullptr),
              static_cast<qint32>(0x800007FF));
    EXPECT_EQ(f.startSubscription({}, nullptr, 0), static_cast<qint32>(0x800007FF));
    for (long state : {8L, 0x80000118L, 255L, 0L})
        f.onPLCStateNotify(state);
    EXPECT_EQ(f.stopBrowsing(), 0);
}

TEST(VarFunctionsCleanUpState, ChangesOnlyFromTheExpectedState)
{
    SettingsFile none("");
    ryKovVarFunctions f(nullptr);
    EXPECT_FALSE(f.setDeleteSubscriptionObjState(DELETE_SUB_OBJ_STATE_READY, DELETE_SUB_OBJ_STATE_BUSY));
    EXPECT_TRUE(f.setDeleteSubscriptionObjState(DELETE_SUB_OBJ_STATE_IDLE, DELETE_SUB_OBJ_STATE_READY));
    EXPECT_EQ(f.getDeleteSubscriptionObjState(), DELETE_SUB_OBJ_STATE_READY);

    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            if (f.setDeleteSubscriptionObjState(DELETE_SUB_OBJ_STATE_READY, DELETE_SUB_OBJ_STATE_BUSY))
                won.fetch_add(1);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(f.getDeleteSubscriptionObjState(), DELETE_SUB_OBJ_STATE_BUSY);
}
