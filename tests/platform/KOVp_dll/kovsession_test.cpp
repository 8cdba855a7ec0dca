// The communication library over the demo PLC, driven the way the service module calls it.

#include "kovtesthelpers.h"

#include <QDateTime>
#include <QFile>

#include <atomic>
#include <memory>

using namespace kovtest;

namespace {

class SessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        plc = loadDemo();
        ASSERT_TRUE(plc);
        KOV::Result r = -1;
        session.reset(plc->connect(
            KOV::LoginData(), [this](long s) { states.push_back(s); }, &r));
        ASSERT_TRUE(session);
        ASSERT_EQ(0, r);
    }

    KOV::Result read(const KOV::_LIDAddress& a, KOV::Value& v)
    {
        return session->get_variable_subrange_remote(a.rid(), a.lid_count(), a.lids(), &v, &handle, 0, 0, 0,
                                                     1);
    }
    KOV::Result write(const KOV::_LIDAddress& a, const KOV::Value& v)
    {
        return session->set_variable_subrange_remote(a.rid(), a.lid_count(), a.lids(), &v, 1, &handle, 0, 0,
                                                     0, 0);
    }
    KOV::_LIDAddress absolute(uint32_t rid, uint32_t first, uint32_t offset, uint32_t bytes, int bit = -1)
    {
        KOV::_LIDAddress a{};
        a.rid() = rid;
        a.lids()[0] = first;
        a.lids()[1] = 3;
        a.lids()[2] = offset;
        a.lids()[3] = bytes;
        a.lids()[4] = bit < 0 ? 0xFFFFFFFFu : uint32_t(bit);
        a.lid_count() = bit < 0 ? 4 : 5;
        return a;
    }

    KOVSim::PlcPtr plc;
    std::unique_ptr<KOV::ClientSession> session;
    std::vector<long> states;
    int handle = -1;
};

constexpr uint32_t kDB10 = 0x8A0E000A;

// ---------------------------------------------------------------------------------------------
// Address resolution

TEST_F(SessionTest, ResolvesBlockMembersByNameAndNumberWithNonZeroLidWords)
{
    const char* paths[] = {
        "ASRoot.PLCProgram.Line:ValueActual.speed",
        "ASRoot.PLCProgram.DB10:ValueActual.speed",
        "ASRoot.PLCProgram.\"Line\":ValueActual.\"speed\"",
    };
    KOV::_LIDAddress first = resolveOne(*session, paths[0]);
    EXPECT_EQ(kDB10, first.rid());
    EXPECT_EQ(2u, first.lid_count());
    EXPECT_NE(0u, first.words[2]);
    EXPECT_NE(0u, first.words[3]);
    for (const char* p : paths) {
        const KOV::_LIDAddress a = resolveOne(*session, p);
        EXPECT_EQ(0, std::memcmp(first.words, a.words, sizeof a.words)) << p;
    }
}

TEST_F(SessionTest, ResolvedSymbolsReadTheirTypedValues)
{
    struct Case
    {
        const char* path;
        uint32_t vt;
        uint32_t count;
        uint32_t kind; // s_vt_array entry
    } cases[] = {
        {"ASRoot.PLCProgram.Line:ValueActual.speed", KOV::vt_Int, 1, 0},
        {"ASRoot.PLCProgram.Line:ValueActual.temperature", KOV::vt_Real, 1, 0},
        {"ASRoot.PLCProgram.Line:ValueActual.state", KOV::vt_Bitset16, 1, 0},
        {"ASRoot.PLCProgram.Line:ValueActual.running", KOV::vt_Bool, 1, 0},
        {"ASRoot.PLCProgram.Line:ValueActual.recipe", 0x10000002, 22, 1},
        {"ASRoot.PLCProgram.Line:ValueActual.operator", 0x10000003, 12, 1},
        {"ASRoot.PLCProgram.Line:ValueActual.lastChange", 0x10000002, 8, 1},
        {"ASRoot.PLCProgram.Line:ValueActual.levels", 0x10000007, 10, 1},
        {"ASRoot.PLCProgram.Line:ValueActual.levels[3]", KOV::vt_Int, 1, 0},
        {"ASRoot.PLCProgram.Motors:ValueActual.main.speed", KOV::vt_Real, 1, 0},
        {"ASRoot.PLCProgram.Motors:ValueActual.aux[2].name", 0x10000002, 18, 1},
        {"ASRoot.PLCProgram.Motors:ValueActual.setpoint", KOV::vt_LReal, 1, 0},
        {"ASRoot.PLCProgram.Motors:ValueActual.started", KOV::vt_Timestamp, 1, 0},
        {"ASRoot.PLCProgram.Motors:ValueActual.runtime", KOV::vt_Timespan, 1, 0},
        {"ASRoot.PLCProgram.Recipes:ValueActual.names[1]", 0x10000002, 14, 1},
    };
    for (const Case& c : cases) {
        const KOV::_LIDAddress a = resolveOne(*session, c.path);
        KOV::Value v;
        ASSERT_EQ(0, read(a, v)) << c.path;
        EXPECT_EQ(c.vt, v.complete_vt()) << c.path;
        EXPECT_EQ(c.vt & 0x780000FFu, v.complete_vt() & 0x780000FFu) << c.path;
        EXPECT_EQ(c.count, v.get_element_count()) << c.path;
        EXPECT_EQ(c.kind, KOV::ValueType::s_vt_array[v.complete_vt() >> 27]) << c.path;
        if (c.kind == 1 && (c.vt & 0xFF) <= 3) {
            EXPECT_LE(a.lid_count(), 11u) << c.path;
        }
    }
}

