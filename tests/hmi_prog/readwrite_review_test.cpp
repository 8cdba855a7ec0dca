// Single reads and writes through the read/write command against the
// simulated PLC, for what the value tests leave out: the texts and call codes
// that the commands and the access layer trace on their roads, the value text
// cut after 100 characters, and the szl pseudo variables, whose values pass
// the szl post-processing of the single read.
#include "simplc_fixture.h"

#include "kemlog.h"
#include "kov.h"
#include "kovsim.h"
#include "rykovvaraccessdata.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"
#include "rykovvarsvccmd.h"
#include "rytrc.h"
#include "testhelpers.h"

#include <QDataStream>
#include <QDateTime>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// DB1 "Data" (classic): a word, a REAL, a USINT array, a STRING long enough
// for value texts beyond 100 characters and a DATE_AND_TIME; identification
// and program change counter of the status objects fixed.
const char kProgram[] = R"({
  "format": "kovsim-plc-program/1",
  "name": "read/write review",
  "blocks": [
    {
      "number": 1,
      "name": "Data",
      "optimized": false,
      "members": [
        { "name": "w", "type": "WORD", "offset": 0, "initial": "0x1234" },
        { "name": "temp", "type": "REAL", "offset": 2, "initial": 21.5 },
        { "name": "bytes", "type": "USINT", "array": [0, 3], "offset": 6 },
        { "name": "long", "type": "STRING", "length": 120, "offset": 14, "initial": "abc" },
        { "name": "stamp", "type": "DATE_AND_TIME", "offset": 136, "initial": "2023-10-05 14:30:59.123" }
      ]
    }
  ],
  "status": { "identification": "REVIEW-PLC-00042", "changeCounters": { "plcProgram": 5 } },
  "running": true
})";

struct RwService : SimPlcService
{
    RwService() : SimPlcService(QByteArray(kProgram)) {}
};

using rykovvartest::AllTraces;
using rykovvartest::traced;

struct Trace
{
    std::string text;
    unsigned int code;
    bool prefixOnly;
};

QByteArray readRequest(const QString& target, const QString& var)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_8);
    s << qint32(1) << target << var;
    return bytes;
}

QByteArray writeRequest(const QString& target, const QString& var, const QVariant& value)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_8);
    s << qint32(3) << target << var << value;
    return bytes;
}

struct ReadResult
{
    long result;
    int streamCode;
    QVariant value; // decoded from the reply
};

ReadResult read(RwService& fx, const QString& var)
{
    RyKovVarSvcReadWriteCmd cmd(fx.common.get());
    ReadResult r{0, -1, QVariant()};
    QByteArray out;
    r.result = cmd.singleReadSync(readRequest(fx.target, var), 1, out, r.streamCode);
    if (!out.isEmpty()) {
        QDataStream s(out);
        s.setVersion(QDataStream::Qt_4_8);
        qint32 version = 0;
        s >> version >> r.value;
        EXPECT_EQ(2, version);
        EXPECT_EQ(QDataStream::Ok, s.status());
    }
    return r;
}

long write(RwService& fx, const QString& var, const QVariant& value)
{
    RyKovVarSvcReadWriteCmd cmd(fx.common.get());
    return cmd.singleWriteSync(writeRequest(fx.target, var, value), 3);
}

std::string hex8(long code)
{
    return QStringLiteral("0x%1").arg(static_cast<quint32>(code), 8, 16, QLatin1Char('0')).toStdString();
}

const std::string kCmd = "RyKovVarService RyKovVarSvcReadWriteCmd::";

} // namespace

// ---------------------------------------------------------------------------
// Traces of the successful roads

