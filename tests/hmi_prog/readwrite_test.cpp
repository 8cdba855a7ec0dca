// Single reads and writes from request bytes to reply bytes, through the
// read/write command against the simulated PLC: typed values of absolute and
// symbolic addresses, arrays refused, failed library calls by category, the
// stream-code rules and damaged requests.
#include "simplc_fixture.h"

#include "kov.h"
#include "kovsim.h"
#include "rykovvarfunctions.h"
#include "rykovvarsvccmd.h"

#include <QDataStream>
#include <QDateTime>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr long code(unsigned int c)
{
    return static_cast<long>(static_cast<int>(c));
}

// DB1 "Data" (classic): a word, a double word, a bit, a REAL, a K4 STRING, a
// WSTRING, a DATE_AND_TIME, an INT array, a USINT array and a UINT; the flag
// area with a word tag at MW2 and an LWORD tag at MB8 to MB15, the input area
// with a bit tag at I1.2, a counter and a timer.
const char kProgram[] = R"({
  "format": "kovsim-plc-program/1",
  "name": "read/write test",
  "blocks": [
    {
      "number": 1,
      "name": "Data",
      "kind": "global",
      "optimized": false,
      "members": [
        { "name": "w", "type": "WORD", "offset": 0, "initial": "0x1234" },
        { "name": "d", "type": "DINT", "offset": 2, "initial": 65538 },
        { "name": "flag", "type": "BOOL", "offset": 6, "bit": 3, "initial": true },
        { "name": "temp", "type": "REAL", "offset": 8, "initial": 21.5 },
        { "name": "txt", "type": "STRING", "length": 10, "offset": 12, "initial": "abc" },
        { "name": "wtxt", "type": "WSTRING", "length": 4, "offset": 24, "initial": "A\u00e9" },
        { "name": "stamp", "type": "DATE_AND_TIME", "offset": 36, "initial": "2023-10-05 14:30:59.123" },
        { "name": "ints", "type": "INT", "array": [0, 3], "offset": 44 },
        { "name": "bytes", "type": "USINT", "array": [0, 3], "offset": 52 },
        { "name": "count", "type": "UINT", "offset": 56, "initial": 7 }
      ]
    }
  ],
  "areas": {
    "M": {
      "size": 16,
      "tags": [
        { "name": "Setpoint", "offset": 2, "type": "WORD", "initial": "0x05DC" },
        { "name": "Total", "offset": 8, "type": "LWORD", "initial": "0x0102030405060708" }
      ]
    },
    "I": {
      "size": 4,
      "tags": [
        { "name": "Ready", "offset": 1, "bit": 2, "initial": true }
      ]
    }
  },
  "counters": [ { "name": "Batches", "number": 3, "initial": 9 } ],
  "timers": [ { "name": "Hold", "number": 0, "initial": 250 } ],
  "running": true
})";

// The service's command context over the shared simulated PLC fixture (the
// base connected under a name of its own, which is the request's target).
struct RwService : SimPlcService
{
    RwService() : SimPlcService(QByteArray(kProgram)) {}
};

QByteArray readRequest(const QString& target, const QString& var, qint32 version = 1)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_8);
    s << version << target << var;
    return bytes;
}

QByteArray writeRequest(const QString& target, const QString& var, const QVariant& value, qint32 version = 3)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_8);
    s << version << target << var << value;
    return bytes;
}

// The reply as a client reads it: version 2, then the value.
bool decodeReply(const QByteArray& bytes, QVariant& value)
{
    QDataStream s(bytes);
    s.setVersion(QDataStream::Qt_4_8);
    qint32 version = 0;
    s >> version >> value;
    return s.status() == QDataStream::Ok && version == 2 && s.atEnd();
}

struct ReadResult
{
    long result;
    int streamCode;
    QByteArray out;
};

ReadResult read(RwService& fx, const QString& var, int streamCode = 1)
{
    RyKovVarSvcReadWriteCmd cmd(fx.common.get());
    ReadResult r{0, -1, QByteArray()};
    r.result = cmd.singleReadSync(readRequest(fx.target, var), streamCode, r.out, r.streamCode);
    return r;
}

