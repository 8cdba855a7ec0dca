// The multiple read and write commands from request bytes to reply bytes,
// against the simulated PLC: stream codes, per-item records and type codes,
// the special-attribute fallback, refused write items, and hostile payloads
// (truncated, oversized counts, value types no client means) that must be
// answered -1 before anything is connected, read or written.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <QtEndian>

#include <string>

#include "kovsim.h"
#include "multiplcfixture.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvaraccessdata.h"
#include "rykovvarfunctions.h"
#include "rykovvarsvcmulticodec.h"
#include "rykovvartypes.h"
#include "rytrc.h"
#include "testhelpers.h"

using multitest::decodeReply;
using multitest::readRequest;
using multitest::SimulatedPlc;
using multitest::writeRequest;

namespace {

constexpr long kGeneric = RyKovVarSvcResult::code(0x800007FFu);
constexpr qint32 kItemFailed = static_cast<qint32>(0x800007FFu);

const QByteArray kUntouched("untouched");
constexpr int kNoStreamCode = -1;

struct Reply
{
    long result = 0;
    QByteArray bytes = kUntouched;
    int streamCode = kNoStreamCode;
};

Reply multiRead(SimulatedPlc& plc, const QByteArray& request, int streamCode = 0)
{
    RyKovVarSvcReadWriteCmd cmd(plc.common());
    Reply r;
    r.result = cmd.multiReadSync(request, streamCode, &r.bytes, &r.streamCode);
    return r;
}

Reply multiWrite(SimulatedPlc& plc, const QByteArray& request, int streamCode = 0)
{
    RyKovVarSvcReadWriteCmd cmd(plc.common());
    Reply r;
    r.result = cmd.multiWriteSync(request, streamCode, &r.bytes, &r.streamCode);
    return r;
}

QVector<qint32> retVals(const QVector<RyKovVarWriteResultType>& results)
{
    QVector<qint32> v;
    for (const RyKovVarWriteResultType& r : results)
        v.append(r.retVal);
    return v;
}

// Raw pieces of a payload in the stream form of version 12.
QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray qstr(const QString& s)
{
    QByteArray b;
    QDataStream ds(&b, QIODevice::WriteOnly);
    ds.setVersion(RyKovVarStreamVersion);
    ds << s;
    return b;
}

QByteArray var(quint32 type, const QByteArray& data)
{
    return u32(type) + QByteArray(1, '\0') + data;
}

QByteArray nested(int depth)
{
    QByteArray v = var(2, u32(1));
    for (int i = 0; i < depth; ++i)
        v = var(9, u32(1) + v);
    return v;
}

// One write record around a raw value.
QByteArray writeWith(const QByteArray& value)
{
    return qstr("PLC1") + u32(1) + qstr("MB0") + value + QByteArray(8, '\0');
}

} // namespace

// ---------------------------------------------------------------------------
// Reads

TEST(MultiReadCmd, StreamCodeMinusOneIsRefusedAnyOtherAccepted)
{
    const QByteArray request = readRequest("PLC1", {"Data.Level"});
    for (int code : {-1, 0, 5, 99}) {
        SimulatedPlc plc;
        const Reply r = multiRead(plc, request, code);
        if (code == -1) {
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.bytes, kUntouched);
            EXPECT_EQ(r.streamCode, kNoStreamCode);
            EXPECT_FALSE(plc.base()->isOnline());
        } else {
            EXPECT_EQ(r.result, 0) << code;
            EXPECT_EQ(r.streamCode, 7) << code;
            EXPECT_EQ(decodeReply<RyKovVarReadResultType>(r.bytes).size(), 1) << code;
        }
    }
}

TEST(MultiReadCmd, EmptyVectorConnectsAndRepliesAnEmptyVector)
{
    SimulatedPlc plc;
    const Reply r = multiRead(plc, readRequest("PLC1", {}));
    EXPECT_EQ(r.result, kGeneric);
    EXPECT_EQ(r.streamCode, 7);
    EXPECT_EQ(r.bytes, QByteArray(4, '\0'));
    EXPECT_TRUE(plc.base()->isOnline());
}

TEST(MultiReadCmd, ThreeVariablesWithTheSecondUnreadable)
{
    SimulatedPlc plc;
    const Reply r = multiRead(plc, readRequest("PLC1", {"Data.Level", "Data.NoSuchMember", "Data.Count"}));
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.streamCode, 7);
    const QVector<RyKovVarReadResultType> items = decodeReply<RyKovVarReadResultType>(r.bytes);
    ASSERT_EQ(items.size(), 3);

    EXPECT_EQ(items[0].value.toInt(), 42);
    EXPECT_EQ(items[0].retVal, 0);
    EXPECT_EQ(items[0].typeCode, 7); // INT

    EXPECT_EQ(items[1], RyKovVarReadResultType(QVariant(int(0)), -1, 0));

    EXPECT_EQ(items[2].value.toUInt(), 7u);
    EXPECT_EQ(items[2].retVal, 0);
    EXPECT_EQ(items[2].typeCode, 4); // UDINT

    // Byte for byte what Qt's container operator writes for these records.
    QByteArray expected;
    QDataStream ds(&expected, QIODevice::WriteOnly);
    ds.setVersion(RyKovVarStreamVersion);
    ds << items;
    EXPECT_EQ(r.bytes.toHex(), expected.toHex());
}

TEST(MultiReadCmd, TypeCodesOfStringsAndDateTimes)
{
    SimulatedPlc plc;
    const Reply r =
        multiRead(plc, readRequest("PLC1", {"Data.Name", "Data.Stamp", "Data.WName", "Data.Raw"}));
    ASSERT_EQ(r.result, 0);
    const QVector<RyKovVarReadResultType> items = decodeReply<RyKovVarReadResultType>(r.bytes);
    ASSERT_EQ(items.size(), 4);

    EXPECT_EQ(items[0].typeCode, 0x19);
    EXPECT_EQ(items[0].value, QVariant(QStringLiteral("abc")));
    EXPECT_EQ(items[1].typeCode, 0x1B);
    EXPECT_EQ(items[1].value.toDateTime(), QDateTime(QDate(2023, 10, 5), QTime(14, 30, 59, 123)));
    EXPECT_EQ(items[2].typeCode, 0x1A);
    EXPECT_EQ(items[2].value, QVariant(QStringLiteral("AB")));
    // A fixed array of bytes that is neither string nor date-time: its own
    // element type, and the conversion's failure as the item's result.
    EXPECT_EQ(items[3].typeCode, 0x02);
    EXPECT_LT(items[3].retVal, 0);
}

// The reply's bytes as a client reads them: the element count, then per
// record the value, the result and, third, the type code.
TEST(MultiReadCmd, ReplyRecordIsValueThenResultThenTypeCode)
{
    SimulatedPlc plc;
    const Reply r = multiRead(plc, readRequest("PLC1", {"Data.Name", "Data.NoSuchMember"}));
    ASSERT_EQ(r.result, 0);
    const QByteArray expected =
        u32(2) + var(10, qstr("abc")) + u32(0) + u32(0x19) + var(2, u32(0)) + u32(0xFFFFFFFF) + u32(0);
    EXPECT_EQ(r.bytes.toHex(), expected.toHex());
}