TEST_F(SessionTest, StringAndDateMembersCarryTheirSoftDataTypeMappings)
{
    struct Case
    {
        const char* path;
        uint32_t structId;
        uint32_t sdt;
        uint16_t vt;
        uint32_t strLen;
    } cases[] = {
        {"ASRoot.PLCProgram.Line:ValueActual.recipe", 0x27F, 0x13, 2, 20},
        {"ASRoot.PLCProgram.Line:ValueActual.operator", 0x27F, 0x3E, 3, 10},
        {"ASRoot.PLCProgram.Line:ValueActual.lastChange", 0x274, 0x0E, 2, 0},
    };
    for (const Case& c : cases) {
        KOV::StructValue* m = nullptr;
        resolveOne(*session, c.path, &m);
        ASSERT_NE(nullptr, m) << c.path;
        ASSERT_NE(nullptr, m->get_struct());
        EXPECT_EQ(c.structId, m->get_struct()->get_id());
        const uint32_t* w = static_cast<const uint32_t*>(m->get_element_ptr(0, nullptr));
        ASSERT_NE(nullptr, w);
        EXPECT_EQ(c.sdt, w[0]) << c.path;
        uint16_t vt = 0;
        std::memcpy(&vt, reinterpret_cast<const uint8_t*>(w) + 4, 2);
        EXPECT_EQ(c.vt, vt) << c.path;
        if (c.structId == 0x27F) {
            EXPECT_EQ(c.strLen, w[4]) << c.path;
        }
        delete m;
    }
    KOV::StructValue* none = nullptr;
    resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed", &none);
    EXPECT_EQ(nullptr, none);
}

TEST_F(SessionTest, AreaCounterAndTimerPathsResolveToAbsoluteShapedAddresses)
{
    struct Case
    {
        const char* path;
        uint32_t rid;
        uint32_t count;
        uint32_t offset;
        uint32_t bytes;
        uint32_t bit; // word 6
    } cases[] = {
        {"ASRoot.PLCProgram.MArea:ValueActual.\"MotorOn\"", 0x52, 5, 0, 1, 0},
        {"ASRoot.PLCProgram.MArea:ValueActual.\"Setpoint\"", 0x52, 4, 2, 2, 0xFFFFFFFF},
        {"ASRoot.PLCProgram.IArea:ValueActual.\"StartButton\"", 0x50, 5, 0, 1, 0},
        {"ASRoot.PLCProgram.QArea:ValueActual.\"Output\"", 0x51, 4, 2, 2, 0xFFFFFFFF},
        {"ASRoot.PLCProgram.K4Counters:ValueActual.\"Pieces\"", 0x53, 4, 2, 2, 0xFFFFFFFF},
        {"ASRoot.PLCProgram.K4Timers:ValueActual.\"Delay\"", 0x54, 4, 2, 2, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        const KOV::_LIDAddress a = resolveOne(*session, c.path);
        EXPECT_EQ(c.rid, a.rid()) << c.path;
        EXPECT_EQ(c.count, a.lid_count()) << c.path;
        EXPECT_EQ(0xE98u, a.words[2]) << c.path;
        EXPECT_EQ(3u, a.words[3]) << c.path;
        EXPECT_EQ(c.offset, a.words[4]) << c.path;
        EXPECT_EQ(c.bytes, a.words[5]) << c.path;
        EXPECT_EQ(c.bit, a.words[6]) << c.path;
    }
    // Counter 1 holds 5 as a big-endian word.
    KOV::Value v;
    ASSERT_EQ(0, read(resolveOne(*session, "ASRoot.PLCProgram.K4Timers:ValueActual.\"Delay\""), v));
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x2C}), blobBytes(v));
}

TEST_F(SessionTest, TheModulesFallbackChainFindsATagInTheRightArea)
{
    // The order the module tries: block path, M, I, Q, counters, timers; each step only while
    // nothing failed and nothing was found.
    const std::string name = "\"Delay\"";
    std::vector<std::string> chain = {"ASRoot.PLCProgram.Delay:ValueActual.",
                                      "ASRoot.PLCProgram.MArea:ValueActual." + name};
    std::string p = chain[1];
    p[18] = 'I';
    chain.push_back(p);
    p[18] = 'Q';
    chain.push_back(p);
    p.replace(p.find(".QArea:"), 7, ".K4Counters:");
    chain.push_back(p);
    p.replace(p.find(".K4Counters:"), 12, ".K4Timers:");
    chain.push_back(p);
    size_t found = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        KOV::AddressResolveList list;
        const KOV::Result r = session->resolve_address(KOV::String(chain[i]), list, &handle);
        if (i == 0)
            continue; // "Delay." + nothing is not a valid member path; the module goes on anyway
        ASSERT_EQ(0, r) << chain[i];
        if (list.getNumber() > 0) {
            found = i;
            break;
        }
    }
    EXPECT_EQ(5u, found);
}

TEST_F(SessionTest, PathsThatNameNothingResolveWithSuccessAndAnEmptyList)
{
    const char* paths[] = {
        "ASRoot.PLCProgram.Nope:ValueActual.x",
        "ASRoot.PLCProgram.Line:ValueActual.nope",
        "ASRoot.PLCProgram.Line:ValueActual.levels[10]",
        "ASRoot.PLCProgram.Line:ValueActual.speed.sub",
        "ASRoot.PLCProgram.DB99:ValueActual.x",
        "ASRoot.PLCProgram.MArea:ValueActual.\"Unknown\"",
        "ASRoot.PLCProgram.K4Timers:ValueActual.\"Pieces\"",
        "ASRoot.Other.thing",
        "",
    };
    for (const char* p : paths) {
        KOV::AddressResolveList list;
        EXPECT_EQ(0, session->resolve_address(KOV::String(p), list, &handle)) << p;
        EXPECT_EQ(0u, list.getNumber()) << p;
    }
    KOV::AddressResolveList list;
    const KOV::Result r = session->resolve_address(
        KOV::String("ASRoot.PLCProgram.MArea:ValueActual.\"\"Tank.level\"\""), list, &handle);
    EXPECT_TRUE(isProperFailure(r));
    EXPECT_EQ(0u, list.getNumber());
}

// ---------------------------------------------------------------------------------------------
// Absolute addresses