long write(RwService& fx, const QString& var, const QVariant& value)
{
    RyKovVarSvcReadWriteCmd cmd(fx.common.get());
    return cmd.singleWriteSync(writeRequest(fx.target, var, value), 3);
}

QVariant readValue(RwService& fx, const QString& var)
{
    const ReadResult r = read(fx, var);
    EXPECT_EQ(0, r.result) << var.toStdString();
    EXPECT_EQ(2, r.streamCode) << var.toStdString();
    QVariant value;
    EXPECT_TRUE(decodeReply(r.out, value)) << var.toStdString();
    return value;
}

struct ValueRow
{
    const char* var;
    QVariant initial; // as read from the fresh program
    QVariant written; // written, then read back
    QVariant readBack;
};

const std::vector<ValueRow>& valueRows()
{
    static const std::vector<ValueRow> rows = {
        {"DB1.DBW0", QVariant::fromValue<ushort>(0x1234), QVariant(QStringLiteral("0xBEEF")),
         QVariant::fromValue<ushort>(0xBEEF)},
        {"DB1.DBD2", QVariant::fromValue<ulong>(65538), QVariant(305419896),
         QVariant::fromValue<ulong>(305419896)},
        {"DB1.DBB0", QVariant::fromValue<ushort>(0x12), QVariant(QStringLiteral("-1")),
         QVariant::fromValue<ushort>(255)},
        {"DB1.DBX6.3", QVariant(true), QVariant(false), QVariant(false)},
        {"MW2", QVariant::fromValue<ushort>(0x05DC), QVariant(4660), QVariant::fromValue<ushort>(4660)},
        {"Setpoint", QVariant::fromValue<ushort>(0x05DC), QVariant(3000), QVariant::fromValue<ushort>(3000)},
        {"Data.temp", QVariant::fromValue<float>(21.5f), QVariant(QStringLiteral("-3.25")),
         QVariant::fromValue<float>(-3.25f)},
        {"Data.count", QVariant::fromValue<ushort>(7), QVariant(QStringLiteral("0xFFFF")),
         QVariant::fromValue<ushort>(65535)},
        {"Data.txt", QVariant(QStringLiteral("abc")), QVariant(QString::fromUtf8("caf\xC3\xA9 noir")),
         QVariant(QString::fromUtf8("caf\xC3\xA9 noir"))},
        {"Data.wtxt", QVariant(QString::fromUtf8("A\xC3\xA9")),
         QVariant(QString::fromUtf8("\xE2\x82\xAC"
                                    "42")),
         QVariant(QString::fromUtf8("\xE2\x82\xAC"
                                    "42"))},
        {"Data.stamp", QVariant(QDateTime(QDate(2023, 10, 5), QTime(14, 30, 59, 123))),
         QVariant(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58, 7))),
         QVariant(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58, 7)))},
    };
    return rows;
}

} // namespace

// ---------------------------------------------------------------------------
// Values

TEST(SingleReadWrite, ReadsGiveTypedVariants)
{
    RwService fx;
    for (const ValueRow& row : valueRows()) {
        SCOPED_TRACE(row.var);
        const QVariant value = readValue(fx, QString::fromLatin1(row.var));
        EXPECT_EQ(row.initial.typeId(), value.typeId());
        EXPECT_EQ(row.initial, value);
    }
}

TEST(SingleReadWrite, WritesReadBackEqual)
{
    RwService fx;
    for (const ValueRow& row : valueRows()) {
        SCOPED_TRACE(row.var);
        EXPECT_EQ(0, write(fx, QString::fromLatin1(row.var), row.written));
        const QVariant value = readValue(fx, QString::fromLatin1(row.var));
        EXPECT_EQ(row.readBack.typeId(), value.typeId());
        EXPECT_EQ(row.readBack, value);
    }
}

