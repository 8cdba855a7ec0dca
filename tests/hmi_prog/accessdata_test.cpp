// Address data of one variable: start values, accessors, the LID record
// handed to the library, the symbolic path and the take-over of symbols.
#include <gtest/gtest.h>

#include <cstring>

#include "rykovvaraccessdata.h"

namespace {

KOV::_LIDAddress makeAddress(quint32 rid, std::initializer_list<quint32> lids)
{
    KOV::_LIDAddress a;
    std::memset(a.words, 0, sizeof(a.words));
    a.words[0] = rid;
    a.words[1] = static_cast<quint32>(lids.size());
    quint32 i = 2;
    for (quint32 l : lids)
        a.words[i++] = l;
    return a;
}

void expectStartValues(const ryKOVVarAccessData& d)
{
    const KOV::_LIDAddress* a = d.getAddressBlock();
    EXPECT_EQ(a->words[0], 0xFFFFFFFFu);
    for (int i = 1; i < 35; ++i)
        EXPECT_EQ(a->words[i], 0u) << "word " << i;
    EXPECT_EQ(d.getType(), -1);
    EXPECT_EQ(d.getDBNumber(), -1);
    EXPECT_EQ(d.getOffset(), -1);
    EXPECT_EQ(d.getBit(), -1);
    EXPECT_EQ(d.getSizeInBits(), 0);
    EXPECT_EQ(d.getAddressState(), -1);
    EXPECT_EQ(d.getTargetK4StrLen(), -1);
    EXPECT_EQ(d.getItemTag(), -1);
    EXPECT_EQ(d.getTargetType(), 0u);
    EXPECT_EQ(d.getTargetSoftDataType(), 0u);
    EXPECT_FALSE(d.isExtracted());
    EXPECT_FALSE(d.isAbsoluteAddress());
    EXPECT_EQ(d.getArrayLength(), -1);
    KOV::Value v;
    d.getValue(v);
    int32_t n = 0;
    ASSERT_EQ(v.get_value(n, false), 0);
    EXPECT_EQ(n, -1);
    qint64 r = 99;
    d.getItemResult(r);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(d.getSymbolicPath()->is_empty());
}

// A data-block member resolved by the PLC: object id, two LIDs and a path.
ryKOVVarAccessData resolvedSymbol(const QString& name)
{
    ryKOVVarAccessData d;
    d.setVarName(name);
    EXPECT_EQ(d.buildSymbolicPath(), 0);
    const KOV::_LIDAddress a = makeAddress(0x8A0E0005, {0xA, 0x1});
    d.setAddressBlock(&a);
    return d;
}

} // namespace

TEST(AccessDataLifeCycle, NewAndRenamedObjectsHoldTheStartValues)
{
    ryKOVVarAccessData fresh;
    expectStartValues(fresh);

    ryKOVVarAccessData used;
    used.setVarName(QStringLiteral("DB10.DBB0[40]"));
    used.extractAddressString();
    used.setItemTag(3);
    used.setItemResult(-5);
    used.setTargetK4StrLen(10);
    used.setTargetSoftDataType(0x13);
    used.setValue(KOV::Value(static_cast<int32_t>(42)));
    ASSERT_TRUE(used.isAbsoluteAddress());

    EXPECT_EQ(used.setVarName(QStringLiteral("other")), 0);
    expectStartValues(used);
    EXPECT_EQ(*used.getVarName(), QStringLiteral("other"));
}

TEST(AccessDataLifeCycle, CopyCarriesEveryFieldIncludingValueAndName)
{
    ryKOVVarAccessData d = resolvedSymbol(QStringLiteral("Tank.level"));
    ASSERT_EQ(d.setSymbolic(7, 1), 0);
    d.setValue(KOV::Value(static_cast<int32_t>(1234)));
    d.setItemResult(-7);
    d.setItemTag(4);
    d.setTargetSoftDataType(0x13);
    d.setTargetK4StrLen(20);

    ryKOVVarAccessData copy(d);
    ryKOVVarAccessData assigned;
    assigned = d;
    for (const ryKOVVarAccessData* c : {&copy, &assigned}) {
        EXPECT_EQ(*c->getVarName(), QStringLiteral("Tank.level"));
        EXPECT_EQ(c->getSymbolicPath()->str(), "ASRoot.PLCProgram.Tank:ValueActual.level");
        EXPECT_EQ(
            std::memcmp(c->getAddressBlock()->words, d.getAddressBlock()->words, sizeof(KOV::_LIDAddress)),
            0);
        EXPECT_EQ(c->getTargetType(), 7u);
        EXPECT_TRUE(c->isExtracted());
        EXPECT_EQ(c->getItemTag(), 4);
        EXPECT_EQ(c->getTargetK4StrLen(), 20);
        EXPECT_EQ(c->getTargetSoftDataType(), 0x13u);
        qint64 r = 0;
        c->getItemResult(r);
        EXPECT_EQ(r, -7);
        KOV::Value v;
        c->getValue(v);
        int32_t n = 0;
        ASSERT_EQ(v.get_value(n, false), 0);
        EXPECT_EQ(n, 1234);
    }
}