TEST_F(SessionTest, AbsoluteReadsGiveRawBigEndianBytesAndBitsAsBool)
{
    struct Case
    {
        KOV::_LIDAddress a;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {absolute(kDB10, 0x9F6, 0, 2), {0x12, 0x34}},             // DB10.DBW0, WORD 0x1234
        {absolute(kDB10, 0x9F6, 2, 2), {0x05, 0xDC}},             // DB10.DBW2, INT 1500
        {absolute(kDB10, 0x9F6, 4, 4), {0x00, 0x01, 0x86, 0xA0}}, // DB10.DBD4, DINT 100000
        {absolute(kDB10, 0x9F6, 14, 4), {20, 8, 'S', 't'}},       // the STRING's header and text
        {absolute(0x52, 0xE98, 2, 2), {0x05, 0xDC}},              // MW2
        {absolute(0x51, 0xE98, 0, 1), {0x04}},                    // QB0: Q0.2 set
    };
    for (const Case& c : cases) {
        KOV::Value v;
        ASSERT_EQ(0, read(c.a, v));
        EXPECT_EQ(uint32_t(KOV::vt_Blob), v.complete_vt());
        EXPECT_EQ(c.bytes, blobBytes(v));
    }
    KOV::Value bit;
    ASSERT_EQ(0, read(absolute(kDB10, 0x9F6, 12, 1, 1), bit)); // DB10.DBX12.1 "fault"
    bool b = true;
    ASSERT_EQ(0, bit.get_value(b, false));
    EXPECT_FALSE(b);
    ASSERT_EQ(0, read(absolute(0x51, 0xE98, 0, 1, 2), bit)); // Q0.2
    ASSERT_EQ(0, bit.get_value(b, false));
    EXPECT_TRUE(b);
}

TEST_F(SessionTest, AbsoluteWritesChangeExactlyTheAddressedBytes)
{
    QByteArray before;
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::DataBlock, 10, 0, 92, before));
    KOV::Value v;
    const uint8_t word[] = {0xAB, 0xCD};
    v.set_value(KOV::Blob(word, 2, nullptr), true);
    ASSERT_EQ(0, write(absolute(kDB10, 0x9F6, 2, 2), v));
    KOV::Value on(0);
    on.set_value(true);
    ASSERT_EQ(0, write(absolute(kDB10, 0x9F6, 12, 1, 1), on));
    QByteArray after;
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::DataBlock, 10, 0, 92, after));
    QByteArray expected = before;
    expected[2] = char(0xAB);
    expected[3] = char(0xCD);
    expected[12] = char(expected[12] | 0x02);
    EXPECT_EQ(expected, after);
    KOV::Value speed;
    ASSERT_EQ(0, read(resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed"), speed));
    int16_t s = 0;
    ASSERT_EQ(0, speed.get_value(s, false));
    EXPECT_EQ(int16_t(0xABCD), s);
}

TEST_F(SessionTest, BadAbsoluteAccessFailsAndChangesNothing)
{
    QByteArray db10, marea;
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::DataBlock, 10, 0, 92, db10));
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::Flags, 0, 0, 64, marea));
    const uint8_t four[] = {1, 2, 3, 4};
    KOV::Value blob;
    blob.set_value(KOV::Blob(four, 4, nullptr), true);
    KOV::Value on;
    on.set_value(true);
    struct Case
    {
        const char* what;
        KOV::_LIDAddress a;
        const KOV::Value* value;
        bool readFails; // else only the write is wrong
    } cases[] = {
        {"past the block's end", absolute(kDB10, 0x9F6, 90, 4), &blob, true},
        {"past the area's end", absolute(0x52, 0xE98, 62, 4), &blob, true},
        {"bit 8", absolute(0x52, 0xE98, 0, 1, 8), &on, true},
        {"bit address wider than a byte", absolute(0x52, 0xE98, 0, 2, 1), &on, true},
        {"optimized block", absolute(0x8A0E0014, 0x9F6, 0, 4), &blob, true},
        {"unknown block", absolute(0x8A0E0063, 0x9F6, 0, 4), &blob, true},
        {"area LID on a block", absolute(kDB10, 0xE98, 0, 4), &blob, true},
        {"blob longer than the address", absolute(kDB10, 0x9F6, 0, 2), &blob, false},
        {"bool to a byte address", absolute(kDB10, 0x9F6, 0, 1), &on, false},
        {"blob to a bit address", absolute(0x52, 0xE98, 0, 1, 3), &blob, false},
    };
    for (const Case& c : cases) {
        if (c.readFails) {
            KOV::Value v(-1);
            EXPECT_TRUE(isProperFailure(read(c.a, v))) << c.what;
            EXPECT_EQ(KOV::Value(-1), v) << c.what;
        }
        EXPECT_TRUE(isProperFailure(write(c.a, *c.value))) << c.what;
    }
    QByteArray db10After, mareaAfter;
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::DataBlock, 10, 0, 92, db10After));
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::Flags, 0, 0, 64, mareaAfter));
    EXPECT_EQ(db10, db10After);
    EXPECT_EQ(marea, mareaAfter);
}

TEST_F(SessionTest, SymbolicLidsThatNameNothingFail)
{
    KOV::_LIDAddress a = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.levels[3]");
    KOV::_LIDAddress bad = a;
    bad.words[3] = 99; // no member 99
    KOV::Value v;
    EXPECT_TRUE(isProperFailure(read(bad, v)));
    bad = a;
    bad.words[4] = 11; // element 11 of 10
    EXPECT_TRUE(isProperFailure(read(bad, v)));
    bad = a;
    bad.rid() = 0x8A0E0063;
    EXPECT_TRUE(isProperFailure(read(bad, v)));
    KOV::_LIDAddress end{};
    end.lid_count() = 1; // the preset "end": object 0, LID 0
    EXPECT_TRUE(isProperFailure(read(end, v)));
}

// ---------------------------------------------------------------------------------------------
// Typed writes

TEST_F(SessionTest, SymbolicWritesNeedTheMembersExactType)
{
    const KOV::_LIDAddress speed = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed");
    KOV::Value v;
    v.set_value(int16_t(-7));
    ASSERT_EQ(0, write(speed, v));
    KOV::Value dint(5); // a DINT to an INT
    EXPECT_TRUE(isProperFailure(write(speed, dint)));
    KOV::Value back;
    ASSERT_EQ(0, read(speed, back));
    int16_t s = 0;
    ASSERT_EQ(0, back.get_value(s));
    EXPECT_EQ(-7, s);
    QByteArray raw;
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::DataBlock, 10, 2, 2, raw));
    EXPECT_EQ(QByteArray("\xFF\xF9", 2), raw);
}