TEST(SingleReadWriteTraces, SuccessfulReadAndWrite)
{
    RwService fx;
    ASSERT_EQ(0, fx.common->EnsureOnline(fx.target));
    const std::string t = fx.target.toStdString();
    {
        AllTraces traces;
        const ReadResult r = read(fx, QStringLiteral("DB1.DBW0"));
        ASSERT_EQ(0, r.result);
        const std::vector<Trace> expected = {
            {kCmd + "singleReadSync(): streamCodeImport=1", 0x101u, true},
            {kCmd + "singleReadSync(): target=" + t + ", varString=DB1.DBW0", 0x20100001u, false},
            {kCmd + "singleReadSync(): Streaming out ImportStream -> lRetVal=0", 0x20100001u, false},
            {kCmd + "singleReadSync(): target: " + t + ", varQString = DB1.DBW0", 0x20100001u, false},
            {"ryKovVarFunctions::readVarSync succeed 0x0", 0x101u, false},
            // 4660 as the variant's byte-array text "4660"
            {kCmd + "singleReadSync(): value = Type 133 - 0x34363630", 0x20200001u, false},
            {kCmd + "singleReadSync() lRetVal=0x00000000, rStreamCodeExport=2 <<<<<", 0x101u, false},
        };
        for (const Trace& e : expected) {
            EXPECT_TRUE(traced(traces.capture, e.text, e.code, e.prefixOnly));
        }
    }
    {
        AllTraces traces;
        ASSERT_EQ(0, write(fx, QStringLiteral("Data.temp"), QVariant(QStringLiteral("2.5"))));
        const std::vector<Trace> expected = {
            {kCmd + "singleWriteSync(): streamCodeImport=3", 0x101u, true},
            {kCmd + "singleWriteSync(): target=" + t + ", varString=Data.temp, varValueString=2.5",
             0x20100001u, false},
            {kCmd + "singleWriteSync(): Streaming out ImportStream -> lRetVal=0", 0x20100001u, false},
            {kCmd + "singleWriteSync(): target: " + t + ", varQString = Data.temp", 0x20100001u, false},
            {kCmd + "singleWriteSync(): value = 2.5", 0x20200001u, false},
            {kCmd + "singleWriteSync() lRetVal=0x00000000 <<<<<", 0x101u, false},
        };
        for (const Trace& e : expected) {
            EXPECT_TRUE(traced(traces.capture, e.text, e.code, e.prefixOnly));
        }
    }
    EXPECT_EQ(QVariant::fromValue<float>(2.5f), read(fx, QStringLiteral("Data.temp")).value);
}

// A value text of 100 characters is traced whole, a longer one cut to 100
// followed by "...", on the read and on the write road.
TEST(SingleReadWriteTraces, ValueTextCutAfterHundredCharacters)
{
    RwService fx;
    for (int length : {100, 101, 120}) {
        SCOPED_TRACE(length);
        const QString text(length, QLatin1Char('x'));
        const std::string shown =
            length > 100 ? std::string(100, 'x') + "..." : std::string(static_cast<size_t>(length), 'x');
        AllTraces traces;
        ASSERT_EQ(0, write(fx, QStringLiteral("Data.long"), QVariant(text)));
        const ReadResult r = read(fx, QStringLiteral("Data.long"));
        ASSERT_EQ(0, r.result);
        EXPECT_EQ(QVariant(text), r.value);
        EXPECT_TRUE(traced(traces.capture, kCmd + "singleWriteSync(): value = " + shown, 0x20200001u));
        EXPECT_TRUE(traced(traces.capture, kCmd + "singleReadSync(): value = " + shown, 0x20200001u));
    }
}

// ---------------------------------------------------------------------------
// Traces of refusals and failed library calls

TEST(SingleReadWriteTraces, RefusedAddresses)
{
    RwService fx;
    ASSERT_EQ(0, fx.common->EnsureOnline(fx.target));
    {
        AllTraces traces;
        const ReadResult r = read(fx, QStringLiteral("Data.bytes"));
        ASSERT_EQ(static_cast<long>(static_cast<int>(0x80000138u)), r.result);
        EXPECT_TRUE(traced(traces.capture,
                           "ryKovVarFunctions::readVarSync : array not allowed in c-interface", 0x401u));
        EXPECT_TRUE(
            traced(traces.capture,
                   kCmd + "singleReadSync(): pKOVVarFunctions->readVarSync() failed ---> lRetVal=0x80000138",
                   0x401u));
        EXPECT_TRUE(traced(traces.capture,
                           kCmd + "singleReadSync(): readVarSync() failed ---> lRetVal=0x80000138",
                           0x100001u));
        EXPECT_TRUE(traced(traces.capture,
                           kCmd + "singleReadSync() lRetVal=0x80000138, rStreamCodeExport=-1 <<<<<", 0x101u));
    }
    {
        AllTraces traces;
        const ReadResult r = read(fx, QStringLiteral("Data.noSuchMember"));
        ASSERT_LT(r.result, 0);
        EXPECT_TRUE(traced(traces.capture,
                           "ryKovVarFunctions::readVarSync analyse address failed " + hex8(r.result),
                           0x401u));
        traces.capture.clear();
        const long w = write(fx, QStringLiteral("Data.noSuchMember"), QVariant(1));
        EXPECT_EQ(r.result, w);
        // The command traces the analysis failure of a write; the access
        // layer analyses again only after a successful analysis.
        EXPECT_TRUE(traced(traces.capture, kCmd + "singleWriteSync(): ", 0x401u, true));
        EXPECT_TRUE(traced(traces.capture, kCmd + "singleWriteSync() lRetVal=" + hex8(w) + " <<<<<", 0x101u));
    }
}