// A WSTRING is a row of UTF-16 code units to the PLC: what a client writes
// comes back unit for unit, also a leading U+FEFF or U+FFFE (no byte-order
// mark to drop or to swap the rest by) and a lone surrogate.
TEST(SingleReadWrite, WStringCodeUnitsReadBackUnchanged)
{
    RwService fx;
    const std::vector<std::vector<char16_t>> rows = {
        {0xFEFF, 0x0061, 0x0062}, {0xFFFE, 0x0061, 0x0062}, {0xFEFF},
        {0x0041, 0xFEFF, 0x00E9}, {0xD800, 0x0061},
    };
    for (const std::vector<char16_t>& units : rows) {
        const QString text(reinterpret_cast<const QChar*>(units.data()),
                           static_cast<qsizetype>(units.size()));
        SCOPED_TRACE(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(units.data()),
                                                    static_cast<int>(units.size() * 2))
                                             .toHex())
                         .toStdString());
        ASSERT_EQ(0, write(fx, QStringLiteral("Data.wtxt"), QVariant(text)));
        const QVariant value = readValue(fx, QStringLiteral("Data.wtxt"));
        ASSERT_EQ(QMetaType::QString, value.typeId());
        const QString back = value.toString();
        ASSERT_EQ(text.size(), back.size());
        for (qsizetype i = 0; i < text.size(); ++i)
            EXPECT_EQ(text.at(i).unicode(), back.at(i).unicode()) << "unit " << i;
    }
}

// A tag, counter or timer found by its name in an area reads as the absolute
// address the PLC resolves it to (a word as MW, a bit as I.x), when first
// analysed and from the cache alike; the cached read costs only the read.
TEST(SingleReadWrite, AreaTagsReadAsTheirAbsoluteAddress)
{
    const std::vector<std::tuple<const char*, const char*, QVariant>> rows = {
        {"Setpoint", "MW2", QVariant::fromValue<ushort>(0x05DC)},
        {"Ready", "I1.2", QVariant(true)},
        {"Batches", nullptr, QVariant::fromValue<ushort>(9)},
        {"Hold", nullptr, QVariant::fromValue<ushort>(250)},
    };
    RwService fx;
    ASSERT_EQ(0, fx.common->EnsureOnline(fx.target));
    for (const auto& row : rows) {
        const QString tag = QString::fromLatin1(std::get<0>(row));
        const QVariant& expected = std::get<2>(row);
        SCOPED_TRACE(std::get<0>(row));
        if (std::get<1>(row) != nullptr) {
            const QVariant absolute = readValue(fx, QString::fromLatin1(std::get<1>(row)));
            EXPECT_EQ(expected.typeId(), absolute.typeId());
            EXPECT_EQ(expected, absolute);
        }
        const QVariant first = readValue(fx, tag);
        EXPECT_EQ(expected.typeId(), first.typeId());
        EXPECT_EQ(expected, first);

        fx.plc->resetCallCounts();
        const QVariant cached = readValue(fx, tag);
        EXPECT_EQ(expected.typeId(), cached.typeId());
        EXPECT_EQ(expected, cached);
        EXPECT_EQ(0, fx.plc->callCount(KOVSim::Op::ResolveAddress));
        EXPECT_EQ(1, fx.plc->callCount(KOVSim::Op::GetVariableSubrange));
        EXPECT_EQ(1, fx.sim.totalCalls());
    }
}

// An area tag wider than any absolute address (eight bytes) is no absolute
// address: it reads as the bytes the PLC gives, first and from the cache.
TEST(SingleReadWrite, AreaTagOfEightBytesReadsAsItsBytes)
{
    RwService fx;
    const QVariant expected(QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const QVariant value = readValue(fx, QStringLiteral("Total"));
        EXPECT_EQ(QMetaType::QByteArray, value.typeId());
        EXPECT_EQ(expected, value);
    }
}