TEST_F(SessionTest, StringWritesKeepTheDeclaredLengthAndRefuseOverlongTexts)
{
    const KOV::_LIDAddress recipe = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.recipe");
    std::vector<uint8_t> bytes(22, 0);
    bytes[0] = 20;
    bytes[1] = 3;
    bytes[2] = 'a';
    bytes[3] = 'b';
    bytes[4] = 'c';
    KOV::Value v;
    ASSERT_EQ(0, v.set_empty_array_value(0x10000002, 22, nullptr, false, 0));
    KOV::CheckedArrayBuffer buf(bytes.data(), 4, 0x10000002, 22);
    ASSERT_EQ(0, buf.check_construction(false));
    ASSERT_EQ(0, v.set_value_array(buf, 0, true, false, false));
    ASSERT_EQ(0, write(recipe, v));
    KOVSim::Plc& p = *plc;
    QByteArray raw;
    ASSERT_EQ(0, p.readBytes(KOVSim::Area::DataBlock, 10, 14, 5, raw));
    EXPECT_EQ(QByteArray("\x14\x03"
                         "abc",
                         5),
              raw);

    bytes[1] = 21; // longer than declared
    KOV::CheckedArrayBuffer tooLong(bytes.data(), 4, 0x10000002, 22);
    ASSERT_EQ(0, v.set_value_array(tooLong, 0, true, false, false));
    EXPECT_TRUE(isProperFailure(write(recipe, v)));
    ASSERT_EQ(0, p.readBytes(KOVSim::Area::DataBlock, 10, 14, 5, raw));
    EXPECT_EQ(QByteArray("\x14\x03"
                         "abc",
                         5),
              raw);
}

// ---------------------------------------------------------------------------------------------
// Status values and safety attributes

TEST_F(SessionTest, SzlPresetAddressesReadTheirStatusValues)
{
    struct Case
    {
        const char* name;
        uint32_t rid;
        uint32_t lid;
        uint32_t vt;
        uint32_t u32;
    } cases[] = {
        {"szl.ASRoot.ChangeCounter", 1, 0x9AF, KOV::vt_UDInt, 3},
        {"szl.PLCProgram.ChangeCounter", 3, 0x9AF, KOV::vt_UDInt, 12},
        {"szl.TextContainer.ChangeCounter", 0x72, 0x9AF, KOV::vt_UDInt, 2},
        {"szl.HWConfiguration.ChangeCounter", 2, 0x9AF, KOV::vt_UDInt, 4},
        {"szl[c284,8]", 0x33, 0xEA9, KOV::vt_Blob, 0},
        {"szl.clock", 0x32, 0x975, KOV::vt_Timestamp, 0},
    };
    for (const Case& c : cases) {
        KOV::Value v;
        ASSERT_EQ(0, session->get_variable_subrange_remote(c.rid, 1, &c.lid, &v, &handle, 0, 0, 0, 1))
            << c.name;
        EXPECT_EQ(c.vt, v.complete_vt()) << c.name;
        if (c.vt == KOV::vt_UDInt) {
            uint32_t n = 0;
            ASSERT_EQ(0, v.get_value(n));
            EXPECT_EQ(c.u32, n) << c.name;
        }
    }
    const uint32_t lid = 0xEA9;
    KOV::Value id;
    ASSERT_EQ(0, session->get_variable_subrange_remote(0x33, 1, &lid, &id, &handle, 0, 0, 0, 1));
    const std::vector<uint8_t> bytes = blobBytes(id);
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ("DEMO-PLC-0001   ", std::string(bytes.begin() + 28, bytes.begin() + 44));

    const uint32_t clockLid = 0x975;
    KOV::Value clock;
    ASSERT_EQ(0, session->get_variable_subrange_remote(0x32, 1, &clockLid, &clock, &handle, 0, 0, 0, 1));
    KOV::Timestamp ts;
    ASSERT_EQ(0, clock.get_value(ts));
    EXPECT_NEAR(double(QDateTime::currentMSecsSinceEpoch()), double(ts.nanoseconds() / 1000000), 60000.0);
}

TEST_F(SessionTest, BothSafetyAttributesReadThroughTheirResolvedObjects)
{
    struct Case
    {
        const char* path;
        uint32_t aid;
        uint32_t value;
    } cases[] = {
        {"ASRoot.PLCProgram.FailsafeControl", 0x1E37, 439041101},
        {"ASRoot.PLCProgram.PLCProgramChange", 0x1FFC, 7},
    };
    for (const Case& c : cases) {
        const KOV::_LIDAddress a = resolveOne(*session, c.path);
        ASSERT_NE(0u, a.rid());
        KOV::Value v;
        ASSERT_EQ(0, session->get_variable_remote(a.rid(), c.aid, v, &handle, 0, 0)) << c.path;
        uint32_t n = 0;
        ASSERT_EQ(0, v.get_value(n)) << c.path;
        EXPECT_EQ(c.value, n) << c.path;
        EXPECT_TRUE(isProperFailure(session->get_variable_remote(a.rid(), 0x1234, v, &handle, 0, 0)));
    }
    KOV::Value v;
    EXPECT_NE(0u, uint32_t(session->get_variable_remote(0, 0x1E37, v, &handle, 0, 0)));
}

