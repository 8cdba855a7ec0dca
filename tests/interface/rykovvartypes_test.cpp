// The exported records: their version-12 stream bytes (written out by hand
// from the layouts), read-back, equality, copying and text forms.
#include <gtest/gtest.h>

#include "rykovvarstreamers.h"
#include "rykovvartypes.h"

#include <functional>

namespace {

// Checks the records against stream bytes given as hex text, in which spaces only separate the
// fields. streamOut and streamIn pass a record through the data stream holders, textOf through a
// text stream. The golden table ties a record to its expected bytes and runs both directions.
// Further tests cover altered or cut payloads, field comparison, copying, printed text and the
// container types.
QByteArray hexBytes(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

template <typename T> QByteArray streamOut(const T& value)
{
    // The byte array is filled only when the streamer is destroyed, so the inner scope has to end
    // before the return.
    QByteArray out;
    {
        bool ok = false;
        RyKovVarDataQBAOutStreamer streamer(&out, &ok);
        // EXPECT is required here because the ASSERT macros return without a value, which a
        // function with a result does not allow.
        EXPECT_TRUE(ok);
        *streamer.getStream() << value;
    }
    return out;
}

template <typename T>
T streamIn(const QByteArray& bytes, QDataStream::Status* status = nullptr, bool* atEnd = nullptr)
{
    // Value-initialised, so plain numbers start from a defined state even if the stream delivers
    // nothing.
    T value{};
    bool ok = false;
    RyKovVarDataQBAInStreamer streamer(bytes, &ok);
    EXPECT_TRUE(ok);
    *streamer.getStream() >> value;
    if (status != nullptr) {
        *status = streamer.getStream()->status();
    }
    if (atEnd != nullptr) {
        *atEnd = streamer.getStream()->atEnd();
    }
    return value;
}

template <typename T> QString textOf(const T& value)
{
    QString text;
    // A text stream on a string appends directly to it, so the text is complete without a flush.
    QTextStream stream(&text);
    stream << value;
    return text;
}

// The two functions hide the record type, so that one table can hold records and vectors of
// different types.
struct GoldenCase
{
    const char* name;
    std::function<QByteArray()> write;
    // Reads the bytes back; true when the record equals the original and
    // streams to the same bytes again (which also covers unequal-compared
    // fields such as updateRate), with the whole payload consumed.
    std::function<bool(const QByteArray&)> readsBack;
    const char* hex;
};

// The lambdas keep copies of the value because they run long after this function has returned.
template <typename T> GoldenCase golden(const char* name, T value, const char* hex)
{
    return {name, [value] { return streamOut(value); },
            [value](const QByteArray& bytes) {
                QDataStream::Status status;
                bool atEnd = false;
                const T back = streamIn<T>(bytes, &status, &atEnd);
                // Status and atEnd show that the layout consumed exactly the payload, neither more
                // nor less. Streaming the result again catches differences in fields that
                // operator== ignores.
                return status == QDataStream::Ok && atEnd && back == value && streamOut(back) == bytes;
            },
            hex};
}

// QString "DB10.DBW4": byte length 18, then UTF-16 big-endian.
#define DB10_DBW4 "00000012 0044 0042 0031 0030 002E 0044 0042 0057 0034"

// Numbers are big-endian. A variant is a four-byte type, a null-flag byte and the value; the
// updated flag takes four bytes. A null QString is written as FFFFFFFF and an empty one as
// 00000000, which is why the default read spec starts with zeros and the subscribe spec without a
// topic does not. The long -2 takes eight bytes, FFFFFFFFFFFFFFFE.
const GoldenCase kGolden[] = {
    golden("read spec, client data all ones", RyKovVarReadSpecType(QStringLiteral("DB10.DBW4"), ~0ull),
           DB10_DBW4 " FFFFFFFF FFFFFFFF"),
    golden("read spec, defaults (empty, not null, address)", RyKovVarReadSpecType(),
           "00000000 00000000 00000000"),
    golden("read result, float 1.5 as Qt 4 type 135 in double precision",
           RyKovVarReadResultType(QVariant(1.5f), -1, 0x19),
           "00000087 00 3FF8000000000000 FFFFFFFF 00000019"),
    golden("read result, defaults: int 0 variant", RyKovVarReadResultType(),
           "00000002 00 00000000 00000000 00000000"),
    golden("write spec, unsigned short as type 133",
           RyKovVarWriteSpecType(QStringLiteral("MW10"), QVariant::fromValue<ushort>(513), 7),
           "00000008 004D 0057 0031 0030 00000085 00 0201 0000000000000007"),
    golden("write result", RyKovVarWriteResultType(static_cast<qint32>(0x800007FF)), "800007FF"),
    golden("subscribe spec",
           RyKovVarDataChangeSubscribeSpecType(QStringLiteral("PLC_1"), QStringLiteral("DB10.DBW4"),
                                               0x0102030405060708ull, 100),
           "0000000A 0050 004C 0043 005F 0031 " DB10_DBW4 " 0102030405060708 00000064"),
    golden("subscribe spec, update rate keeps all 32 bits",
           RyKovVarDataChangeSubscribeSpecType(QString(), QStringLiteral("DB10.DBW4"), 0, 0xFFFFFFFFu),
           "FFFFFFFF " DB10_DBW4 " 0000000000000000 FFFFFFFF"),
    golden("subscribe result, long as type 129, updated false",
           RyKovVarDataChangeSubscribeResultType(QVariant::fromValue<long>(-2), 0, false, 7),
           "00000081 00 FFFFFFFFFFFFFFFE 00000000 00000000 00000007"),
    golden("subscribe result, text value, updated true",
           RyKovVarDataChangeSubscribeResultType(QVariant(QStringLiteral("Ab")), -1, true, 0x1A),
           "0000000A 00 00000004 0041 0062 FFFFFFFF 00000001 0000001A"),
    golden("vector of write results",
           QVector<RyKovVarWriteResultType>{RyKovVarWriteResultType(0), RyKovVarWriteResultType(-1)},
           "00000002 00000000 FFFFFFFF"),
    golden("vector of read specs",
           QVector<RyKovVarReadSpecType>{RyKovVarReadSpecType(QStringLiteral("MW10"), 1),
                                         RyKovVarReadSpecType(QStringLiteral("DB10.DBW4"), 2)},
           "00000002 00000008 004D 0057 0031 0030 0000000000000001 " DB10_DBW4 " 0000000000000002"),
    golden("empty vector", QVector<RyKovVarDataChangeSubscribeResultType>(), "00000000"),
};

TEST(RecordStreams, GoldenBytesAndReadBack)
{
    for (const auto& c : kGolden) {
        const QByteArray expected = hexBytes(c.hex);
        const QByteArray written = c.write();
        // Comparing hex text makes a failure show both byte sequences in readable form.
        EXPECT_EQ(expected.toHex(' ').toStdString(), written.toHex(' ').toStdString()) << c.name;
        // Reads the expected bytes, not the written ones, so a mistake made alike in writing and
        // reading can't hide.
        EXPECT_TRUE(c.readsBack(expected)) << c.name;
    }
}

TEST(RecordStreams, AnyNonZeroUpdatedWordReadsAsTrue)
{
    // After the int variant and retVal comes the updated word with value 5, then typeCode. All
    // four bytes of the word must be read, or typeCode would start at the wrong place.
    const auto back = streamIn<RyKovVarDataChangeSubscribeResultType>(
        hexBytes("00000002 00 00000000 00000000 00000005 00000000"));
    EXPECT_TRUE(back.updated);
}

TEST(RecordStreams, ShortPayloadEndsReadPastEndWithZeroNumbers)
{
    // The length 4 covers the two characters M and W. Three of the eight client data bytes follow,
    // and the number must become 0 instead of keeping the part that was there.
    QDataStream::Status status;
    // The QString is complete, the client data is cut after 3 bytes.
    const auto back = streamIn<RyKovVarReadSpecType>(hexBytes("00000004 004D 0057 FFFFFF"), &status);
    EXPECT_EQ(QDataStream::ReadPastEnd, status);
    EXPECT_EQ(QStringLiteral("MW"), back.address);
    EXPECT_EQ(0u, back.clientData);
}

TEST(Records, DefaultSubscribeResultIsAFilledIntZero)
{
    // A default record carries a real int variant, not an invalid one, which also fixes its stream
    // bytes: type 2 followed by zeros.
    const RyKovVarDataChangeSubscribeResultType r;
    EXPECT_TRUE(r.updated);
    EXPECT_EQ(QMetaType::Int, r.value.metaType().id());
    EXPECT_EQ(0, r.value.toInt());
    EXPECT_EQ(0, r.retVal);
    EXPECT_EQ(0, r.typeCode);
    EXPECT_EQ(0, r.reserved);
}

TEST(Records, EqualityByTheComparedFieldsOnly)
{
    using Spec = RyKovVarDataChangeSubscribeSpecType;
    // The update rates 100 and 500 differ and the specs are still equal. Code that looks for a
    // changed rate therefore can't rely on this operator.
    EXPECT_TRUE(Spec("t", "DB10.DBW4", 5, 100) == Spec("t", "DB10.DBW4", 5, 500));
    EXPECT_FALSE(Spec("t", "DB10.DBW4", 5, 100) == Spec("t", "DB10.DBW4", 6, 100));
    // Addresses are compared with case, and so are the topics below.
    EXPECT_FALSE(Spec("t", "db10.dbw4", 5, 100) == Spec("t", "DB10.DBW4", 5, 100));
    EXPECT_TRUE(Spec("t", "DB10.DBW4", 5, 100) != Spec("T", "DB10.DBW4", 5, 100));

    // Each pair from here on differs in a single field, so a field dropped from its operator==
    // would be noticed.
    EXPECT_FALSE(RyKovVarReadSpecType("MW10", 1) == RyKovVarReadSpecType("MW10", 2));
    EXPECT_FALSE(RyKovVarReadResultType(QVariant(1), 0, 7) == RyKovVarReadResultType(QVariant(1), 0, 8));
    EXPECT_FALSE(RyKovVarWriteSpecType("MW10", QVariant(1), 0) ==
                 RyKovVarWriteSpecType("MW10", QVariant(2), 0));
    EXPECT_FALSE(RyKovVarDataChangeSubscribeResultType(QVariant(1), 0, true, 0) ==
                 RyKovVarDataChangeSubscribeResultType(QVariant(1), 0, false, 0));
    EXPECT_TRUE(RyKovVarWriteResultType(-1) != RyKovVarWriteResultType(0));
}

TEST(Records, CopyAndAssignmentResetReserved)
{
    RyKovVarWriteSpecType source("DB1.DBX0.0", QVariant(true), 42);
    // The reserved field takes no part in equality: the copy compares equal below although it
    // holds 0 and the source 77.
    source.reserved = 77;
    const RyKovVarWriteSpecType copy(source);
    EXPECT_EQ(0, copy.reserved);
    EXPECT_EQ(source, copy);

    RyKovVarWriteSpecType assigned;
    // Neither the target's own 5 nor the source's 77 may survive the assignment.
    assigned.reserved = 5;
    assigned = source;
    EXPECT_EQ(0, assigned.reserved);
    EXPECT_EQ(QStringLiteral("DB1.DBX0.0"), assigned.address);
    EXPECT_EQ(42u, assigned.clientData);

    RyKovVarWriteSpecType& self = assigned;
    // Assigning a record to itself must keep address, value and client data; clearing the target
    // before copying would lose them.
    assigned = self;
    EXPECT_EQ(source, assigned);
    EXPECT_EQ(QVariant(true), assigned.value);
}

TEST(Records, TextForms)
{
    struct Case
    {
        QString text;
        const char* expected;
    };
    // Fields are printed in order, separated by commas and closed by a full stop and a line break.
    // Client data and update rate are unsigned, so all ones print as 18446744073709551615 and
    // 4294967295. The updated flag prints as 1 or 0, and 0x19 appears in decimal as 25.
    const Case cases[] = {
        {textOf(RyKovVarReadSpecType("DB10.DBW4", 0)), "RyKovVarReadSpecType: DB10.DBW4, 0.\n"},
        {textOf(RyKovVarReadSpecType("DB10.DBW4", ~0ull)),
         "RyKovVarReadSpecType: DB10.DBW4, 18446744073709551615.\n"},
        {textOf(RyKovVarReadResultType(QVariant(17))), "RyKovVarReadResultType: 17, 0, 0.\n"},
        {textOf(RyKovVarWriteSpecType("DB10.DBW4", QVariant(17))),
         "RyKovVarWriteSpecType: DB10.DBW4, 17, 0.\n"},
        {textOf(RyKovVarWriteResultType(0)), "RyKovVarWriteResultType: 0.\n"},
        {textOf(RyKovVarWriteResultType(-1)), "RyKovVarWriteResultType: -1.\n"},
        {textOf(RyKovVarDataChangeSubscribeSpecType("", "DB10.DBW4", 0, 100)),
         "RyKovVarDataChangeSubscribeSpecType: , DB10.DBW4, 0, 100.\n"},
        {textOf(RyKovVarDataChangeSubscribeSpecType("", "MW0", 0, 0xFFFFFFFFu)),
         "RyKovVarDataChangeSubscribeSpecType: , MW0, 0, 4294967295.\n"},
        {textOf(RyKovVarDataChangeSubscribeResultType(QVariant(17))),
         "RyKovVarDataChangeSubscribeResultType: 17, 0, 1, 0.\n"},
        {textOf(RyKovVarDataChangeSubscribeResultType(QVariant(17), -1, false, 0x19)),
         "RyKovVarDataChangeSubscribeResultType: 17, -1, 0, 25.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.expected), c.text.toStdString());
    }
}

TEST(Records, ExportedContainersWork)
{
    // A set needs a hash function and equality for its element type, here for QVariant and below
    // for QSize.
    QSet<QVariant> set{QVariant(1), QVariant(2.0), QVariant(QStringLiteral("x"))};
    EXPECT_TRUE(set.contains(QVariant(1)));
    // The set holds the double 2.0 and is asked for the int 2. This works only if the two compare
    // equal and also have the same hash, since a lookup goes by the hash first.
    EXPECT_TRUE(set.contains(QVariant(2)));
    QSet<QSize> sizes{QSize(1, 2)};
    EXPECT_TRUE(sizes.contains(QSize(1, 2)));
    QMap<int, QVariant> map;
    map.insert(3, QVariant(QStringLiteral("three")));
    EXPECT_EQ(QStringLiteral("three"), map.value(3).toString());
}

} // namespace