TEST(SingleReadWrite, WritesThatDoNotFitReachNoPlc)
{
    RwService fx;
    ASSERT_EQ(0, read(fx, QStringLiteral("Data.txt")).result);
    ASSERT_EQ(0, read(fx, QStringLiteral("DB1.DBW0")).result);
    fx.plc->resetCallCounts();
    const std::vector<std::tuple<const char*, QVariant, long>> rows = {
        {"DB1.DBW0", QVariant(QStringLiteral("abc")), code(0x8350100E)},
        {"DB1.DBW0", QVariant(70000), code(0x8350100E)},
        {"DB1.DBW0", QVariant(QByteArray("\x01", 1)), code(0x8350100E)},
        {"DB1.DBW0", QVariant(QDateTime(QDate(2023, 1, 1), QTime(0, 0))), -1},
        {"Data.txt", QVariant(QStringLiteral("eleven char")), code(0x80000140)},
        {"Data.txt", QVariant(QString::fromUtf8("\xE2\x82\xAC")), code(0x8350100E)},
        {"Data.count", QVariant(QStringLiteral("65536")), code(0x800007FF)},
        {"Data.stamp", QVariant(QStringLiteral("2023-10-05 14:30:59.123")), code(0x80000800)},
        {"Data.stamp", QVariant(QDateTime()), code(0x8350100E)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::get<0>(row) + std::string(" ") + std::get<1>(row).toString().toStdString());
        EXPECT_EQ(std::get<2>(row), write(fx, QString::fromLatin1(std::get<0>(row)), std::get<1>(row)));
    }
    EXPECT_EQ(0, fx.plc->callCount(KOVSim::Op::SetVariableSubrange));
    EXPECT_EQ(QVariant::fromValue<ushort>(0x1234), readValue(fx, QStringLiteral("DB1.DBW0")));
    EXPECT_EQ(QVariant(QStringLiteral("abc")), readValue(fx, QStringLiteral("Data.txt")));
}

TEST(SingleReadWrite, ArraysAreRefusedBeforeAnyRemoteCall)
{
    RwService fx;
    ASSERT_EQ(0, fx.common->EnsureOnline(fx.target));
    // Absolute arrays pass the value conversion and are refused by the access;
    // a symbolic byte array is no string and already has no conversion.
    const std::vector<std::tuple<const char*, QVariant, long>> rows = {
        {"DB1.DBB52[4]", QVariant(QByteArray(4, '\x01')), code(0x80000138)},
        {"DB1.DBW44[4]", QVariant(QByteArray(8, '\x01')), code(0x80000138)},
        {"Data.bytes", QVariant(QStringLiteral("x")), code(0x8000011C)},
    };
    for (const auto& row : rows) {
        const QString var = QString::fromLatin1(std::get<0>(row));
        SCOPED_TRACE(std::get<0>(row));
        fx.plc->resetCallCounts();
        const ReadResult r = read(fx, var);
        EXPECT_EQ(code(0x80000138), r.result);
        EXPECT_EQ(-1, r.streamCode);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_EQ(std::get<2>(row), write(fx, var, std::get<1>(row)));
        EXPECT_EQ(0, fx.plc->callCount(KOVSim::Op::SetVariableSubrange));
    }
}

// ---------------------------------------------------------------------------
// Failed library calls

struct CategoryRow
{
    uint32_t category;
    long readResult;
    long writeResult;
};

TEST(SingleReadWrite, FailedLibraryCallsMapByCategory)
{
    const std::vector<CategoryRow> rows = {
        {KOV::genericErr_Disconnected, code(0x8000011B), code(0x8000011B)},
        {KOV::genericErr_ServiceNotConnected, code(0x8000011D), code(0x8000011E)},
        {KOV::genericErr_Refused, code(0x8000011D), code(0x8000011D)},
        {KOV::genericErr_NotFound, code(0x8000011D), code(0x8000011D)},
    };
    for (const char* var : {"DB1.DBW0", "Data.temp"}) {
        for (const CategoryRow& row : rows) {
            SCOPED_TRACE(std::string(var) + " category " + std::to_string(row.category));
            RwService fx;
            // Resolved once, so that the injected fault meets the read or write itself.
            ASSERT_EQ(0, read(fx, QString::fromLatin1(var)).result);

            fx.plc->injectFault(KOVSim::Op::GetVariableSubrange, row.category, 1);
            const ReadResult r = read(fx, QString::fromLatin1(var));
            EXPECT_EQ(row.readResult, r.result);
            EXPECT_EQ(-1, r.streamCode);
            EXPECT_TRUE(r.out.isEmpty());

            fx.plc->injectFault(KOVSim::Op::SetVariableSubrange, row.category, 1);
            EXPECT_EQ(row.writeResult, write(fx, QString::fromLatin1(var), QVariant(QStringLiteral("1"))));
            fx.plc->clearFaults();
            // The value is the one of the program: the failed write changed nothing.
            EXPECT_NE(QVariant(QStringLiteral("1")).toInt(), readValue(fx, QString::fromLatin1(var)).toInt());
        }
    }
}