TEST_F(SessionTest, ReloadingTheProgramBumpsBothChangeCounters)
{
    QFile f(demoProgramPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    KOVSim::LoadError err;
    ASSERT_TRUE(plc->reload(f.readAll(), &err)) << err.toString().toStdString();
    const uint32_t lid = 0x9AF;
    KOV::Value v;
    ASSERT_EQ(0, session->get_variable_subrange_remote(3, 1, &lid, &v, &handle, 0, 0, 0, 1));
    uint32_t n = 0;
    ASSERT_EQ(0, v.get_value(n));
    EXPECT_EQ(13u, n);
    ASSERT_EQ(0, session->get_variable_remote(KOV::Rid_PLCProgramChange, 0x1FFC, v, &handle, 0, 0));
    ASSERT_EQ(0, v.get_value(n));
    EXPECT_EQ(8u, n);
    EXPECT_FALSE(plc->reload("{ broken", &err));
    ASSERT_EQ(0, session->get_variable_remote(KOV::Rid_PLCProgramChange, 0x1FFC, v, &handle, 0, 0));
    ASSERT_EQ(0, v.get_value(n));
    EXPECT_EQ(8u, n);
}

// ---------------------------------------------------------------------------------------------
// Explore

struct ExploreList
{
    KOV::Object* head = nullptr;
    ~ExploreList()
    {
        while (head != nullptr) {
            KOV::Object* o = head;
            KOV::Object::s_remove_object_from_list(head, o);
            o->delete_object();
        }
    }
};

// The two explore items that select a data block by its number: the block
// class, and the number attribute (0x9D9) compared by <ridWord>.
void blockByNumber(KOV::ExploreItem (&items)[2], uint16_t number, int ridWord = 1)
{
    items[0].m_ridWord = 8;
    items[0].m_value.set_value(KOV::Rid(0x0A0E));
    items[1].m_ridWord = ridWord;
    items[1].m_lidCount = 1;
    items[1].m_lids[0] = 0x9D9;
    items[1].m_value.set_value(number);
}

TEST_F(SessionTest, ExploreOfOneBlockAndOfAllBlocksByTheirNumberAttribute)
{
    const int liveBefore = KOVSim::liveObjectCount();
    const KOV::Aid aids[] = {0xE9, 0x9D9, 0x11E2};
    {
        KOV::ExploreItem items[2];
        blockByNumber(items, 20);
        ExploreList list;
        ASSERT_EQ(0, session->explore(3, 0, 0, 2, items, 3, aids, &list.head, &handle, 1, 0, 0, 0, 0));
        ASSERT_NE(nullptr, list.head);
        EXPECT_EQ(nullptr, list.head->get_sibling_Object());
        EXPECT_EQ(0x8A0E0014u, uint32_t(list.head->get_rid()));
        KOV::Value v;
        const KOV::Aid number = 0x9D9;
        ASSERT_EQ(0, list.head->get_variable_subrange(1, &number, v, 0, 0, true, nullptr, 0));
        uint16_t n = 0;
        ASSERT_EQ(0, v.get_value(n, false));
        EXPECT_EQ(20, n);
        const KOV::Aid notAsked = 0x1E99;
        EXPECT_TRUE(
            isProperFailure(list.head->get_variable_subrange(1, &notAsked, v, 0, 0, true, nullptr, 0)));
    }
    {
        KOV::ExploreItem items[2];
        blockByNumber(items, 0, 6);
        ExploreList list;
        ASSERT_EQ(0, session->explore(3, 0, 0, 2, items, 3, aids, &list.head, &handle, 1, 0, 0, 0, 0));
        std::vector<uint16_t> numbers;
        for (KOV::Object* o = list.head; o != nullptr; o = o->get_sibling_Object()) {
            KOV::Value v;
            const KOV::Aid number = 0x9D9;
            ASSERT_EQ(0, o->get_variable_subrange(1, &number, v, 0, 0, true, nullptr, 0));
            uint16_t n = 0;
            ASSERT_EQ(0, v.get_value(n));
            numbers.push_back(n);
            EXPECT_EQ(uint32_t(0x8A0E0000u | n), uint32_t(o->get_rid()));
        }
        EXPECT_EQ((std::vector<uint16_t>{10, 20, 30, 31, 50, 60}), numbers);
    }
    EXPECT_EQ(liveBefore, KOVSim::liveObjectCount());
}

TEST_F(SessionTest, ExploreOfTheBlockListGivesNameKindAndProtection)
{
    KOV::ExploreItem item;
    item.m_ridWord = 8;
    item.m_value.set_value(KOV::Rid(0x0A0E));
    const KOV::Aid aids[] = {0xE9, 0x9D9, 0x1E99, 0x20D6};
    int io = -1;
    ExploreList list;
    ASSERT_EQ(0, session->explore(3, 0, 1, 1, &item, 4, aids, &list.head, &io, 1, 0, 0, 0, 0));
    struct Row
    {
        std::string name;
        uint32_t top;
        uint16_t protection;
    };
    std::vector<Row> rows;
    for (KOV::Object* o = list.head; o != nullptr; o = o->get_sibling_Object()) {
        KOV::String name;
        ASSERT_EQ(0, o->get_name(name));
        KOV::Value desc, prot;
        const KOV::Aid d = 0x1E99, p = 0x20D6;
        ASSERT_EQ(0, o->get_variable_subrange(1, &d, desc, 0, 0, true, nullptr, 0));
        ASSERT_EQ(0, o->get_variable_subrange(1, &p, prot, 0, 0, true, nullptr, 0));
        KOV::Rid rid;
        ASSERT_EQ(0, desc.get_value(rid));
        uint32_t u = 0;
        EXPECT_TRUE(isProperFailure(desc.get_value(u))) << "a description is a Rid, not a UDINT";
        KOV::Bitset16 bits;
        ASSERT_EQ(0, prot.get_value(bits));
        rows.push_back(Row{name.c_str(), uint32_t(rid) >> 24, bits.bits()});
    }
    ASSERT_EQ(6u, rows.size());
    EXPECT_EQ("Line", rows[0].name);
    EXPECT_EQ(0x92u, rows[0].top);
    EXPECT_EQ(0x93u, rows[2].top);
    EXPECT_EQ(0x91u, rows[3].top);
    EXPECT_EQ(0, rows[0].protection);
    EXPECT_EQ(1, rows[3].protection);
}

TEST_F(SessionTest, ExploreOfOtherClassesFindsNothingAndBadSelectorsFail)
{
    const KOV::Aid aids[] = {0x9D9};
    KOV::ExploreItem fb;
    fb.m_ridWord = 8;
    fb.m_value.set_value(KOV::Rid(0x0A12));
    ExploreList list;
    ASSERT_EQ(0, session->explore(3, 0, 0, 1, &fb, 1, aids, &list.head, &handle, 1, 0, 0, 0, 0));
    EXPECT_EQ(nullptr, list.head);
    KOV::ExploreItem noClass;
    noClass.m_ridWord = 8;
    noClass.m_value.set_value(uint32_t(0x0A0E)); // a UDINT, not a Rid
    EXPECT_TRUE(
        isProperFailure(session->explore(3, 0, 0, 1, &noClass, 1, aids, &list.head, &handle, 1, 0, 0, 0, 0)));
}

// ---------------------------------------------------------------------------------------------
// Batches

TEST_F(SessionTest, BatchReadGivesEveryItemItsOwnResult)
{
    const KOV::_LIDAddress good = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.total");
    KOV::_LIDAddress items[] = {good, absolute(kDB10, 0x9F6, 200, 2), absolute(0x52, 0xE98, 2, 2)};
    KOV::MultiItem* batch = new KOV::MultiItem[3];
    for (int i = 0; i < 3; ++i) {
        batch[i].m_oid = items[i].rid();
        batch[i].m_lidCount = items[i].lid_count();
        std::memcpy(batch[i].m_lids, items[i].lids(), sizeof batch[i].m_lids);
        batch[i].m_value = KOV::Value(-1);
    }
    ASSERT_EQ(0, session->get_variables_remote(3, batch, &handle, 1));
    EXPECT_EQ(0, batch[0].m_result);
    int32_t total = 0;
    ASSERT_EQ(0, batch[0].m_value.get_value(total));
    EXPECT_EQ(100000, total);
    EXPECT_TRUE(isProperFailure(batch[1].m_result));
    EXPECT_EQ(KOV::Value(-1), batch[1].m_value);
    EXPECT_EQ(0, batch[2].m_result);
    EXPECT_EQ((std::vector<uint8_t>{0x05, 0xDC}), blobBytes(batch[2].m_value));
    delete[] batch;
    EXPECT_EQ(1, plc->callCount(KOVSim::Op::GetVariables));
}

// Records kept from one batch read to the next: each read copies the words
// into the record's value again, in the value itself, and a longer value into
// the buffer the record already holds.
TEST_F(SessionTest, BatchReadsIntoKeptRecordsCopyEveryValueAgain)
{
    KOV::_LIDAddress items[] = {absolute(0x52, 0xE98, 2, 2), absolute(0x52, 0xE98, 0, 12)};
    KOV::MultiItem batch[2];
    for (int i = 0; i < 2; ++i) {
        batch[i].m_oid = items[i].rid();
        batch[i].m_lidCount = items[i].lid_count();
        std::memcpy(batch[i].m_lids, items[i].lids(), sizeof batch[i].m_lids);
    }
    ASSERT_EQ(0, session->get_variables_remote(2, batch, &handle, 1));
    ASSERT_EQ(0, batch[1].m_result);
    const void* buffer = batch[1].m_value.get_data_ptr(0);
    const auto* word = static_cast<const uint8_t*>(batch[0].m_value.get_data_ptr(0));
    EXPECT_GE(reinterpret_cast<const char*>(word), reinterpret_cast<const char*>(&batch[0].m_value));
    EXPECT_LT(reinterpret_cast<const char*>(word), reinterpret_cast<const char*>(&batch[0].m_value + 1));

    const std::vector<uint8_t> first = blobBytes(batch[1].m_value);
    ASSERT_EQ(0, plc->writeBytes(KOVSim::Area::Flags, 0, 2, QByteArray("\xAB\xCD", 2)));
    ASSERT_EQ(0, session->get_variables_remote(2, batch, &handle, 1));
    EXPECT_EQ((std::vector<uint8_t>{0xAB, 0xCD}), blobBytes(batch[0].m_value));
    EXPECT_EQ(buffer, batch[1].m_value.get_data_ptr(0));
    std::vector<uint8_t> second = first;
    second[2] = 0xAB;
    second[3] = 0xCD;
    EXPECT_EQ(second, blobBytes(batch[1].m_value));
}

// Items of the same data block one after another, then one of no object:
// each is found anew, none takes the block of the item before it.
TEST_F(SessionTest, BatchItemsOfNoObjectAfterABlockAreNotFound)
{
    KOV::_LIDAddress items[] = {absolute(0, 0x9F6, 0, 2), absolute(kDB10, 0x9F6, 0, 2),
                                absolute(kDB10, 0x9F6, 2, 2), absolute(0, 0x9F6, 0, 2)};
    KOV::MultiItem batch[4];
    for (int i = 0; i < 4; ++i) {
        batch[i].m_oid = items[i].rid();
        batch[i].m_lidCount = items[i].lid_count();
        std::memcpy(batch[i].m_lids, items[i].lids(), sizeof batch[i].m_lids);
    }
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, session->get_variables_remote(4, batch, &handle, 1));
        EXPECT_TRUE(isProperFailure(batch[0].m_result)) << round;
        EXPECT_EQ(0, batch[1].m_result) << round;
        EXPECT_EQ(0, batch[2].m_result) << round;
        EXPECT_TRUE(isProperFailure(batch[3].m_result)) << round;
    }
}