TEST(MultiReadCmd, TypeCodeRule)
{
    struct Case
    {
        quint32 targetType;
        quint32 softDataType;
        qint32 typeCode;
    };
    const Case cases[] = {
        {0x10000002, 0x0E, 0x1B},
        {0x10000002, 0x13, 0x19},
        {0x10000003, 0x3E, 0x1A},
        {0x10000002, 0x00, 0x02},
        {0x10000002, 0x3E, 0x02},
        {0x10000003, 0x13, 0x03},
        {0x00000007, 0x13, 0x07},
        {0x00000000, 0x00, 0x00},
        // Both are masked with 0x780000FF before they are compared.
        {0x10000302, 0x8000000E, 0x1B},
        {0x90000003, 0x0001003E, 0x1A},
        // Unmasked low byte otherwise.
        {0x080000F1, 0x00, 0xF1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RyKovVarMultiCmd::readTypeCode(c.targetType, c.softDataType), c.typeCode)
            << std::hex << c.targetType << "/" << c.softDataType;
}

TEST(MultiReadCmd, SingleSafetyAttributeIsReadWhenTheBatchReadFails)
{
    struct Case
    {
        const char* name;
        quint32 value;
    };
    const Case cases[] = {
        {"FailsafeControl.OverAllSignature", 305419896u},
        {"PLCProgramChange.ChangeCounterPersistent", 17u},
    };
    for (const Case& c : cases) {
        SimulatedPlc plc;
        const Reply r = multiRead(plc, readRequest("PLC1", {c.name}));
        EXPECT_EQ(r.result, 0) << c.name;
        const QVector<RyKovVarReadResultType> items = decodeReply<RyKovVarReadResultType>(r.bytes);
        ASSERT_EQ(items.size(), 1);
        EXPECT_EQ(items[0].retVal, 0) << c.name;
        EXPECT_EQ(items[0].value.toUInt(), c.value) << c.name;
    }

    // Two records: no special read.
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    plc.sim()->resetCallCounts();
    const Reply r = multiRead(plc, readRequest("PLC1", {cases[0].name, cases[1].name}));
    EXPECT_EQ(r.result, kGeneric);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::GetVariable), 0);
    EXPECT_EQ(decodeReply<RyKovVarReadResultType>(r.bytes),
              (QVector<RyKovVarReadResultType>{{QVariant(int(0)), -1, 0}, {QVariant(int(0)), -1, 0}}));
}

// A program may hold variables under the two safety names: when the batch
// read of one fails, the special read answers, and its record carries the
// type code the special read leaves (soft data type 0): the low byte of the
// variable's type, 0x02 / 0x03, not the STRING's and WSTRING's 0x19 / 0x1A of
// the address analysis. With every trace on the documented conversion takes
// the same code.
TEST(MultiReadCmd, ASafetyNameReadBySpecialReadCarriesTheTypeCodeTheSpecialReadLeaves)
{
    const char* program = R"({
  "format": "kovsim-plc-program/1",
  "blocks": [
    { "number": 3, "name": "FailsafeControl", "members": [
        { "name": "OverAllSignature", "type": "STRING", "length": 4, "initial": "sig" } ] },
    { "number": 4, "name": "PLCProgramChange", "members": [
        { "name": "ChangeCounterPersistent", "type": "WSTRING", "length": 4, "initial": "cc" } ] }
  ],
  "safety": { "overallSignature": 305419896 },
  "programChange": { "changeCounterPersistent": 17 }
})";
    struct Case
    {
        const char* name;
        uint16_t block;
        quint32 value;
        qint32 analysedCode; // the variable's own, read as a variable
        qint32 typeCode;     // after the special read
    };
    const Case cases[] = {
        {"FailsafeControl.OverAllSignature", 3, 305419896u, 0x19, 0x02},
        {"PLCProgramChange.ChangeCounterPersistent", 4, 17u, 0x1A, 0x03},
    };
    for (const bool documented : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (documented ? " (documented)" : ""));
            SimulatedPlc plc{QByteArray(program)};
            const QByteArray request = readRequest("PLC1", {c.name});
            const Reply asVariable = multiRead(plc, request);
            ASSERT_EQ(asVariable.result, 0);
            ASSERT_EQ(decodeReply<RyKovVarReadResultType>(asVariable.bytes).value(0).typeCode,
                      c.analysedCode);

            plc.sim()->injectFaultForObject(KOV::Rid(0x8A0E0000u | c.block), KOV::genericErr_Disconnected, 1);
            RyTrcCapture capture;
            RyTrc::setModuleConfig("RyKovVarService", documented ? 0x7FFFFFFFu : 0u);
            const Reply r = multiRead(plc, request);
            RyTrc::setModuleConfig("RyKovVarService", 0u);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::GetVariable), 1) << "the special read";
            const QVector<RyKovVarReadResultType> items = decodeReply<RyKovVarReadResultType>(r.bytes);
            ASSERT_EQ(items.size(), 1);
            EXPECT_EQ(items[0].retVal, 0);
            EXPECT_EQ(items[0].value.toUInt(), c.value);
            EXPECT_EQ(items[0].typeCode, c.typeCode);
        }
    }
}