TEST(SingleReadWrite, LostSessionAndStoppedPlc)
{
    RwService fx;
    ASSERT_EQ(0, read(fx, QStringLiteral("DB1.DBW0")).result);
    fx.plc->stop();
    EXPECT_EQ(code(0x8000011D), read(fx, QStringLiteral("DB1.DBW0")).result);
    EXPECT_EQ(code(0x8000011E), write(fx, QStringLiteral("DB1.DBW0"), QVariant(1)));
    fx.plc->start();
    EXPECT_EQ(0, read(fx, QStringLiteral("DB1.DBW0")).result);
    // After a session loss the next request connects again.
    fx.plc->dropSessions();
    EXPECT_EQ(QVariant::fromValue<ushort>(0x1234), readValue(fx, QStringLiteral("DB1.DBW0")));
}

// A stopped PLC still resolves names and finds its blocks: a client reading
// or writing an absolute address hears that the read or write failed, not
// that the block does not exist. A symbol analysed while the PLC is stopped
// meets the refusal in the analysis's probing read, which passes the library's
// code of a stopped PLC on; no answer says the name or the block is unknown.
TEST(SingleReadWrite, AStoppedPlcRefusesTheAccessNotTheName)
{
    RwService fx;
    fx.plc->stop();
    const struct
    {
        const char* var;
        long readResult;
        long writeResult;
    } rows[] = {
        {"DB1.DBW2", code(0x8000011D), code(0x8000011E)},
        {"MW2", code(0x8000011D), code(0x8000011E)},
        {"Data.temp", code(0x8000C015), code(0x8000C015)},
        {"Setpoint", code(0x8000C015), code(0x8000C015)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.var);
        EXPECT_EQ(row.readResult, read(fx, QString::fromLatin1(row.var)).result);
        EXPECT_EQ(row.writeResult, write(fx, QString::fromLatin1(row.var), QVariant(QStringLiteral("1"))));
    }
    // What is not there is still unknown.
    EXPECT_EQ(code(0x80000022), read(fx, QStringLiteral("Data.nope")).result);
    EXPECT_EQ(code(0x80000122), read(fx, QStringLiteral("DB9.DBW0")).result);
    fx.plc->start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.var);
        EXPECT_EQ(0, read(fx, QString::fromLatin1(row.var)).result);
        EXPECT_EQ(0, write(fx, QString::fromLatin1(row.var), QVariant(QStringLiteral("1"))));
    }
}

// ---------------------------------------------------------------------------
// Stream codes and damaged requests

TEST(SingleReadWrite, StreamCodesOfTheReadRequest)
{
    RwService fx;
    RyKovVarSvcReadWriteCmd cmd(fx.common.get());
    const QByteArray v1 = readRequest(fx.target, QStringLiteral("DB1.DBW0"));
    for (int streamCode : {-1, 1}) {
        SCOPED_TRACE(streamCode);
        QByteArray out;
        int outCode = -1;
        EXPECT_EQ(0, cmd.singleReadSync(v1, streamCode, out, outCode));
        EXPECT_EQ(2, outCode);
        QVariant value;
        EXPECT_TRUE(decodeReply(out, value));
        EXPECT_EQ(QVariant::fromValue<ushort>(0x1234), value);
    }
    // Another record's code, and a record of another version: nothing is read.
    for (const auto& c : std::vector<std::pair<QByteArray, int>>{
             {v1, 3}, {v1, 2}, {readRequest(fx.target, QStringLiteral("DB1.DBW0"), 2), -1}}) {
        QByteArray out;
        int outCode = -1;
        EXPECT_EQ(-1, cmd.singleReadSync(c.first, c.second, out, outCode));
        EXPECT_EQ(-1, outCode);
        EXPECT_TRUE(out.isEmpty());
    }
    // Code 0 reads nothing: the empty target and name go on (online, the
    // empty name does not resolve).
    QByteArray out;
    int outCode = -1;
    const long r = cmd.singleReadSync(v1, 0, out, outCode);
    EXPECT_LT(r, 0);
    EXPECT_NE(-1, r);
    EXPECT_EQ(-1, outCode);
    // Offline, the empty target cannot connect.
    ryKOVBase offlineBase(QStringLiteral("KovVarSvc"));
    {
        ryKovVarFunctions offlineFunctions(&offlineBase);
        RyKovVarSvcCommon offlineCommon(&offlineFunctions);
        RyKovVarSvcReadWriteCmd offlineCmd(&offlineCommon);
        EXPECT_EQ(code(0x83501019), offlineCmd.singleReadSync(v1, 0, out, outCode));
        EXPECT_EQ(-1, outCode);
        offlineBase.unregisterToPLCState(&offlineFunctions);
    }
}

