// Batch reads and writes of the variable-access object against the simulated
// PLC: one library call per batch, per-item outcomes, refused write items kept
// out of the library call, and the failures of a whole batch.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <string>
#include <vector>

#include "kemlog.h"
#include "kov.h"
#include "kovsim.h"
#include "multiplcfixture.h"
#include "rykovvaraccessdata.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"
#include "rytrc.h"

using multitest::SimulatedPlc;

namespace {

constexpr qint32 kGeneric = static_cast<qint32>(0x800007FFu);
constexpr qint32 kNoSession = static_cast<qint32>(0x8000011Bu);

qint64 sext(quint32 code)
{
    return static_cast<qint64>(static_cast<qint32>(code));
}

QVector<ryKOVVarAccessData> named(const QStringList& names)
{
    QVector<ryKOVVarAccessData> items(names.size());
    for (int i = 0; i < names.size(); ++i)
        items[i].setVarName(names[i]);
    return items;
}

qint64 resultOf(const ryKOVVarAccessData& item)
{
    qint64 r = 0;
    item.getItemResult(r);
    return r;
}

KOV::Value valueOf(const ryKOVVarAccessData& item)
{
    KOV::Value v;
    item.getValue(v);
    return v;
}

// An item to write, prepared as the write command does: resolved, and the
// client's value converted for the variable.
ryKOVVarAccessData writeItem(ryKovVarFunctions* f, const QString& name, const QVariant& value)
{
    ryKOVVarAccessData item;
    item.setVarName(name);
    if (f->analyseAddress(&item) != 0)
        return item;
    KOV::Value v;
    EXPECT_GE(ryKovVarFunctions::QVariant2KOVVariant(value, v, &item), 0) << name.toStdString();
    item.setValue(v);
    return item;
}

qint16 levelOf(const SimulatedPlc& plc)
{
    KOV::Value v;
    EXPECT_EQ(plc.sim()->getValue(QStringLiteral("Data.Level"), v), 0);
    int16_t n = 0;
    EXPECT_EQ(v.get_value(n), 0);
    return n;
}

} // namespace

// ---------------------------------------------------------------------------
// Reads

TEST(BatchRead, WholeListInOneLibraryCallAndCachedNamesCostNoOtherCall)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    const QStringList names = {"Data.Level", "MB3", "DB1.DBW0", "Data.Count", "Data.Name"};

    QVector<ryKOVVarAccessData> first = named(names);
    plc.sim()->resetCallCounts();
    EXPECT_EQ(plc.functions()->readMultiVarSync(first), 0);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::GetVariables), 1);

    // Every name is known now: the second batch is its one call and nothing else.
    QVector<ryKOVVarAccessData> second = named(names);
    plc.sim()->resetCallCounts();
    EXPECT_EQ(plc.functions()->readMultiVarSync(second), 0);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::GetVariables), 1);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::GetVariableSubrange), 0);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::ResolveAddress), 0);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::Explore), 0);
    for (const ryKOVVarAccessData& item : second)
        EXPECT_GE(resultOf(item), 0) << item.getVarName()->toStdString();
}

TEST(BatchRead, SecondOfThreeUnknownFailsAloneAndKeepsItsValue)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    QVector<ryKOVVarAccessData> items = named({"Data.Level", "Data.NoSuchMember", "Data.Count"});

    EXPECT_EQ(plc.functions()->readMultiVarSync(items), 0);

    ASSERT_GE(resultOf(items[0]), 0);
    int16_t level = 0;
    EXPECT_EQ(valueOf(items[0]).get_value(level), 0);
    EXPECT_EQ(level, 42);

    EXPECT_LT(resultOf(items[1]), 0);
    EXPECT_EQ(valueOf(items[1]), KOV::Value(-1)) << "the value of a failed item stays as it was";

    ASSERT_GE(resultOf(items[2]), 0);
    uint32_t count = 0;
    EXPECT_EQ(valueOf(items[2]).get_value(count), 0);
    EXPECT_EQ(count, 7u);
}

TEST(BatchRead, AnswerIsAFailureOnlyWhenNothingWasRead)
{
    struct Case
    {
        const char* what;
        QStringList names;
        qint32 answer;
    };
    const Case cases[] = {
        {"empty list", {}, kGeneric},
        {"every item fails", {"Data.Nope", "MB200"}, kGeneric},
        {"one item of two read", {"Data.Nope", "MB2"}, 0},
    };
    for (const Case& c : cases) {
        SimulatedPlc plc;
        ASSERT_EQ(plc.connect(), 0);
        QVector<ryKOVVarAccessData> items = named(c.names);
        EXPECT_EQ(plc.functions()->readMultiVarSync(items), c.answer) << c.what;
    }
}