// Arrays in single reads and in a batch read, as the service answers them:
// the single read refuses an absolute array and a symbolic USINT array with
// 0x80000138, reads a symbolic UINT array but has no variant for it
// (0x8350100E), and refuses every other symbolic array at its resolution
// (0x80000021). A batch read takes an absolute byte, word or double-word
// array as the bytes it spans, but no absolute bit array and no symbolic
// array either.
TEST(MultiReadCmd, ArraysInSingleAndBatchReads)
{
    const char* program = R"({
  "format": "kovsim-plc-program/1",
  "blocks": [ { "number": 1, "name": "A", "members": [
        { "name": "u8", "type": "USINT", "array": [0, 3], "offset": 0, "initial": [1, 2, 3, 4] },
        { "name": "u16", "type": "UINT", "array": [0, 3], "offset": 4 },
        { "name": "i16", "type": "INT", "array": [0, 3], "offset": 12 },
        { "name": "r", "type": "REAL", "array": [0, 1], "offset": 20 },
        { "name": "one", "type": "UINT", "offset": 28, "initial": 9 } ] } ]
})";
    constexpr qint32 kNoVariant = static_cast<qint32>(0x8350100Eu);
    constexpr qint32 kArray = static_cast<qint32>(0x80000138u);
    constexpr qint32 kSymbolArray = static_cast<qint32>(0x80000021u);
    struct Case
    {
        const char* name;
        qint32 single;    // the single read command's answer
        qint32 item;      // the batch record's result
        QByteArray bytes; // the batch record's value, when read
    };
    const Case cases[] = {
        {"A.u8", kArray, kNoVariant, {}},
        {"A.u16", kNoVariant, kNoVariant, {}},
        {"A.i16", kSymbolArray, -1, {}},
        {"A.r", kSymbolArray, -1, {}},
        {"DB1.DBB0[4]", kArray, 0, QByteArray("\x01\x02\x03\x04", 4)},
        {"DB1.DBW0[2]", kArray, 0, QByteArray("\x01\x02\x03\x04", 4)},
        {"DB1.DBX0.0[8]", kArray, -1, {}},
    };
    SimulatedPlc plc{QByteArray(program)};
    ASSERT_EQ(plc.connect(), 0);
    QStringList names;
    for (const Case& c : cases) {
        names << QString::fromLatin1(c.name);
        QByteArray request;
        QDataStream out(&request, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_8);
        out << qint32(1) << QStringLiteral("PLC1") << QString::fromLatin1(c.name);
        RyKovVarSvcReadWriteCmd cmd(plc.common());
        QByteArray reply;
        int streamCode = -1;
        EXPECT_EQ(static_cast<qint32>(cmd.singleReadSync(request, 1, reply, streamCode)), c.single) << c.name;
    }
    names << "A.one";
    const Reply r = multiRead(plc, readRequest("PLC1", names));
    EXPECT_EQ(r.result, 0);
    const QVector<RyKovVarReadResultType> items = decodeReply<RyKovVarReadResultType>(r.bytes);
    ASSERT_EQ(items.size(), names.size());
    for (int i = 0; i < int(std::size(cases)); ++i) {
        EXPECT_EQ(items[i].retVal, cases[i].item) << cases[i].name;
        if (cases[i].item == 0) {
            EXPECT_EQ(items[i].value, QVariant(cases[i].bytes)) << cases[i].name;
        }
    }
    EXPECT_EQ(items.last().value.toUInt(), 9u);
}

TEST(MultiReadCmd, OneLibraryCallPerBatch)
{
    SimulatedPlc plc;
    QStringList names;
    for (int i = 0; i < 40; ++i)
        names << QStringLiteral("MB%1").arg(i);
    names << "Data.Level"
          << "DB1.DBD2";
    ASSERT_EQ(multiRead(plc, readRequest("PLC1", names)).result, 0);
    plc.sim()->resetCallCounts();
    const Reply r = multiRead(plc, readRequest("PLC1", names));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::GetVariables), 1);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::GetVariableSubrange), 0);
    EXPECT_EQ(decodeReply<RyKovVarReadResultType>(r.bytes).size(), names.size());
}

TEST(MultiReadCmd, FailedBatchRepliesAFailureRecordPerItem)
{
    SimulatedPlc plc;
    const QByteArray request = readRequest("PLC1", {"Data.Level", "MB1"});
    ASSERT_EQ(multiRead(plc, request).result, 0);
    plc.sim()->injectFault(KOVSim::Op::GetVariables, KOV::genericErr_Disconnected, 1);
    const Reply r = multiRead(plc, request);
    EXPECT_EQ(r.result, kGeneric);
    EXPECT_EQ(r.streamCode, 7);
    EXPECT_EQ(decodeReply<RyKovVarReadResultType>(r.bytes),
              (QVector<RyKovVarReadResultType>{{QVariant(int(0)), -1, 0}, {QVariant(int(0)), -1, 0}}));
}

TEST(MultiReadCmd, ClientTextIsTracedAsDataNeverAsFormat)
{
    SimulatedPlc plc;
    RyTrcCapture capture;
    RyTrc::setModuleConfig("RyKovVarService", 0x7FFFFFFFu);
    const QString hostile = QStringLiteral("Data.%s%n%x%p");
    const QString longName = QStringLiteral("Data.") + QString(150, QLatin1Char('x'));
    const Reply r = multiRead(plc, readRequest("PLC1", {hostile, "Data.Name", longName}));
    RyTrc::setModuleConfig("RyKovVarService", 0u);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(capture.contains("multiReadSync(): item 0 = Data.%s%n%x%p"));
    EXPECT_TRUE(capture.contains("multiReadSync(): item 0, Adr = Data.%s%n%x%p, KOV-Read failed"));
}

namespace {

using rykovvartest::traced;

struct Trace
{
    std::string text;
    unsigned int code;
    bool prefixOnly;
};

} // namespace