struct CategoryTraceRow
{
    uint32_t category;
    std::vector<std::string> readTexts; // exact texts, after the common failure text
    std::vector<Trace> writeTexts;      // texts of the write with their codes
};

TEST(SingleReadWriteTraces, FailedLibraryCallsTraceByCategory)
{
    const std::string rd = "ryKOVVar-Service ryKovVarFunctions::readVarSync()  ---> ERROR: ";
    const std::string wr = "ryKOVVar-Service ryKovVarFunctions::writeVarSync()  ---> KOV_ERROR = ";
    const std::vector<CategoryTraceRow> rows = {
        {KOV::genericErr_Disconnected,
         {rd + "genericErr_Disconnected"},
         {{wr + "genericErr_Disconnected", 0x401u, false}}},
        {KOV::genericErr_ServiceNotConnected,
         {rd + "genericErr_ServiceNotConnected"},
         {{wr + "genericErr_ServiceNotConnected", 0x401u, false}}},
        {KOV::genericErr_Refused, {}, {{wr + "KOV_ERROR err = ", 0x401u, true}}},
    };
    for (const CategoryTraceRow& row : rows) {
        SCOPED_TRACE(row.category);
        RwService fx;
        ASSERT_EQ(0, read(fx, QStringLiteral("Data.temp")).result);
        AllTraces traces;
        fx.plc->injectFault(KOVSim::Op::GetVariableSubrange, row.category, 1);
        ASSERT_LT(read(fx, QStringLiteral("Data.temp")).result, 0);
        EXPECT_TRUE(traced(traces.capture,
                           "ryKovVarFunctions::readVarSync get_variable_subrange_remote_2 failed 0x", 0x101u,
                           true));
        for (const std::string& text : row.readTexts) {
            EXPECT_TRUE(traced(traces.capture, text, 0x101u));
        }
        // Disconnected ends with its own text; every other category also
        // traces the library's error text.
        EXPECT_EQ(row.category != KOV::genericErr_Disconnected,
                  bool(traced(traces.capture, "KOV_ERROR err = ", 0x401u, true)));

        fx.plc->injectFault(KOVSim::Op::SetVariableSubrange, row.category, 1);
        ASSERT_LT(write(fx, QStringLiteral("Data.temp"), QVariant(1.0)), 0);
        EXPECT_TRUE(traced(traces.capture,
                           "ryKovVarFunctions::writeVarSync set_variable_subrange_remote 2 failed 0x", 0x401u,
                           true));
        for (const Trace& e : row.writeTexts) {
            EXPECT_TRUE(traced(traces.capture, e.text, e.code, e.prefixOnly));
        }
    }
}

// The marker trace frames the one remote call of a read and of a write with
// the variable's object id, from level 7 on only.
TEST(SingleReadWriteTraces, MarkersAroundTheRemoteCall)
{
    RwService fx;
    ASSERT_EQ(0, fx.common->EnsureOnline(fx.target));
    ryKOVVarAccessData data;
    data.setVarName(QStringLiteral("Data.temp"));
    ASSERT_EQ(0, fx.sim.functions().analyseAddress(&data));
    const std::string oid = std::to_string(data.getAddressBlock()->words[0]);
    const std::vector<std::string> markers = {
        ">>> read:get_variable_subrange_remote " + oid + " -----S T A R T----  ",
        "... read:get_variable_subrange_remote  " + oid + " -----E N D---- ",
        ">>> write::set_variable_subrange_remote " + oid + " -----S T A R T----  ",
        "... write::set_variable_subrange_remote  " + oid + " ---E N D---- ",
    };
    const int before = kemlogLevel(&ryKovVarFunctionsKemlog);
    for (int level : {6, 7}) {
        SCOPED_TRACE(level);
        kemlogSetLevel(&ryKovVarFunctionsKemlog, level);
        RyTrcCapture capture;
        ASSERT_EQ(0, read(fx, QStringLiteral("Data.temp")).result);
        ASSERT_EQ(0, write(fx, QStringLiteral("Data.temp"), QVariant(1.0)));
        std::vector<std::string> written;
        for (const RyTrcEntry& e : capture.entries()) {
            if (e.module == "rykovvarfunctions") {
                written.push_back(e.text);
            }
        }
        EXPECT_EQ(level >= 7 ? markers : std::vector<std::string>(), written);
    }
    kemlogSetLevel(&ryKovVarFunctionsKemlog, before);
}