TEST_F(SessionTest, BatchWriteWritesTheGoodItemsAndReportsTheBadOnes)
{
    const KOV::_LIDAddress speed = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed");
    const KOV::_LIDAddress mode = resolveOne(*session, "ASRoot.PLCProgram.Motors:ValueActual.mode");
    std::vector<KOV::MultiItem> batch(3);
    const KOV::_LIDAddress addrs[] = {speed, mode, absolute(0x51, 0xE98, 2, 2)};
    for (int i = 0; i < 3; ++i) {
        batch[i].m_oid = addrs[i].rid();
        batch[i].m_lidCount = addrs[i].lid_count();
        std::memcpy(batch[i].m_lids, addrs[i].lids(), sizeof batch[i].m_lids);
    }
    batch[0].m_value.set_value(int16_t(42));
    batch[1].m_value.set_value(int16_t(1)); // mode is a USINT
    const uint8_t bytes[] = {0x12, 0x34};
    batch[2].m_value.set_value(KOV::Blob(bytes, 2), true);
    ASSERT_EQ(0, session->set_variables_remote(3, batch.data(), 1, &handle, 1, 0));
    EXPECT_EQ(0, batch[0].m_result);
    EXPECT_TRUE(isProperFailure(batch[1].m_result));
    EXPECT_EQ(0, batch[2].m_result);
    KOV::Value v;
    ASSERT_EQ(0, plc->getValue("Line.speed", v));
    EXPECT_EQ(
        [] {
            KOV::Value e;
            e.set_value(int16_t(42));
            return e;
        }(),
        v);
    ASSERT_EQ(0, plc->getValue("Motors.mode", v));
    uint8_t m = 0;
    ASSERT_EQ(0, v.get_value(m));
    EXPECT_EQ(2, m);
    QByteArray q;
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::Outputs, 0, 2, 2, q));
    EXPECT_EQ(QByteArray("\x12\x34", 2), q);
}

// ---------------------------------------------------------------------------------------------
// Session loss, PLC stop, faults