TEST(SingleReadWrite, WithoutContextEverythingIsRefused)
{
    RyKovVarSvcReadWriteCmd cmd;
    QByteArray out;
    int outCode = -1;
    EXPECT_EQ(
        -1, cmd.singleReadSync(readRequest(QStringLiteral("PLC1"), QStringLiteral("MW2")), 1, out, outCode));
    EXPECT_EQ(-1, outCode);
    EXPECT_EQ(
        -1, cmd.singleWriteSync(writeRequest(QStringLiteral("PLC1"), QStringLiteral("MW2"), QVariant(1)), 3));
}

TEST(SingleReadWrite, TruncatedRequestsAnswerMinusOneAndWriteNothing)
{
    RwService fx;
    ASSERT_EQ(0, fx.common->EnsureOnline(fx.target));
    RyKovVarSvcReadWriteCmd cmd(fx.common.get());
    fx.plc->resetCallCounts();

    const QByteArray readFull = readRequest(fx.target, QStringLiteral("DB1.DBW0"));
    for (int len = 0; len < readFull.size(); ++len) {
        SCOPED_TRACE(len);
        QByteArray out;
        int outCode = -1;
        EXPECT_EQ(-1, cmd.singleReadSync(readFull.left(len), 1, out, outCode));
        EXPECT_EQ(-1, outCode);
    }
    // Without the check, a cut value would write 0 and report success.
    const QByteArray writeFull = writeRequest(fx.target, QStringLiteral("DB1.DBW0"), QVariant(4660));
    for (int len = 0; len < writeFull.size(); ++len) {
        SCOPED_TRACE(len);
        EXPECT_EQ(-1, cmd.singleWriteSync(writeFull.left(len), 3));
    }
    QByteArray damaged = writeFull;
    damaged[damaged.size() - 9] = '\x7F'; // the variant's type number becomes unknown
    EXPECT_EQ(-1, cmd.singleWriteSync(damaged, 3));
    EXPECT_EQ(0, fx.plc->callCount(KOVSim::Op::SetVariableSubrange));
    EXPECT_EQ(0, fx.plc->callCount(KOVSim::Op::GetVariableSubrange));
    EXPECT_EQ(QVariant::fromValue<ushort>(0x1234), readValue(fx, QStringLiteral("DB1.DBW0")));
}

namespace {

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
    ds.setVersion(QDataStream::Qt_4_8);
    ds << s;
    return b;
}

QByteArray var(quint32 type, const QByteArray& data)
{
    return u32(type) + QByteArray(1, '\0') + data;
}

// An int inside lists of one element, `depth` lists deep.
QByteArray nested(int depth)
{
    return var(9, u32(1)).repeated(depth) + var(2, u32(1));
}

} // namespace