// Every text of both commands and of the access layer's batch operations on
// the roads of a read and a write with good, unknown and unconvertible items,
// and of batches that fail as a whole, each with its level and classes.
TEST(MultiCmdTraces, TextsAndCallCodesOfBothRoads)
{
    SimulatedPlc plc;
    RyTrcCapture capture;
    RyTrc::setModuleConfig("RyKovVarService", 0x7FFFFFFFu);
    const Reply read =
        multiRead(plc, readRequest("PLC1", {"Data.Level", "Data.NoSuchMember", "Data.Raw"}), 5);
    const Reply write = multiWrite(
        plc, writeRequest("PLC1", {{"Data.Level", 100}, {"Data.NoSuchMember", 1}, {"Data.Level", 40000}}), 3);
    plc.sim()->injectFault(KOVSim::Op::GetVariables, KOV::genericErr_Disconnected, 1);
    const Reply failedRead = multiRead(plc, readRequest("PLC1", {"Data.Level"}));
    plc.sim()->injectFault(KOVSim::Op::SetVariables, KOV::genericErr_ServiceNotConnected, 1);
    const Reply failedWrite = multiWrite(plc, writeRequest("PLC1", {{"MB8", 8}}));
    RyTrc::setModuleConfig("RyKovVarService", 0u);
    ASSERT_EQ(read.result, 0);
    ASSERT_EQ(write.result, 0);
    ASSERT_EQ(failedRead.result, kGeneric);
    ASSERT_EQ(failedWrite.result, RyKovVarSvcResult::code(0x8000011Eu));

    const std::string r = "RyKovVarService RyKovVarSvcReadWriteCmd::multiReadSync()";
    const std::string w = "RyKovVarService RyKovVarSvcReadWriteCmd::multiWriteSync()";
    const Trace traces[] = {
        {r + ": streamCodeImport=5, m_pKovVarSvcCommon=", 0x00000101, true},
        {r + ": Streaming out ImportStream -> lRetVal=0", 0x20100001, false},
        {r + ": target: PLC1, itemCount = 3", 0x20100001, false},
        {r + ": item 1 = Data.NoSuchMember", 0x22000001, false},
        {"ryKovVarFunctions::readMultiVarSync() analyse of address Data.NoSuchMember failed 0x80000022",
         0x00000401, false},
        {"ryKovVarFunctions::readMultiVarSync() item 1 KOV-Error KOV_ERROR err = ", 0x20000401, true},
        {"ryKovVarFunctions::readMultiVarSync() returns 0, wegen err = 0x0 <<<<<", 0x00000101, false},
        {r + ": item 0 = Type 130 - 0x3432", 0x20200001, false},
        {r + ": item 1, Adr = Data.NoSuchMember, KOV-Read failed", 0x20000401, false},
        {r + ": item 2, KovVariant2QVariant() failed", 0x20000401, false},
        {r + " lRetVal=0x00000000, rStreamCodeOutput=7 <<<<<", 0x00000101, false},

        {w + ": streamCodeImport=3, m_pKovVarSvcCommon=", 0x00000101, true},
        {w + ": Streaming out ImportStream -> lRetVal=0", 0x20100001, false},
        {w + ": target: PLC1, itemCount = 3", 0x20200001, false},
        {w + ": item 1 = Data.NoSuchMember", 0x22000001, false},
        {w + ": item 0 = Type 2 - 0x313030", 0x20200001, false},
        {w + ": varDataVec[1] contains invalid Address - Data.NoSuchMember ---> aItemErr=0x80000022",
         0x00000401, false},
        {w + ": invalid data identified before write, Adr = Data.NoSuchMember,  aItemErr=0x80000022",
         0x00000401, false},
        {w + ": pKOVVarFunctions->QVariant2KOVVariant() failed Adr = Data.Level ---> aItemErr=0x800007ff",
         0x00000401, false},
        {"ryKovVarFunctions::writeMultiVarSync(), returns 0 <<<<<", 0x00000101, false},
        {w + ": pKOVVarFunctions->writeMultiVarSync() ---> lRetVal=0x00000000", 0x00100001, false},
        {w + " lRetVal=0x00000000, rStreamCodeOutput=9 <<<<<", 0x00000101, false},

        {"ryKOVVar-Service ryKovVarFunctions::readMultiVarSync()  ---> ERROR: genericErr_Disconnected",
         0x00000101, false},
        {"ryKOVVar-Service ryKovVarFunctions::readMultiVarSync()  ---> KOV_ERROR err KOV_ERROR err = ",
         0x00000401, true},
        {"ryKovVarFunctions::readMultiVarSync get_value_2 failed 0x", 0x20000401, true},
        {"ryKovVarFunctions::readMultiVarSync() returns -2147481601, wegen err = 0x8000110", 0x00000101,
         true},
        {r + ": pKOVVarFunctions->readMultiVarSync() failed ---> lRetVal=0x800007ff", 0x00000401, false},
        {r + " lRetVal=0x800007ff, rStreamCodeOutput=7 <<<<<", 0x00000101, false},
        {"ryKovVarFunctions::writeMultiVarSync set_variables_remote 2 failed 0x", 0x00000401, true},
        {"ryKOVVar-Service ryKovVarFunctions::writeMultiVarSync()  ---> KOV_ERROR = "
         "genericErr_ServiceNotConnected",
         0x00000401, false},
        {"ryKovVarFunctions::writeMultiVarSync(), returns 8000011e <<<<<", 0x00000101, false},
        {w + ": pKOVVarFunctions->writeMultiVarSync() failed ---> lRetVal=0x8000011e", 0x00000401, false},
        {w + " lRetVal=0x8000011e, rStreamCodeOutput=9 <<<<<", 0x00000101, false},
    };
    for (const Trace& t : traces)
        EXPECT_TRUE(traced(capture, t.text, t.code, t.prefixOnly));
}

// The texts of the items that the batch road resolves from the cache and of
// the write items it keeps out of the library call.
TEST(MultiCmdTraces, CachedNamesAndRefusedWriteItems)
{
    SimulatedPlc plc;
    const QByteArray read = readRequest("PLC1", {"Data.Level", "MB3"});
    ASSERT_EQ(multiRead(plc, read).result, 0);
    RyTrcCapture capture;
    RyTrc::setModuleConfig("RyKovVarService", 0x7FFFFFFFu);
    ASSERT_EQ(multiRead(plc, read).result, 0);
    const Reply write = multiWrite(plc, writeRequest("PLC1", {{"Data.NoSuchMember", 1},
                                                              {"MW4", QDateTime(QDate(2024, 1, 1), QTime())},
                                                              {"MB8", 8}}));
    RyTrc::setModuleConfig("RyKovVarService", 0u);
    ASSERT_EQ(write.result, 0);
    EXPECT_EQ(retVals(decodeReply<RyKovVarWriteResultType>(write.bytes)),
              (QVector<qint32>{kItemFailed, kItemFailed, 0}));

    const Trace traces[] = {
        {"ryKOVVarConnectIdCache::getAddressFromCache() [CACHE] variable Data.Level taken from Cache!",
         0x20200001, false},
        {"ryKOVVarConnectIdCache::getAddressFromCache() [CACHE] variable MB3 taken from Cache!", 0x20200001,
         false},
        {"ryKOVVarAccessData::setCachedAddress(): variable Data.Level: m_bAbsoluteAddress=0, addressState=0, "
         "m_nArrayLength=-1, m_targetType=0x7, m_targetK4StrLen=-1, m_TargetSoftDataType=0x0/0",
         0x20100001, false},
        {"ryKOVVarAccessData::setCachedAddress(): variable MB3: m_bAbsoluteAddress=1, addressState=0, "
         "m_nArrayLength=-1, m_targetType=0x0, m_targetK4StrLen=-1, m_TargetSoftDataType=0x0/0",
         0x20100001, false},
        {"ryKovVarFunctions::writeMultiVarSync() item Data.NoSuchMember refused before write 0x", 0x00000401,
         true},
        {"ryKovVarFunctions::writeMultiVarSync() value of MW4 not writable 0x", 0x00000401, true},
        {"ryKovVarFunctions::writeVarSync get_variant_type failed - type not valid", 0x00000401, false},
        {"RyKovVarService RyKovVarSvcReadWriteCmd::multiWriteSync(): item 1 = Type 16, QDateTime - ",
         0x20200001, true},
    };
    for (const Trace& t : traces)
        EXPECT_TRUE(traced(capture, t.text, t.code, t.prefixOnly));
    EXPECT_EQ(capture.count("refused before write"), 1) << "only the item its caller refused";
}

// ---------------------------------------------------------------------------
// Every kind of value on both roads of the batch commands