TEST_F(SessionTest, AStoppedPlcAnswersServiceNotConnectedUntilItStartsAgain)
{
    const KOV::_LIDAddress speed = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed");
    plc->stop();
    EXPECT_EQ((std::vector<long>{0x80000118L}), states);
    KOV::Value v;
    const KOV::Result r = read(speed, v);
    EXPECT_TRUE(isProperFailure(r));
    EXPECT_EQ(0x15u, KOV::error_category(r));
    const KOV::_LIDAddress db10 = absolute(kDB10, 0x9F6, 2, 2);
    for (const KOV::Result refused : {read(db10, v), write(speed, KOV::Value(1)), write(db10, v)}) {
        EXPECT_TRUE(isProperFailure(refused));
        EXPECT_EQ(0x15u, KOV::error_category(refused));
    }
    std::vector<KOV::MultiItem> batch(2);
    const KOV::Result br = session->get_variables_remote(2, batch.data(), &handle, 1);
    EXPECT_EQ(0x15u, KOV::error_category(br));
    EXPECT_EQ(br, batch[0].m_result);
    EXPECT_EQ(br, batch[1].m_result);
    EXPECT_NE(nullptr, session->get_proxy_object_root());
    plc->start();
    EXPECT_EQ((std::vector<long>{0x80000118L, 8}), states);
    EXPECT_EQ(0, read(speed, v));
    EXPECT_EQ(0, read(db10, v));
}

// A PLC in stop still holds its program: names resolve and blocks are found as
// while it runs, so that a client can tell a stopped PLC from a wrong name.
TEST_F(SessionTest, AStoppedPlcStillResolvesNamesAndListsItsBlocks)
{
    const KOV::_LIDAddress running = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed");
    plc->stop();
    const KOV::_LIDAddress stopped = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed");
    EXPECT_EQ(0, std::memcmp(running.words, stopped.words, sizeof running.words));
    KOV::AddressResolveList none;
    EXPECT_EQ(
        0, session->resolve_address(KOV::String("ASRoot.PLCProgram.Line:ValueActual.nope"), none, &handle));
    EXPECT_EQ(0u, none.getNumber());

    KOV::ExploreItem items[2];
    blockByNumber(items, 10);
    const KOV::Aid aids[] = {0xE9, 0x9D9};
    ExploreList list;
    ASSERT_EQ(0, session->explore(3, 0, 0, 2, items, 2, aids, &list.head, &handle, 1, 0, 0, 0, 0));
    ASSERT_NE(nullptr, list.head);
    EXPECT_EQ(kDB10, uint32_t(list.head->get_rid()));
    plc->start();
}

TEST_F(SessionTest, ALostSessionAnswersDisconnectedForever)
{
    const KOV::_LIDAddress speed = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed");
    KOVSim::dropSession(session.get());
    EXPECT_EQ((std::vector<long>{255}), states);
    KOV::Value v;
    const KOV::Result r = read(speed, v);
    EXPECT_TRUE(isProperFailure(r));
    EXPECT_EQ(0x11u, KOV::error_category(r));
    EXPECT_EQ(0x11u, KOV::error_category(write(speed, KOV::Value(1))));
    EXPECT_EQ(nullptr, session->get_proxy_object_root());
    uint32_t t = 0;
    EXPECT_EQ(0x11u, KOV::error_category(session->get_timeout(t, true)));
    plc->stop();
    plc->start();
    plc->dropSessions();
    EXPECT_EQ((std::vector<long>{255}), states) << "a lost session hears nothing more";
}

TEST_F(SessionTest, InjectedFaultsHitTheNextCallsOfOneOperationOnly)
{
    const KOV::_LIDAddress speed = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed");
    plc->resetCallCounts();
    plc->injectFault(KOVSim::Op::GetVariableSubrange, 0x11, 2);
    KOV::Value v;
    EXPECT_EQ(KOV::make_error(0x11, KOV::kovCode_Injected), read(speed, v));
    KOV::Value three;
    three.set_value(int16_t(3));
    EXPECT_EQ(0, write(speed, three)) << "another operation is not hit";
    EXPECT_EQ(0x11u, KOV::error_category(read(speed, v)));
    EXPECT_EQ(0, read(speed, v));
    plc->injectFault(KOVSim::Op::ResolveAddress, 0x15, 1, 0x1234);
    KOV::AddressResolveList list;
    EXPECT_EQ(
        KOV::make_error(0x15, 0x80001234u),
        session->resolve_address(KOV::String("ASRoot.PLCProgram.Line:ValueActual.speed"), list, &handle));
    EXPECT_EQ(3, plc->callCount(KOVSim::Op::GetVariableSubrange));
    EXPECT_EQ(1, plc->callCount(KOVSim::Op::SetVariableSubrange));
    EXPECT_EQ(1, plc->callCount(KOVSim::Op::ResolveAddress));
}

TEST_F(SessionTest, FaultsByObjectHitOnlyThatObjectAndInABatchOnlyItsItem)
{
    const KOV::_LIDAddress speed = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed");
    const KOV::_LIDAddress mode = resolveOne(*session, "ASRoot.PLCProgram.Motors:ValueActual.mode");
    plc->injectFaultForObject(speed.rid(), 0x04, 2, 0x77);
    KOV::Value v;
    EXPECT_EQ(KOV::make_error(0x04, 0x80000077u), read(speed, v));
    EXPECT_EQ(0, read(mode, v));
    std::vector<KOV::MultiItem> batch(2);
    for (int i = 0; i < 2; ++i) {
        const KOV::_LIDAddress& a = i == 0 ? speed : mode;
        batch[i].m_oid = a.rid();
        batch[i].m_lidCount = a.lid_count();
        std::memcpy(batch[i].m_lids, a.lids(), sizeof batch[i].m_lids);
    }
    EXPECT_EQ(0, session->get_variables_remote(2, batch.data(), &handle, 1));
    EXPECT_EQ(KOV::make_error(0x04, 0x80000077u), batch[0].m_result);
    EXPECT_EQ(0, batch[1].m_result);
    EXPECT_EQ(0, read(speed, v)) << "two accesses used the fault up";
}