// Requests that Qt's stream operators cannot survive (a value nested deeper
// than the stack allows, containers announcing more elements than memory
// holds) and values of types no PLC value has are refused before Qt decodes
// anything, and nothing reaches the PLC.
TEST(SingleReadWrite, HostileRequestsAnswerMinusOneAndReachNoPlc)
{
    RwService fx;
    ASSERT_EQ(0, fx.common->EnsureOnline(fx.target));
    RyKovVarSvcReadWriteCmd cmd(fx.common.get());
    fx.plc->resetCallCounts();

    const QByteArray head = u32(3) + qstr(fx.target) + qstr(QStringLiteral("DB1.DBW0"));
    struct Case
    {
        const char* what;
        QByteArray payload;
    };
    const Case writes[] = {
        {"list nested 30,000 deep", head + nested(30000)},
        {"list nested one beyond the limit", head + nested(8 + 1)},
        {"list of 0x7FFFFFFF elements", head + var(9, u32(0x7FFFFFFF))},
        {"map of 0xFFFFFFFF elements", head + var(8, u32(0xFFFFFFFF))},
        {"hash of 0x10000000 elements", head + var(28, u32(0x10000000))},
        {"string list of 0x7FFFFFFF texts", head + var(11, u32(0x7FFFFFFF))},
        {"byte array of 0xFFFFFFF0 bytes", head + var(12, u32(0xFFFFFFF0))},
        {"bit array of 4 billion bits", head + var(13, u32(0xFFFFFFFF))},
        {"text value of 0x7FFFFFFE bytes", head + var(10, u32(0x7FFFFFFE))},
        {"user type by name", head + var(127, u32(13) + QByteArray("QVariantList\0", 13))},
        {"type of the GUI library", head + var(67, QByteArray(11, '\0'))},
        {"variable name of 0x7FFFFFFE bytes", u32(3) + qstr(fx.target) + u32(0x7FFFFFFE) + var(2, u32(1))},
    };
    for (const Case& c : writes) {
        SCOPED_TRACE(c.what);
        for (int code : {-1, 3})
            EXPECT_EQ(-1, cmd.singleWriteSync(c.payload, code));
    }

    const Case reads[] = {
        {"target of 0x7FFFFFFE bytes", u32(1) + u32(0x7FFFFFFE) + QByteArray(16, 'a')},
        {"name of 0xFFFFFFF0 bytes", u32(1) + qstr(fx.target) + u32(0xFFFFFFF0) + QByteArray(16, 'a')},
        {"name of odd length", u32(1) + qstr(fx.target) + u32(3) + QByteArray("abc")},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.what);
        QByteArray out;
        int outCode = -1;
        EXPECT_EQ(-1, cmd.singleReadSync(c.payload, 1, out, outCode));
        EXPECT_EQ(-1, outCode);
        EXPECT_TRUE(out.isEmpty());
    }
    EXPECT_EQ(0, fx.plc->callCount(KOVSim::Op::SetVariableSubrange));
    EXPECT_EQ(0, fx.plc->callCount(KOVSim::Op::GetVariableSubrange));

    // At the nesting limit the value passes the walk (and is no PLC value).
    EXPECT_NE(-1, cmd.singleWriteSync(head + nested(8), 3));
    EXPECT_EQ(0, fx.plc->callCount(KOVSim::Op::SetVariableSubrange));
    EXPECT_EQ(QVariant::fromValue<ushort>(0x1234), readValue(fx, QStringLiteral("DB1.DBW0")));
}

// A value of nested containers cut at any byte is refused as a whole.
TEST(SingleReadWrite, WriteOfNestedValueTruncatedAtEveryByteIsRefused)
{
    RwService fx;
    ASSERT_EQ(0, fx.common->EnsureOnline(fx.target));
    RyKovVarSvcReadWriteCmd cmd(fx.common.get());
    fx.plc->resetCallCounts();
    const QByteArray full =
        writeRequest(fx.target, QStringLiteral("DB1.DBW0"),
                     QVariant(QVariantList{QVariant(1), QVariant(QStringLiteral("x")),
                                           QVariant(QVariantMap{{QStringLiteral("k"), QVariant(2)}})}));
    for (int len = 0; len < full.size(); ++len)
        EXPECT_EQ(-1, cmd.singleWriteSync(full.left(len), 3)) << len;
    EXPECT_EQ(0, fx.plc->callCount(KOVSim::Op::SetVariableSubrange));
    EXPECT_NE(-1, cmd.singleWriteSync(full, 3)) << "the whole request passes the walk";
}

TEST(SingleReadWrite, WriteStreamCodes)
{
    RwService fx;
    RyKovVarSvcReadWriteCmd cmd(fx.common.get());
    const QByteArray v3 = writeRequest(fx.target, QStringLiteral("DB1.DBW0"), QVariant(1));
    EXPECT_EQ(0, cmd.singleWriteSync(v3, -1));
    EXPECT_EQ(-1, cmd.singleWriteSync(v3, 1));
    EXPECT_EQ(-1,
              cmd.singleWriteSync(writeRequest(fx.target, QStringLiteral("DB1.DBW0"), QVariant(2), 1), 3));
    EXPECT_EQ(QVariant::fromValue<ushort>(1), readValue(fx, QStringLiteral("DB1.DBW0")));
}