namespace {

// DB2 "V" holds one member of every type the PLC knows, classic, so that its
// bytes are also reachable by absolute addresses.
const char* const kValuesProgram = R"({
  "format": "kovsim-plc-program/1",
  "name": "every value",
  "blocks": [
    {
      "number": 2, "name": "V", "kind": "global", "optimized": false,
      "members": [
        { "name": "b", "type": "BOOL", "offset": 0, "bit": 1, "initial": true },
        { "name": "us", "type": "USINT", "offset": 1, "initial": 200 },
        { "name": "ui", "type": "UINT", "offset": 2, "initial": 60000 },
        { "name": "ud", "type": "UDINT", "offset": 4, "initial": 4000000000 },
        { "name": "ul", "type": "ULINT", "offset": 8, "initial": "0xFFFFFFFFFFFFFFFF" },
        { "name": "si", "type": "SINT", "offset": 16, "initial": -5 },
        { "name": "i", "type": "INT", "offset": 18, "initial": -32768 },
        { "name": "di", "type": "DINT", "offset": 20, "initial": -2000000000 },
        { "name": "li", "type": "LINT", "offset": 24, "initial": -5000000000 },
        { "name": "by", "type": "BYTE", "offset": 32, "initial": 165 },
        { "name": "w", "type": "WORD", "offset": 34, "initial": 48879 },
        { "name": "dw", "type": "DWORD", "offset": 36, "initial": 3735928559 },
        { "name": "lw", "type": "LWORD", "offset": 40, "initial": "0x0123456789ABCDEF" },
        { "name": "r", "type": "REAL", "offset": 48, "initial": 1.5 },
        { "name": "lr", "type": "LREAL", "offset": 52, "initial": 2.5 },
        { "name": "ts", "type": "TIMESTAMP", "offset": 60, "initial": "2024-03-01T06:00:00Z" },
        { "name": "tsp", "type": "TIMESPAN", "offset": 68, "initial": -5 },
        { "name": "s", "type": "STRING", "length": 6, "offset": 76, "initial": "abc" },
        { "name": "ws", "type": "WSTRING", "length": 4, "offset": 84, "initial": "AB" },
        { "name": "dt", "type": "DT", "offset": 96, "initial": "2023-10-05 14:30:59.123" },
        { "name": "arr", "type": "INT", "array": [0, 2], "offset": 104, "initial": [1, 2, 3] },
        { "name": "one", "type": "UINT", "array": [0, 0], "offset": 110, "initial": [7] }
      ]
    }
  ],
  "areas": { "M": { "size": 16 } },
  "programChange": { "changeCounterPersistent": 3 }
})";

const QStringList kEveryValue = {"V.b",           "V.us",       "V.ui",
                                 "V.ud",          "V.ul",       "V.si",
                                 "V.i",           "V.di",       "V.li",
                                 "V.by",          "V.w",        "V.dw",
                                 "V.lw",          "V.r",        "V.lr",
                                 "V.ts",          "V.tsp",      "V.s",
                                 "V.ws",          "V.dt",       "V.arr",
                                 "V.one",         "DB2.DBX0.1", "DB2.DBB1",
                                 "DB2.DBW2",      "DB2.DBD4",   "DB2.DBB76[8]",
                                 "DB2.DBX0.0[8]", "MB3",        "MW4",
                                 "MD8",           "M0.0",       "szl.PLCProgram.ChangeCounter",
                                 "V.nothing",     "DB2.DBW2",   "",
                                 "DB9.DBW0"};

// With every trace on, each value takes the documented conversions.
void allTraces(bool on)
{
    RyTrc::setModuleConfig("RyKovVarService", on ? 0x7FFFFFFFu : 0u);
}

} // namespace

// The reply of a batch read is Qt's encoding of the records that the
// documented conversion makes of each item, whichever road the values take.
TEST(MultiBothRoads, ReadRepliesAreQtsBytesOfTheDocumentedRecords)
{
    SimulatedPlc plc{QByteArray(kValuesProgram)};
    ASSERT_EQ(plc.connect(), 0);
    ASSERT_EQ(plc.sim()->writeBytes(KOVSim::Area::Flags, 0, 0,
                                    QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08"
                                               "\x09\x0A\x0B\x0C",
                                               12)),
              0);
    const QByteArray request = readRequest("PLC1", kEveryValue);
    const Reply first = multiRead(plc, request);  // names resolved
    const Reply cached = multiRead(plc, request); // names from the cache
    Reply documentedRoad;
    {
        RyTrcCapture capture;
        allTraces(true);
        documentedRoad = multiRead(plc, request);
        allTraces(false);
    }
    ASSERT_EQ(cached.result, 0);

    // The records as the access layer and the documented conversion give them.
    QVector<ryKOVVarAccessData> items(kEveryValue.size());
    for (int i = 0; i < kEveryValue.size(); ++i)
        items[i].setVarName(kEveryValue[i]);
    ASSERT_EQ(plc.functions()->readMultiVarSync(items), 0);
    QVector<RyKovVarReadResultType> expected;
    for (const ryKOVVarAccessData& item : std::as_const(items)) {
        qint64 r = 0;
        item.getItemResult(r);
        if (r < 0) {
            expected.append(RyKovVarReadResultType(QVariant(int(0)), -1, 0));
            continue;
        }
        QVariant value;
        const qint32 conv = ryKovVarFunctions::KovVariant2QVariant(item.value(), value, &item);
        expected.append(RyKovVarReadResultType(
            value, conv, RyKovVarMultiCmd::readTypeCode(item.getTargetType(), item.getTargetSoftDataType())));
    }
    QByteArray qt;
    QDataStream ds(&qt, QIODevice::WriteOnly);
    ds.setVersion(RyKovVarStreamVersion);
    ds << expected;

    EXPECT_EQ(first.bytes.toHex().toStdString(), qt.toHex().toStdString());
    EXPECT_EQ(cached.bytes.toHex().toStdString(), qt.toHex().toStdString());
    EXPECT_EQ(documentedRoad.bytes.toHex().toStdString(), qt.toHex().toStdString());
    EXPECT_EQ(first.result, cached.result);
    EXPECT_EQ(documentedRoad.result, cached.result);
    // Some items failed, most were read.
    const QVector<RyKovVarReadResultType> got = decodeReply<RyKovVarReadResultType>(cached.bytes);
    ASSERT_EQ(got.size(), kEveryValue.size());
    EXPECT_EQ(got[kEveryValue.indexOf("V.nothing")].retVal, -1);
    EXPECT_EQ(got[kEveryValue.indexOf("V.ud")].value, QVariant::fromValue<ulong>(4000000000ul));
    EXPECT_EQ(got[kEveryValue.indexOf("DB2.DBW2")].value, QVariant(QByteArray("\xEA\x60", 2)));
}

// The single read writes the reply record of a word, byte, bit or scalar
// without a QVariant: the same bytes as the record's exportItem of the
// documented conversion's variant, which it takes for the others and while a
// value trace is on.
TEST(SingleBothRoads, ReadRepliesAreTheRecordsOfTheDocumentedConversion)
{
    SimulatedPlc plc{QByteArray(kValuesProgram)};
    ASSERT_EQ(plc.connect(), 0);
    for (const QString& name : kEveryValue) {
        QByteArray request;
        {
            QDataStream s(&request, QIODevice::WriteOnly);
            s.setVersion(RyKovVarStreamVersion);
            RyKovVarSingleReadRequestItem item;
            item.target = QStringLiteral("PLC1");
            item.varString = name;
            int code = -1;
            item.exportItem(s, code);
        }
        struct Single
        {
            long result = 0;
            QByteArray bytes = kUntouched;
            int streamCode = kNoStreamCode;
        };
        auto read = [&](bool documented) {
            RyTrcCapture capture;
            allTraces(documented);
            RyKovVarSvcReadWriteCmd cmd(plc.common());
            Single r;
            r.result = cmd.singleReadSync(request, 1, r.bytes, r.streamCode);
            allTraces(false);
            return r;
        };
        const Single lean = read(false);
        const Single documented = read(true);
        EXPECT_EQ(lean.result, documented.result) << qPrintable(name);
        EXPECT_EQ(lean.streamCode, documented.streamCode) << qPrintable(name);
        EXPECT_EQ(lean.bytes.toHex().toStdString(), documented.bytes.toHex().toStdString())
            << qPrintable(name);
        if (lean.result != 0)
            continue;

        ryKOVVarAccessData data;
        data.setVarName(name);
        KOV::Value value;
        ASSERT_EQ(plc.functions()->readVarSync(&data, &value), 0) << qPrintable(name);
        QVariant variant;
        ASSERT_GE(ryKovVarFunctions::KovVariant2QVariant(value, variant, &data), 0) << qPrintable(name);
        QByteArray expected;
        {
            QDataStream s(&expected, QIODevice::WriteOnly);
            s.setVersion(RyKovVarStreamVersion);
            int code = -1;
            RyKovVarSingleReadReplyItem(variant).exportItem(s, code);
        }
        EXPECT_EQ(lean.streamCode, 2) << qPrintable(name);
        EXPECT_EQ(lean.bytes.toHex().toStdString(), expected.toHex().toStdString()) << qPrintable(name);
    }
}