// ---------------------------------------------------------------------------
// DATE_AND_TIME years

// The year byte reads back as 1990 to 2089 only: any other year would be
// written as a different date and reported as success.
TEST(SingleWriteDateAndTime, OnlyYearsThatReadBackAreWritten)
{
    RwService fx;
    const QTime noon(12, 0, 0, 250);
    const std::vector<std::pair<int, long>> rows = {{1990, 0},
                                                    {2089, 0},
                                                    {1989, static_cast<long>(static_cast<int>(0x8350100Eu))},
                                                    {2095, static_cast<long>(static_cast<int>(0x8350100Eu))},
                                                    {2100, static_cast<long>(static_cast<int>(0x8350100Eu))}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        const QDateTime before = read(fx, QStringLiteral("Data.stamp")).value.toDateTime();
        const QDateTime written(QDate(row.first, 3, 4), noon);
        EXPECT_EQ(row.second, write(fx, QStringLiteral("Data.stamp"), QVariant(written)));
        const ReadResult back = read(fx, QStringLiteral("Data.stamp"));
        ASSERT_EQ(0, back.result);
        EXPECT_EQ(row.second == 0 ? written : before, back.value.toDateTime());
    }
}

// ---------------------------------------------------------------------------
// szl pseudo variables

TEST(SingleReadSzl, PseudoVariablesPassThePostProcessing)
{
    RwService fx;
    // The identification record gives its 16 bytes of identification.
    const ReadResult id = read(fx, QStringLiteral("szl[c284,8]"));
    ASSERT_EQ(0, id.result);
    EXPECT_EQ(2, id.streamCode);
    EXPECT_EQ(QVariant(QByteArray("REVIEW-PLC-00042")), id.value);

    const ReadResult clock = read(fx, QStringLiteral("szl.clock"));
    ASSERT_EQ(0, clock.result);
    EXPECT_EQ(QMetaType::QDateTime, clock.value.typeId());
    EXPECT_TRUE(clock.value.toDateTime().isValid());

    const ReadResult counter = read(fx, QStringLiteral("szl.PLCProgram.ChangeCounter"));
    ASSERT_EQ(0, counter.result);
    EXPECT_EQ(QVariant::fromValue<ulong>(5), counter.value);
}

// A changed program change counter seen by a single read empties the cache,
// so that names are resolved against the new program.
TEST(SingleReadSzl, ChangedProgramCounterEmptiesTheCache)
{
    RwService fx;
    ASSERT_EQ(0, read(fx, QStringLiteral("Data.temp")).result);
    ASSERT_EQ(0, read(fx, QStringLiteral("szl.PLCProgram.ChangeCounter")).result);
    ryKOVVarConnectIdCache* cache = fx.sim.functions().getConnectIdCache();
    ASSERT_NE(nullptr, cache);
    ASSERT_TRUE(cache->isAddressInCache(QStringLiteral("Data.temp")));

    // The same counter again changes nothing.
    ASSERT_EQ(0, read(fx, QStringLiteral("szl.PLCProgram.ChangeCounter")).result);
    EXPECT_TRUE(cache->isAddressInCache(QStringLiteral("Data.temp")));

    KOVSim::LoadError error;
    ASSERT_TRUE(fx.plc->reload(QByteArray(kProgram), &error)) << error.toString().toStdString();
    const ReadResult counter = read(fx, QStringLiteral("szl.PLCProgram.ChangeCounter"));
    ASSERT_EQ(0, counter.result);
    EXPECT_GT(counter.value.toULongLong(), 5u);
    EXPECT_FALSE(cache->isAddressInCache(QStringLiteral("Data.temp")));
    EXPECT_TRUE(cache->isAddressInCache(QStringLiteral("szl.PLCProgram.ChangeCounter")));

    fx.plc->resetCallCounts();
    EXPECT_EQ(QVariant::fromValue<float>(21.5f), read(fx, QStringLiteral("Data.temp")).value);
    EXPECT_EQ(1, fx.plc->callCount(KOVSim::Op::ResolveAddress));
}