TEST(BatchRead, AbsoluteByteIsUnsigned8BitAndWiderAbsolutesStayTheBytesDelivered)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    ASSERT_EQ(plc.sim()->writeBytes(KOVSim::Area::Flags, 0, 3, QByteArray("\xC8\x12\x34", 3)), 0);
    QVector<ryKOVVarAccessData> items = named({"MB3", "MW4", "DB1.DBW0"});

    ASSERT_EQ(plc.functions()->readMultiVarSync(items), 0);

    uint8_t byte = 0;
    EXPECT_EQ(valueOf(items[0]).get_value(byte), 0);
    EXPECT_EQ(byte, 200);

    KOV::Blob word;
    ASSERT_EQ(valueOf(items[1]).get_value(word, true), 0);
    ASSERT_EQ(word.get_length(), 2u);
    EXPECT_EQ(word.get_data_ptr(0)[0], 0x12);
    EXPECT_EQ(word.get_data_ptr(0)[1], 0x34);

    KOV::Blob level;
    ASSERT_EQ(valueOf(items[2]).get_value(level, true), 0);
    ASSERT_EQ(level.get_length(), 2u);
    EXPECT_EQ(level.get_data_ptr(0)[1], 42);
}

TEST(BatchRead, AbsoluteByteWhoseValueIsNoByteBlobIsAnItemFailure)
{
    // The cache is off, so that the changed address below is not replaced by
    // the cached one: the PLC then answers a bit (a bool) for an item that the
    // access layer knows as a byte.
    SimulatedPlc plc(QByteArray(multitest::kProgram), false);
    ASSERT_EQ(plc.functions()->getConnectIdCache(), nullptr);
    ASSERT_EQ(plc.connect(), 0);
    QVector<ryKOVVarAccessData> items = named({"MB3", "MB4"});
    ASSERT_EQ(plc.functions()->analyseAddress(&items[0]), 0);
    KOV::_LIDAddress* address = items[0].getAddressBlock();
    ASSERT_EQ(address->lid_count(), 4u);
    address->lids()[4] = 0; // bit 0 of the byte
    address->lid_count() = 5;

    EXPECT_EQ(plc.functions()->readMultiVarSync(items), 0);

    EXPECT_LT(resultOf(items[0]), 0);
    EXPECT_EQ(valueOf(items[0]), KOV::Value(-1));
    EXPECT_GE(resultOf(items[1]), 0);
}

TEST(BatchRead, WithoutSessionEveryItemIsMarkedFailedAndNothingIsCalled)
{
    SimulatedPlc plc; // never connected
    QVector<ryKOVVarAccessData> items = named({"Data.Level", "MB3"});

    EXPECT_EQ(plc.functions()->readMultiVarSync(items), kNoSession);

    for (const ryKOVVarAccessData& item : items) {
        EXPECT_LT(resultOf(item), 0);
        EXPECT_EQ(valueOf(item), KOV::Value(-1));
    }
    EXPECT_EQ(plc.readCalls(), 0);
}

TEST(BatchRead, FailedBatchStoresItsResultInEveryItem)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    QVector<ryKOVVarAccessData> warmUp = named({"Data.Level", "MB3"});
    ASSERT_EQ(plc.functions()->readMultiVarSync(warmUp), 0);

    plc.sim()->injectFault(KOVSim::Op::GetVariables, KOV::genericErr_ServiceNotConnected, 1);
    QVector<ryKOVVarAccessData> items = named({"Data.Level", "MB3"});
    EXPECT_EQ(plc.functions()->readMultiVarSync(items), kGeneric);

    const qint64 batchFailure = KOV::make_error(KOV::genericErr_ServiceNotConnected, KOV::kovCode_Injected);
    for (const ryKOVVarAccessData& item : items) {
        EXPECT_EQ(resultOf(item), batchFailure);
        EXPECT_EQ(valueOf(item), KOV::Value(-1));
    }
}

// A stopped PLC resolves the names but refuses the read: every item carries
// the library's refusal of a stopped PLC (category 0x15; the symbol's from its
// analysis's probing read), none the code of an unknown name or block.
TEST(BatchRead, AStoppedPlcRefusesTheReadNotTheNames)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    plc.sim()->stop();
    QVector<ryKOVVarAccessData> items = named({"DB1.DBW0", "MB3", "Data.Level"});
    EXPECT_EQ(plc.functions()->readMultiVarSync(items), kGeneric);
    for (const ryKOVVarAccessData& item : items) {
        EXPECT_TRUE(kovFailed(resultOf(item))) << item.getVarName()->toStdString();
        EXPECT_EQ(kovErrorCategory(resultOf(item)), 0x15u) << item.getVarName()->toStdString();
    }

    plc.sim()->start();
    QVector<ryKOVVarAccessData> again = named({"DB1.DBW0", "MB3", "Data.Level"});
    EXPECT_EQ(plc.functions()->readMultiVarSync(again), 0);
    for (const ryKOVVarAccessData& item : again)
        EXPECT_GE(resultOf(item), 0) << item.getVarName()->toStdString();
}