// A batch write gives the PLC the same bytes and the client the same reply on
// the road of values made from their bytes and on that of the documented
// conversions, for good and refused values of every kind.
TEST(MultiBothRoads, WritesGiveThePlcTheSameBytesAndTheSameReplies)
{
    const QVector<RyKovVarWriteSpecType> specs = {
        {"V.b", false},
        {"V.us", 7},
        {"V.us", 300},
        {"V.ui", QStringLiteral("42")},
        {"V.ud", uint(4000000001u)},
        {"V.ul", qulonglong(18446744073709551615ull)},
        {"V.si", -128},
        {"V.i", QStringLiteral("-7")},
        {"V.i", QStringLiteral("0x10")},
        {"V.di", qlonglong(-2147483648LL)},
        {"V.li", qlonglong(-5)},
        {"V.by", QStringLiteral("B1010")},
        {"V.w", QVariant::fromValue<ushort>(4660)},
        {"V.dw", -1},
        {"V.lw", qulonglong(5)},
        {"V.r", 2.25},
        {"V.lr", QStringLiteral("1e3")},
        {"V.ts", QStringLiteral("2024-03-01 07:00:00.000")},
        {"V.tsp", 9},
        {"V.s", QStringLiteral("hello")},
        {"V.s", QStringLiteral("too long!")},
        {"V.ws", QStringLiteral("WX")},
        {"V.dt", QDateTime(QDate(2025, 5, 17), QTime(9, 30))},
        {"V.one", 9},
        {"DB2.DBX0.1", true},
        {"DB2.DBB1", 255},
        {"DB2.DBB1", 256},
        {"DB2.DBW2", QStringLiteral("1234")},
        {"MW6", QByteArray("\x12\x34", 2)},
        {"DB2.DBD4", uint(305419896u)},
        {"DB2.DBD4", 2.5},
        {"DB2.DBB76[8]", QByteArray("ABCDEFGH", 8)},
        {"MW4", QDateTime(QDate(2024, 1, 1), QTime(0, 0))},
        {"MB3", QVariantList{1}},
        {"M0.0", 1},
        {"M0.1", QStringLiteral("true")},
        {"V.nothing", 1},
        {"", 1},
        {"DB9.DBW0", 1},
    };
    const QByteArray request = writeRequest("PLC1", specs);
    struct Outcome
    {
        Reply reply;
        QByteArray db;
        QByteArray flags;
    };
    auto run = [&request](bool documented) {
        SimulatedPlc plc{QByteArray(kValuesProgram)};
        Outcome o;
        EXPECT_EQ(plc.connect(), 0);
        RyTrcCapture capture;
        allTraces(documented);
        o.reply = multiWrite(plc, request);
        allTraces(false);
        EXPECT_EQ(plc.sim()->readBytes(KOVSim::Area::DataBlock, 2, 0, 112, o.db), 0);
        o.flags = plc.flagBytes(0, 16);
        return o;
    };
    const Outcome lean = run(false);
    const Outcome documented = run(true);
    EXPECT_EQ(lean.reply.result, documented.reply.result);
    EXPECT_EQ(lean.reply.streamCode, 9);
    EXPECT_EQ(lean.reply.bytes.toHex().toStdString(), documented.reply.bytes.toHex().toStdString());
    EXPECT_EQ(lean.db.toHex().toStdString(), documented.db.toHex().toStdString());
    EXPECT_EQ(lean.flags.toHex().toStdString(), documented.flags.toHex().toStdString());

    const QVector<qint32> codes = retVals(decodeReply<RyKovVarWriteResultType>(lean.reply.bytes));
    ASSERT_EQ(codes.size(), specs.size());
    auto first = [&specs](const char* address) {
        for (int i = 0; i < specs.size(); ++i)
            if (specs[i].address == QLatin1String(address))
                return i;
        return -1;
    };
    for (const char* good : {"V.us", "V.ui", "DB2.DBD4", "V.s", "M0.0", "DB2.DBB76[8]"})
        EXPECT_EQ(codes[first(good)], 0) << good;
    EXPECT_EQ(codes[2], kItemFailed) << "300 is no USINT";
    EXPECT_EQ(codes[specs.size() - 3], kItemFailed) << "unknown member";
    EXPECT_EQ(lean.db.mid(2, 2), QByteArray("\x04\xD2", 2));
    EXPECT_EQ(lean.flags.mid(6, 2), QByteArray("\x12\x34", 2));
    EXPECT_EQ(lean.db.mid(76, 8), QByteArray("ABCDEFGH", 8));
}

// ---------------------------------------------------------------------------
// Writes

TEST(MultiWriteCmd, StreamCodeMinusOneIsRefusedAnyOtherAccepted)
{
    const QByteArray request = writeRequest("PLC1", {{"MB8", 8}});
    for (int code : {-1, 0, 6, 99}) {
        SimulatedPlc plc;
        const Reply r = multiWrite(plc, request, code);
        if (code == -1) {
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.bytes, kUntouched);
            EXPECT_EQ(r.streamCode, kNoStreamCode);
            EXPECT_FALSE(plc.base()->isOnline());
            EXPECT_EQ(plc.writeCalls(), 0);
        } else {
            EXPECT_EQ(r.result, 0) << code;
            EXPECT_EQ(r.streamCode, 9) << code;
            EXPECT_EQ(retVals(decodeReply<RyKovVarWriteResultType>(r.bytes)), QVector<qint32>{0}) << code;
            EXPECT_EQ(plc.flagBytes(8, 1), QByteArray("\x08", 1)) << code;
        }
    }
}