TEST(AccessDataAccessors, SizeInBytesFollowsTheWidth)
{
    struct Case
    {
        const char* name;
        int bits;
        int bytes;
    } cases[] = {
        {"M4.1", 1, 1}, {"", 0, 0}, {"MW2", 16, 2}, {"MD2", 32, 4}, {"DB10.DBB0[40]", 320, 40},
    };
    for (const Case& c : cases) {
        ryKOVVarAccessData d;
        d.setVarName(QString::fromLatin1(c.name));
        if (*c.name)
            d.extractAddressString();
        EXPECT_EQ(d.getSizeInBits(), c.bits) << c.name;
        EXPECT_EQ(d.getSizeInBytes(), c.bytes) << c.name;
    }
}

TEST(AccessDataAccessors, ArrayTestNeedsACompleteAddressAndIsNeverTrueForWString)
{
    ryKOVVarAccessData incomplete = resolvedSymbol(QStringLiteral("DB1.s"));
    EXPECT_FALSE(incomplete.isArray()); // not extracted yet
    EXPECT_EQ(incomplete.getArrayLength(), -1);

    ryKOVVarAccessData wstring = resolvedSymbol(QStringLiteral("DB1.ws"));
    ASSERT_EQ(wstring.setSymbolic(0x10000003, 12), 0);
    EXPECT_FALSE(wstring.isArray());
    EXPECT_EQ(wstring.getArrayLength(), -1);

    ryKOVVarAccessData k4 = resolvedSymbol(QStringLiteral("DB1.s"));
    ASSERT_EQ(k4.setSymbolic(0x10000002, 12), 0);
    EXPECT_TRUE(k4.isArray());
    EXPECT_EQ(k4.getArrayLength(), 12);

    ryKOVVarAccessData one = resolvedSymbol(QStringLiteral("DB1.a[3]"));
    ASSERT_EQ(one.setSymbolic(14, 0), 0);
    EXPECT_FALSE(one.isArray());
}

TEST(AccessDataAccessors, SzlTestLooksAtTheFirstOccurrenceOnly)
{
    struct Case
    {
        const char* name;
        bool szl;
    } cases[] = {
        {"szl.clock", true}, {"xszl.clock", true}, {"SZL.CLOCK", false},  {"abcszl.clock", false},
        {"DB1.szl", false},  {"a.szl", false},     {"szl[c284,8]", true}, {"", false},
        {"s", false},        {"sszl", true},       {"szszl", false},      {"xszlszl", true},
    };
    for (const Case& c : cases) {
        ryKOVVarAccessData d;
        d.setVarName(QString::fromLatin1(c.name));
        EXPECT_EQ(d.isSzlVariable(), c.szl) << c.name;
    }
}

TEST(AccessDataLidRecord, FillCopiesTheAddressAndClearsTheItemResult)
{
    ryKOVVarAccessData d;
    KOV::_LIDAddress a = makeAddress(0x52, {0xE98, 3, 10, 2});
    a.words[34] = 0;
    d.setAddressBlock(&a);

    ryKovVarMultiItem item;
    item.m_result = -1;
    item.m_value.set_value(static_cast<uint16_t>(7), false);
    EXPECT_EQ(d.fillLIDAddress(item), 4);
    EXPECT_EQ(item.m_oid, 0x52u);
    EXPECT_EQ(item.m_lidCount, 4u);
    EXPECT_EQ(item.m_lids[0], 0xE98u);
    EXPECT_EQ(item.m_lids[3], 2u);
    EXPECT_EQ(item.m_trailing, 0u);
    EXPECT_EQ(item.m_result, 0);
    uint16_t v = 0;
    ASSERT_EQ(item.m_value.get_value(v, false), 0); // the value is the caller's
    EXPECT_EQ(v, 7);
}

TEST(AccessDataLidRecord, CountAbove32IsNeverHandedOn)
{
    ryKOVVarAccessData d;
    KOV::_LIDAddress a = makeAddress(0x52, {1, 2, 3});
    a.words[1] = 40;
    d.setAddressBlock(&a);

    ryKovVarMultiItem item;
    item.m_lids[0] = 0xDEAD;
    EXPECT_EQ(d.fillLIDAddress(item), 0);
    EXPECT_EQ(item.m_lidCount, 0u);
    EXPECT_EQ(item.m_lids[0], 0xDEADu);
    EXPECT_EQ(d.getAddressBlock()->words[1], 0u);
}