TEST(BatchRead, ArraysAreNotRefused)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    QVector<ryKOVVarAccessData> items = named({"MB0[4]"});
    EXPECT_EQ(plc.functions()->readMultiVarSync(items), 0);
    KOV::Blob bytes;
    ASSERT_EQ(valueOf(items[0]).get_value(bytes, true), 0);
    EXPECT_EQ(bytes.get_length(), 4u);
}

// ---------------------------------------------------------------------------
// Writes

TEST(BatchWrite, UnknownSecondOfThreeStaysOutOfTheOneLibraryCall)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    ryKovVarFunctions* f = plc.functions();
    QVector<ryKOVVarAccessData> items = {writeItem(f, "Data.Level", 100),
                                         writeItem(f, "Data.NoSuchMember", 5), writeItem(f, "MW4", 0x1234)};
    QVector<qint64> results;

    plc.sim()->resetCallCounts();
    EXPECT_EQ(f->writeMultiVarSync(items, results), 0);

    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::SetVariables), 1);
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results[0], 0);
    // The analysis code itself: a library per-item result would carry an
    // error category above the low 32 bits.
    EXPECT_EQ(results[1], sext(0x80000022u));
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(levelOf(plc), 100);
    EXPECT_EQ(plc.flagBytes(4, 2), QByteArray("\x12\x34", 2));
}

TEST(BatchWrite, ItemsRefusedBeforeTheWriteKeepTheirCodeAndAreNotSent)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    ryKovVarFunctions* f = plc.functions();

    // Refused by the caller (its value did not convert), and an absolute item
    // whose value has no byte form: neither may reach the PLC.
    ryKOVVarAccessData refused = writeItem(f, "Data.Level", 1);
    refused.setItemResult(sext(0x8350100Eu));
    ryKOVVarAccessData noByteForm;
    noByteForm.setVarName("MW4");
    ASSERT_EQ(f->analyseAddress(&noByteForm), 0);
    KOV::Value stamp;
    stamp.set_value(KOV::Timestamp(1));
    noByteForm.setValue(stamp);

    QVector<ryKOVVarAccessData> items = {refused, noByteForm, writeItem(f, "MB8", 7)};
    QVector<qint64> results;
    plc.sim()->resetCallCounts();
    EXPECT_EQ(f->writeMultiVarSync(items, results), 0);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::SetVariables), 1);
    EXPECT_EQ(results, (QVector<qint64>{sext(0x8350100Eu), -1, 0}));
    EXPECT_EQ(levelOf(plc), 42);
    EXPECT_EQ(plc.flagBytes(4, 2), QByteArray("\0\0", 2));
    EXPECT_EQ(plc.flagBytes(8, 1), QByteArray("\x07", 1));

    // Nothing left to send: no call at all.
    QVector<ryKOVVarAccessData> allRefused = {refused, noByteForm};
    plc.sim()->resetCallCounts();
    EXPECT_EQ(f->writeMultiVarSync(allRefused, results), kGeneric);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::SetVariables), 0);
    EXPECT_EQ(results, (QVector<qint64>{sext(0x8350100Eu), -1}));

    QVector<ryKOVVarAccessData> none;
    EXPECT_EQ(f->writeMultiVarSync(none, results), 0);
    EXPECT_EQ(plc.sim()->callCount(KOVSim::Op::SetVariables), 0);
    EXPECT_TRUE(results.isEmpty());
}

TEST(BatchWrite, LibraryPerItemFailureLandsInItsSlot)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    ryKovVarFunctions* f = plc.functions();
    // MW70 lies beyond the 64 bytes of the flag area: resolved, refused by the PLC.
    QVector<ryKOVVarAccessData> items = {writeItem(f, "MW70", 1), writeItem(f, "MB9", 9)};
    QVector<qint64> results;
    EXPECT_EQ(f->writeMultiVarSync(items, results), 0);
    ASSERT_EQ(results.size(), 2);
    EXPECT_TRUE(kovFailed(results[0]));
    EXPECT_NE(kovErrorCategory(results[0]), 0u) << "the library's own per-item result";
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(plc.flagBytes(9, 1), QByteArray("\x09", 1));
}