TEST(MultiWriteCmd, ThreeRecordsWithTheSecondUnknown)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    plc.sim()->resetCallCounts();
    const Reply r = multiWrite(
        plc, writeRequest("PLC1", {{"Data.Level", 100}, {"Data.NoSuchMember", 1}, {"MW4", "0x1234"}}));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.streamCode, 9);
    EXPECT_EQ(retVals(decodeReply<RyKovVarWriteResultType>(r.bytes)), (QVector<qint32>{0, kItemFailed, 0}));
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::SetVariables), 1);
    EXPECT_EQ(plc.db1Bytes(0, 2), QByteArray("\x00\x64", 2));
    EXPECT_EQ(plc.flagBytes(4, 2), QByteArray("\x12\x34", 2));
}

TEST(MultiWriteCmd, ValueThatDoesNotConvertIsNotWritten)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    plc.sim()->resetCallCounts();
    // INT range, a text that is no number, a date-time for an absolute word.
    const Reply r = multiWrite(plc, writeRequest("PLC1", {{"Data.Level", 40000},
                                                          {"Data.Count", "abc"},
                                                          {"MW4", QDateTime::currentDateTime()},
                                                          {"MB8", 8}}));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(retVals(decodeReply<RyKovVarWriteResultType>(r.bytes)),
              (QVector<qint32>{kItemFailed, kItemFailed, kItemFailed, 0}));
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::SetVariables), 1);
    EXPECT_EQ(plc.db1Bytes(0, 6), QByteArray("\x00\x2A\x00\x00\x00\x07", 6));
    EXPECT_EQ(plc.flagBytes(4, 2), QByteArray("\0\0", 2));
    EXPECT_EQ(plc.flagBytes(8, 1), QByteArray("\x08", 1));

    // Nothing left to write: no library call, every record failed.
    plc.sim()->resetCallCounts();
    const Reply none = multiWrite(plc, writeRequest("PLC1", {{"Data.Level", 40000}, {"Data.Nope", 1}}));
    EXPECT_EQ(none.result, kGeneric);
    EXPECT_EQ(retVals(decodeReply<RyKovVarWriteResultType>(none.bytes)),
              (QVector<qint32>{kItemFailed, kItemFailed}));
    EXPECT_EQ(plc.writeCalls(), 0);
}

TEST(MultiWriteCmd, EmptyVectorWritesNothing)
{
    SimulatedPlc plc;
    const Reply r = multiWrite(plc, writeRequest("PLC1", {}));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.streamCode, 9);
    EXPECT_EQ(r.bytes, QByteArray(4, '\0'));
    EXPECT_EQ(plc.writeCalls(), 0);
}

TEST(MultiWriteCmd, FailedBatchRepliesAFailurePerRecord)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    plc.sim()->injectFault(KOVSim::Op::SetVariables, KOV::genericErr_ServiceNotConnected, 1);
    const Reply r = multiWrite(plc, writeRequest("PLC1", {{"Data.Level", 1}, {"MB8", 8}}));
    EXPECT_EQ(r.result, RyKovVarSvcResult::code(0x8000011Eu));
    EXPECT_EQ(r.streamCode, 9);
    EXPECT_EQ(retVals(decodeReply<RyKovVarWriteResultType>(r.bytes)),
              (QVector<qint32>{kItemFailed, kItemFailed}));
}

TEST(MultiWriteCmd, ReplyCodeOfAResultSlot)
{
    struct Case
    {
        qint64 slot;
        qint32 retVal;
    };
    const Case cases[] = {
        {0, 0},
        {Q_INT64_C(0x0000000100000000), 0},  // positive, low word 0
        {Q_INT64_C(0x00000000FFFFFFFF), -1}, // a slot nobody touched
        {Q_INT64_C(0x0000000080000022), static_cast<qint32>(0x80000022u)},
        {-1, kItemFailed},
        {static_cast<qint64>(static_cast<qint32>(0x80000022u)), kItemFailed},
        {static_cast<qint64>(Q_UINT64_C(0x800015008000C0FF)), kItemFailed},
        {5, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RyKovVarMultiCmd::writeResultCode(c.slot), c.retVal) << std::hex << c.slot;
}

TEST(MultiCmd, NoCommandContextAnswersMinusOne)
{
    RyKovVarSvcReadWriteCmd cmd;
    Reply r;
    EXPECT_EQ(cmd.multiReadSync(readRequest("PLC1", {"MB1"}), 0, &r.bytes, &r.streamCode), -1);
    EXPECT_EQ(cmd.multiWriteSync(writeRequest("PLC1", {{"MB1", 1}}), 0, &r.bytes, &r.streamCode), -1);
    EXPECT_EQ(r.bytes, kUntouched);
    EXPECT_EQ(r.streamCode, kNoStreamCode);
}

// ---------------------------------------------------------------------------
// Hostile payloads

namespace {

// The payload is refused before anything happens: no reply, no connection,
// no library call.
void expectRefused(SimulatedPlc& plc, const Reply& r, const std::string& what)
{
    EXPECT_EQ(r.result, -1) << what;
    EXPECT_EQ(r.bytes, kUntouched) << what;
    EXPECT_EQ(r.streamCode, kNoStreamCode) << what;
    EXPECT_FALSE(plc.base()->isOnline()) << what;
}

} // namespace

TEST(MultiCmdHostile, RequestTruncatedAtEveryByteIsRefused)
{
    const QByteArray read = readRequest("PLC1", {"Data.Level", "MB3", "DB1.DBW0"});
    const QByteArray write =
        writeRequest("PLC1", {{"Data.Level", 7},
                              {"MW4", QByteArray("\x01\x02", 2)},
                              {"Data.Stamp", QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5))},
                              {"Data.Name", QVariantList{1, "x"}},
                              {"MB8", 3.5}});
    SimulatedPlc plc;
    for (int len = 0; len < read.size(); ++len)
        expectRefused(plc, multiRead(plc, read.left(len)), "read cut at " + std::to_string(len));
    for (int len = 0; len < write.size(); ++len)
        expectRefused(plc, multiWrite(plc, write.left(len)), "write cut at " + std::to_string(len));
    EXPECT_EQ(plc.writeCalls(), 0);
    EXPECT_EQ(plc.readCalls(), 0);

    // The whole requests are accepted, and the truncated write requests are
    // refused also while the PLC is connected.
    EXPECT_EQ(multiRead(plc, read).result, 0);
    const QByteArray before = plc.db1Bytes(0, 54);
    for (int len = 0; len < write.size(); ++len)
        EXPECT_EQ(multiWrite(plc, write.left(len)).result, -1) << len;
    EXPECT_EQ(plc.writeCalls(), 0);
    EXPECT_EQ(plc.db1Bytes(0, 54), before);
    EXPECT_EQ(multiWrite(plc, write).streamCode, 9);
}