TEST(AccessDataRecords, NewRecordsAreEmpty)
{
    ryKovVarExploreItem e;
    EXPECT_EQ(e.m_ridWord, 0u);
    EXPECT_EQ(e.m_lidCount, 0u);
    EXPECT_TRUE(e.m_value.is_empty());
    ryKovVarMultiItem m;
    EXPECT_EQ(m.m_oid, 0u);
    EXPECT_TRUE(m.m_value.is_empty());
}

TEST(AccessDataResultTests, Bit63DecidesFailure)
{
    EXPECT_TRUE(kovSucceeded(0));
    EXPECT_TRUE(kovSucceeded(6));
    EXPECT_TRUE(kovSucceeded(0x7FFFFFFFFFFFFFFFLL));
    EXPECT_FALSE(kovFailed(0x80000022LL)); // bit 31 only: no failure
    EXPECT_TRUE(kovFailed(static_cast<qint64>(0x800011008000C011ULL)));
    EXPECT_TRUE(kovFailed(-1));
    EXPECT_FALSE(kovSucceeded(-1));
}

// ---------------------------------------------------------------------------
// Symbolic path

TEST(AccessDataSymbolicPath, BlockAndMemberAsTheClientWroteThem)
{
    struct Case
    {
        const char* name;
        int result;
        const char* path;
    } cases[] = {
        {"Tank.level", 0, "ASRoot.PLCProgram.Tank:ValueActual.level"},
        {"DB7.x", 0, "ASRoot.PLCProgram.DB7:ValueActual.x"},
        {"\"Motor data\".speed", 0, "ASRoot.PLCProgram.Motor data:ValueActual.speed"},
        {"Tank.a.\"b\"[3]", 0, "ASRoot.PLCProgram.Tank:ValueActual.a.\"b\"[3]"},
        {"\"Motor.x\".speed", 0, "ASRoot.PLCProgram.Motor.x:ValueActual.speed"},
        {"Motor\xc3\xa4.v", 0, "ASRoot.PLCProgram.Motor\xc3\xa4:ValueActual.v"},
        {"MotorOn", static_cast<int>(0x80000021), ""},
        {"\"Tank.level", static_cast<int>(0x8000000E), ""},
        {"\".level", static_cast<int>(0x8000000E), ""},
    };
    for (const Case& c : cases) {
        ryKOVVarAccessData d;
        d.setVarName(QString::fromUtf8(c.name));
        d.extractAddressString();
        ASSERT_FALSE(d.isAbsoluteAddress()) << c.name;
        EXPECT_EQ(d.buildSymbolicPath(), c.result) << c.name;
        EXPECT_EQ(d.getSymbolicPath()->str(), c.path) << c.name;
    }
}

TEST(AccessDataSymbolicPath, AbsoluteAddressHasNoPath)
{
    ryKOVVarAccessData d;
    d.setVarName(QStringLiteral("DB10.DBW4"));
    d.extractAddressString();
    EXPECT_EQ(d.buildSymbolicPath(), static_cast<int>(0x800007FF));
    EXPECT_TRUE(d.getSymbolicPath()->is_empty());
}

// ---------------------------------------------------------------------------
// Take-over of a resolved symbol

TEST(AccessDataSetSymbolic, TakesOverACompleteAddress)
{
    ryKOVVarAccessData d = resolvedSymbol(QStringLiteral("Tank.level"));
    EXPECT_EQ(d.setSymbolic(14, 1), 0);
    EXPECT_TRUE(d.isExtracted());
    EXPECT_EQ(d.getTargetType(), 14u);
    EXPECT_EQ(d.getAddressState(), 2);
    EXPECT_FALSE(d.isArray());
}

TEST(AccessDataSetSymbolic, RefusesIncompleteAddressesAndShortPaths)
{
    struct Case
    {
        const char* what;
        KOV::_LIDAddress address;
        bool buildPath;
    } cases[] = {
        {"no object id", makeAddress(0, {0xA, 1}), true},
        {"first LID 0", makeAddress(5, {0, 1}), true},
        {"second LID 0", makeAddress(5, {0xA, 0}), true},
        {"no path (area fallback)", makeAddress(0x52, {0xE98, 3, 4, 2}), false},
    };
    for (const Case& c : cases) {
        ryKOVVarAccessData d;
        d.setVarName(QStringLiteral("Tank.level"));
        if (c.buildPath)
            d.buildSymbolicPath();
        d.setAddressBlock(&c.address);
        EXPECT_EQ(d.setSymbolic(7, 1), -1) << c.what;
        EXPECT_FALSE(d.isExtracted()) << c.what;
        EXPECT_EQ(d.getTargetType(), 0u) << c.what;
        EXPECT_EQ(d.getAddressState(), 2) << c.what;
    }
}