TEST(BatchWrite, WithoutSessionTheResultSlotsAreNotTouched)
{
    SimulatedPlc plc; // never connected
    QVector<ryKOVVarAccessData> items = named({"MB1", "MB2"});
    QVector<qint64> results = {Q_INT64_C(0xFFFFFFFF), Q_INT64_C(0xFFFFFFFF)};
    EXPECT_EQ(plc.functions()->writeMultiVarSync(items, results), kNoSession);
    EXPECT_EQ(results, (QVector<qint64>{Q_INT64_C(0xFFFFFFFF), Q_INT64_C(0xFFFFFFFF)}));
    EXPECT_EQ(plc.writeCalls(), 0);
}

TEST(BatchWrite, FailedBatchIsMappedByCategoryAndNoSlotReportsAWrite)
{
    struct Case
    {
        uint32_t category;
        qint32 answer;
    };
    const Case cases[] = {
        {KOV::genericErr_Disconnected, kNoSession},
        {KOV::genericErr_ServiceNotConnected, static_cast<qint32>(0x8000011Eu)},
        {KOV::genericErr_Refused, static_cast<qint32>(0x8000011Du)},
    };
    for (const Case& c : cases) {
        SimulatedPlc plc;
        ASSERT_EQ(plc.connect(), 0);
        ryKovVarFunctions* f = plc.functions();
        QVector<ryKOVVarAccessData> items = {writeItem(f, "Data.Level", 5),
                                             writeItem(f, "Data.NoSuchMember", 1), writeItem(f, "MB8", 8)};
        QVector<qint64> results;
        plc.sim()->injectFault(KOVSim::Op::SetVariables, c.category, 1);

        EXPECT_EQ(f->writeMultiVarSync(items, results), c.answer) << c.category;

        const qint64 batchFailure = KOV::make_error(c.category, KOV::kovCode_Injected);
        EXPECT_EQ(results, (QVector<qint64>{batchFailure, sext(0x80000022u), batchFailure})) << c.category;
        EXPECT_EQ(levelOf(plc), 42);
        EXPECT_EQ(plc.flagBytes(8, 1), QByteArray("\0", 1));
    }
}

// ---------------------------------------------------------------------------
// Markers

// The access layer's marker module frames the one library call of a batch
// with the object id of the first item in the call, from level 7 on only. An
// empty read list and a write with nothing left to send make no call and no
// marker.
TEST(BatchMarkers, FrameTheOneLibraryCallFromLevelSevenOn)
{
    SimulatedPlc plc;
    ASSERT_EQ(plc.connect(), 0);
    ryKovVarFunctions* f = plc.functions();
    const int before = kemlogLevel(&ryKovVarFunctionsKemlog);
    for (int level : {6, 7}) {
        SCOPED_TRACE(level);
        kemlogSetLevel(&ryKovVarFunctionsKemlog, level);
        RyTrcCapture capture;
        QVector<ryKOVVarAccessData> reads = named({"Data.Level", "MB3"});
        ASSERT_EQ(f->readMultiVarSync(reads), 0);
        // The unknown first item stays out of the call: the markers name the
        // second.
        QVector<ryKOVVarAccessData> writes = {writeItem(f, "Data.NoSuchMember", 1), writeItem(f, "MB8", 8)};
        QVector<qint64> results;
        ASSERT_EQ(f->writeMultiVarSync(writes, results), 0);
        QVector<ryKOVVarAccessData> none;
        EXPECT_EQ(f->readMultiVarSync(none), kGeneric);
        QVector<ryKOVVarAccessData> refused = {writeItem(f, "Data.NoSuchMember", 1)};
        EXPECT_EQ(f->writeMultiVarSync(refused, results), kGeneric);

        const std::string readOid = std::to_string(reads[0].getAddressBlock()->rid());
        const std::string writeOid = std::to_string(writes[1].getAddressBlock()->rid());
        const std::vector<std::string> markers = {
            ">>> read:get_variables_remote  -----S T A R T----  1. item is " + readOid,
            "... read:get_variables_remote  -----E N D----  1. item is " + readOid,
            ">>> write:set_variables_remote " + writeOid + " -----S T A R T----  ",
            "... write:set_variables_remote " + writeOid + " -----E N D----  ",
        };
        std::vector<std::string> written;
        for (const RyTrcEntry& e : capture.entries())
            if (e.module == "rykovvarfunctions")
                written.push_back(e.text);
        EXPECT_EQ(level >= 7 ? markers : std::vector<std::string>(), written);
    }
    kemlogSetLevel(&ryKovVarFunctionsKemlog, before);
}