TEST(MultiCmdHostile, HugeCountsAndLengthsAreRefusedWithoutAllocating)
{
    struct Case
    {
        const char* what;
        bool write;
        QByteArray payload;
    };
    const Case cases[] = {
        {"four bytes FF", false, u32(0xFFFFFFFF)},
        {"four bytes FF", true, u32(0xFFFFFFFF)},
        {"read count FFFFFFFF", false, qstr("PLC1") + u32(0xFFFFFFFF)},
        {"write count FFFFFFFF", true, qstr("PLC1") + u32(0xFFFFFFFF)},
        {"read count one more than the records", false,
         qstr("PLC1") + u32(2) + qstr("MB1") + QByteArray(8, '\0')},
        {"write count 0x10000000 with one record", true,
         qstr("PLC1") + u32(0x10000000) + qstr("MB0") + var(2, u32(1)) + QByteArray(8, '\0')},
        {"target length FFFFFFFE", false, u32(0xFFFFFFFE) + QByteArray(16, 'a')},
        {"address length 7FFFFFFE", false, qstr("PLC1") + u32(1) + u32(0x7FFFFFFE) + QByteArray(16, 'a')},
        {"value list count FFFFFFFF", true, writeWith(var(9, u32(0xFFFFFFFF)))},
        {"value string list count 7FFFFFFF", true, writeWith(var(11, u32(0x7FFFFFFF)))},
        {"value map count 10000000", true, writeWith(var(8, u32(0x10000000)))},
        {"value byte array length FFFFFFF0", true, writeWith(var(12, u32(0xFFFFFFF0)))},
        {"value bit array of 4 billion bits", true, writeWith(var(13, u32(0xFFFFFFFF)))},
    };
    for (const Case& c : cases) {
        SimulatedPlc plc;
        expectRefused(plc, c.write ? multiWrite(plc, c.payload) : multiRead(plc, c.payload), c.what);
        EXPECT_EQ(plc.writeCalls() + plc.readCalls(), 0) << c.what;
    }
}

// A request whose bytes do hold every record it announces, but more records
// than one batch may have: refused before anything is made for them.
TEST(MultiCmdHostile, MoreRecordsThanABatchMayHoldAreRefused)
{
    const quint32 n = RyKovVarMultiCmd::MaxRequestRecords + 1;
    QByteArray read = qstr("PLC1") + u32(n);
    QByteArray write = qstr("PLC1") + u32(n);
    for (quint32 i = 0; i < n; ++i) {
        read += u32(0xFFFFFFFF) + QByteArray(8, '\0');
        write += u32(0xFFFFFFFF) + var(1, QByteArray(1, '\1')) + QByteArray(8, '\0');
    }
    SimulatedPlc plc;
    expectRefused(plc, multiRead(plc, read), "read");
    expectRefused(plc, multiWrite(plc, write), "write");
    EXPECT_EQ(plc.writeCalls() + plc.readCalls(), 0);

    QString target;
    QVector<RyKovVarReadSpecType> specs;
    EXPECT_FALSE(RyKovVarMultiCmd::decodeReadRequest(read, target, specs));
    EXPECT_FALSE(RyKovVarMultiCmd::isWellFormedWriteRequest(write));
    QByteArray subscribe = u32(n);
    for (quint32 i = 0; i < n; ++i)
        subscribe += u32(0xFFFFFFFF) + u32(0xFFFFFFFF) + QByteArray(12, '\0');
    QVector<RyKovVarDataChangeSubscribeSpecType> subscribeSpecs;
    EXPECT_FALSE(RyKovVarMultiCmd::decodeSubscribeRequest(subscribe, subscribeSpecs));
}

TEST(MultiCmdHostile, ValuesOfTypesNoClientMeansAreRefused)
{
    struct Case
    {
        const char* what;
        QByteArray payload;
    };
    const Case cases[] = {
        {"user type by name", writeWith(var(127, u32(13) + QByteArray("QVariantList\0", 13)))},
        {"unknown type number", writeWith(var(999, u32(0)))},
        {"type of the GUI library", writeWith(var(67, QByteArray(11, '\0')))},
        {"nesting beyond the limit", writeWith(nested(RyKovVarMultiCmd::MaxValueNesting + 1))},
        {"deep nesting", writeWith(nested(5000))},
        {"odd string length",
         qstr("PLC1") + u32(1) + u32(3) + QByteArray("abc") + var(2, u32(1)) + QByteArray(8, '\0')},
        {"string value of odd length", writeWith(var(10, u32(1) + QByteArray("a")))},
        {"bit array with bits set after its count", writeWith(var(13, u32(9) + QByteArray("\x00\xff", 2)))},
    };
    for (const Case& c : cases) {
        SimulatedPlc plc;
        expectRefused(plc, multiWrite(plc, c.payload), c.what);
        EXPECT_EQ(plc.writeCalls(), 0) << c.what;
    }

    // At the limit the value is accepted (and is no PLC value: refused per item).
    SimulatedPlc plc;
    const Reply r = multiWrite(plc, writeWith(nested(RyKovVarMultiCmd::MaxValueNesting)));
    EXPECT_EQ(r.streamCode, 9);
    EXPECT_EQ(decodeReply<RyKovVarWriteResultType>(r.bytes).size(), 1);
}

TEST(MultiCmdHostile, DecodersAgreeWithTheByteWalk)
{
    // Every value type the walk accepts decodes without a stream error into
    // the records it announces.
    const QVector<RyKovVarWriteSpecType> specs = {
        {"a", true},
        {"b", int(-3)},
        {"c", uint(3)},
        {"d", qlonglong(-4)},
        {"e", qulonglong(4)},
        {"f", 2.5},
        {"g", QChar('x')},
        {"h", QVariantMap{{"k", 1}}},
        {"i", QVariantList{1, QVariantList{}}},
        {"j", QStringLiteral("text")},
        {"k", QStringList{"x", "y"}},
        {"l", QByteArray("\x00\x01", 2)},
        {"m", QDate(2024, 2, 29)},
        {"n", QTime(1, 2, 3, 4)},
        {"o", QDateTime(QDate(2024, 2, 29), QTime(1, 2, 3))},
        {"p", QVariantHash{{"h", 2}}},
        {"q", QVariant::fromValue<short>(-5)},
        {"r", QVariant::fromValue<ushort>(5)},
        {"s", QVariant::fromValue<uchar>(200)},
        {"t", QVariant::fromValue<signed char>(-2)},
        {"u", QVariant::fromValue<float>(1.5f)},
        {"v", QVariant::fromValue<long>(-6)},
        {"w", QVariant::fromValue<ulong>(6)},
        {"x", QVariant()},
    };
    const QByteArray payload = writeRequest("PLC1", specs);
    ASSERT_TRUE(RyKovVarMultiCmd::isWellFormedWriteRequest(payload));
    bool ok = false;
    RyKovVarDataQBAInStreamer in(payload, &ok);
    ASSERT_TRUE(ok);
    QString target;
    QVector<RyKovVarWriteSpecType> decoded;
    ASSERT_TRUE(RyKovVarMultiCmd::decodeWriteRequest(*in.getStream(), target, decoded));
    EXPECT_EQ(target, QStringLiteral("PLC1"));
    ASSERT_EQ(decoded.size(), specs.size());
    for (int i = 0; i < specs.size(); ++i)
        EXPECT_EQ(decoded[i].address, specs[i].address);
}