TEST_F(SessionTest, TheCallLogNamesObjectsAndPaths)
{
    plc->resetCallCounts();
    const KOV::_LIDAddress speed = resolveOne(*session, "ASRoot.PLCProgram.Line:ValueActual.speed");
    KOV::Value v;
    ASSERT_EQ(0, read(speed, v));
    const std::vector<KOVSim::CallRecord> log = plc->callLog();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(KOVSim::Op::ResolveAddress, log[0].op);
    EXPECT_EQ("ASRoot.PLCProgram.Line:ValueActual.speed", log[0].path.toStdString());
    EXPECT_EQ(KOVSim::Op::GetVariableSubrange, log[1].op);
    EXPECT_EQ(kDB10, log[1].oid);
}

TEST_F(SessionTest, TheCallLogOfLongNamesStaysWithinItsBytes)
{
    plc->resetCallCounts();
    const std::string name = "ASRoot.PLCProgram.Line:ValueActual." + std::string(100000, 'x');
    const int calls = 100;
    for (int i = 0; i < calls; ++i) {
        KOV::AddressResolveList list;
        ASSERT_EQ(0, session->resolve_address(KOV::String(name.c_str()), list, &handle));
        EXPECT_EQ(0u, list.getNumber());
    }
    EXPECT_EQ(calls, plc->callCount(KOVSim::Op::ResolveAddress)) << "every call is counted";
    const std::vector<KOVSim::CallRecord> log = plc->callLog();
    size_t bytes = 0;
    for (const KOVSim::CallRecord& r : log)
        bytes += sizeof r + size_t(r.path.size()) * sizeof(QChar);
    EXPECT_LE(bytes, KOVSim::CallLogBytes);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(name.size(), size_t(log[0].path.size())) << "what the log keeps, it keeps whole";
    // Short calls after a reset are logged again.
    plc->resetCallCounts();
    KOV::Value v;
    ASSERT_EQ(0, session->get_variable_remote(KOV::Rid(0x33), KOV::Aid(0xEA9), v, &handle, 0, 0));
    EXPECT_EQ(1u, plc->callLog().size());
}

TEST_F(SessionTest, DuplicateResolutionsFindTwoAddresses)
{
    plc->setDuplicateResolutions(true);
    for (const char* p :
         {"ASRoot.PLCProgram.Line:ValueActual.recipe", "ASRoot.PLCProgram.MArea:ValueActual.\"MotorOn\""}) {
        KOV::AddressResolveList list;
        ASSERT_EQ(0, session->resolve_address(KOV::String(p), list, &handle));
        EXPECT_EQ(2u, list.getNumber()) << p;
    }
    KOV::AddressResolveList none;
    ASSERT_EQ(
        0, session->resolve_address(KOV::String("ASRoot.PLCProgram.Line:ValueActual.nope"), none, &handle));
    EXPECT_EQ(0u, none.getNumber());
}

TEST_F(SessionTest, TimeoutsAreKeptPerSession)
{
    uint32_t saved = 0;
    ASSERT_EQ(0, session->get_timeout(saved, true));
    ASSERT_EQ(0, session->set_timeout(30, true));
    uint32_t now = 0;
    ASSERT_EQ(0, session->get_timeout(now, true));
    EXPECT_EQ(30u, now);
    ASSERT_EQ(0, session->set_timeout(saved, true));
}

// ---------------------------------------------------------------------------------------------
// Control API and generators

TEST_F(SessionTest, ControlPathsReachMembersTagsCountersAndTimers)
{
    KOV::Value v;
    v.set_value(uint16_t(777));
    ASSERT_EQ(0, plc->setValue("Pieces", v)); // counter 1
    QByteArray raw;
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::Counters, 0, 2, 2, raw));
    EXPECT_EQ(QByteArray("\x03\x09", 2), raw);
    KOV::Value on;
    on.set_value(true);
    ASSERT_EQ(0, plc->setValue("StartButton", on));
    ASSERT_EQ(0, plc->readBytes(KOVSim::Area::Inputs, 0, 0, 1, raw));
    EXPECT_EQ(QByteArray("\x01", 1), raw);
    KOV::Value speed;
    speed.set_value(1450.5f);
    ASSERT_EQ(0, plc->setValue("\"Motors\".aux[3].speed", speed));
    KOV::Value back;
    ASSERT_EQ(0, plc->getValue("ASRoot.PLCProgram.DB20:ValueActual.aux[3].speed", back));
    EXPECT_EQ(speed, back);
    EXPECT_TRUE(isProperFailure(plc->setValue("Motors.nothing", speed)));
    EXPECT_TRUE(isProperFailure(plc->setValue("Line.speed", speed))) << "a REAL to an INT";
    EXPECT_TRUE(isProperFailure(plc->readBytes(KOVSim::Area::DataBlock, 20, 0, 4, raw))) << "optimized";
}

TEST_F(SessionTest, GeneratorsStepWithTheRunningTime)
{
    KOV::Value v;
    auto real = [&](const char* path) {
        EXPECT_EQ(0, plc->getValue(path, v));
        float f = 0;
        EXPECT_EQ(0, v.get_value(f));
        return f;
    };
    auto u32 = [&](const char* path) {
        EXPECT_EQ(0, plc->getValue(path, v));
        uint32_t n = 0;
        EXPECT_EQ(0, v.get_value(n));
        return n;
    };
    // Stopped, no real time passes for the generators; only advanceClock steps them.
    plc->stop();
    KOV::Value t;
    t.set_value(29.5f);
    ASSERT_EQ(0, plc->setValue("Line.temperature", t));
    KOV::Value c;
    c.set_value(uint32_t(0xFFFFFFFF));
    ASSERT_EQ(0, plc->setValue("Line.cycles", c));
    KOV::Value running;
    ASSERT_EQ(0, plc->getValue("Line.running", running));
    plc->advanceClock(1000);
    EXPECT_FLOAT_EQ(30.0f, real("Line.temperature")); // 29.5 + one step of 0.5
    EXPECT_EQ(1u, u32("Line.cycles"));                // two periods of 500 ms, wrapped
    KOV::Value runningLater;
    ASSERT_EQ(0, plc->getValue("Line.running", runningLater));
    EXPECT_EQ(running, runningLater) << "toggles every 2000 ms";
    plc->advanceClock(1000);
    EXPECT_FLOAT_EQ(20.0f, real("Line.temperature")); // the ramp starts again at its minimum
    EXPECT_EQ(3u, u32("Line.cycles"));
    ASSERT_EQ(0, plc->getValue("Line.running", runningLater));
    EXPECT_NE(running, runningLater);
}

} // namespace
