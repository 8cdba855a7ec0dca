#include "rykovvarclientpayload.h"

#include <QDataStream>
#include <QIODevice>
#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace rykovvarclient;

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QByteArray& b, std::ostream* os)
{
    *os << '"' << b.toStdString() << '"';
}

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// "PLC1" and "DB1.DBW0" as version-12 QStrings: byte length, then UTF-16BE.
const char kPlc1[] = "00000008 0050 004C 0043 0031";
const char kDbw0[] = "00000010 0044 0042 0031 002E 0044 0042 0057 0030";

QByteArray join(std::initializer_list<const char*> parts)
{
    QByteArray out;
    for (const char* p : parts) {
        out += hex(p);
    }
    return out;
}

QByteArray streamOf(const std::function<void(QDataStream&)>& write)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_8);
    write(s);
    return bytes;
}

} // namespace

TEST(ClientPayload, SingleReadRequestIsVersionOneThenTargetAndName)
{
    QByteArray bytes;
    ASSERT_TRUE(encodeSingleReadRequest("PLC1", "DB1.DBW0", &bytes));
    EXPECT_EQ(bytes.toHex(' '), join({"00000001", kPlc1, kDbw0}).toHex(' '));
}

TEST(ClientPayload, SingleWriteRequestIsVersionThreeThenTargetNameAndValue)
{
    struct Case
    {
        QVariant value;
        const char* valueBytes; // QVariant: Qt 4 type number, null flag, data
    };
    const Case cases[] = {
        {QVariant(qint32(17)), "00000002 00 00000011"},
        {QVariant::fromValue<ushort>(4711), "00000085 00 1267"},
        // Stream version 12 writes a float in double precision.
        {QVariant(1.5f), "00000087 00 3FF8000000000000"},
        {QVariant(QString("ab")), "0000000A 00 00000004 0061 0062"},
        {QVariant(QByteArray("\x01\xff", 2)), "0000000C 00 00000002 01FF"},
        // Julian day 2460223, 52259123 ms, then the Qt 4 time-spec byte of UTC.
        {QVariant(QDateTime(QDate(2023, 10, 5), QTime(14, 30, 59, 123), Qt::UTC)),
         "00000010 00 00258A3F 031D6933 02"},
    };
    for (const Case& c : cases) {
        QByteArray bytes;
        ASSERT_TRUE(encodeSingleWriteRequest("PLC1", "DB1.DBW0", c.value, &bytes));
        EXPECT_EQ(bytes.toHex(' '), join({"00000003", kPlc1, kDbw0, c.valueBytes}).toHex(' '))
            << c.valueBytes;
    }
}

TEST(ClientPayload, SingleReadReplyNeedsStreamCodeTwoAndACompleteVersionTwoRecord)
{
    const QByteArray good = hex("00000002 00000085 00 1267");
    QVariant v;
    ASSERT_TRUE(decodeSingleReadReply(good, 2, &v));
    EXPECT_EQ(v.typeId(), QMetaType::UShort);
    EXPECT_EQ(v.value<ushort>(), 4711);

    struct Case
    {
        QByteArray bytes;
        int streamCode;
        const char* why;
    };
    const Case cases[] = {
        {good, -1, "no reply code"},
        {good, 7, "batch reply code"},
        {hex("00000001 00000085 00 1267"), 2, "request version"},
        {hex("00000002 00000085 00 12"), 2, "value cut short"},
        {hex("00000002"), 2, "no value"},
        {QByteArray(), 2, "empty"},
        {good + hex("00"), 2, "bytes left over"},
    };
    for (const Case& c : cases) {
        QVariant out;
        EXPECT_FALSE(decodeSingleReadReply(c.bytes, c.streamCode, &out)) << c.why;
    }
}

TEST(ClientPayload, BatchReadRequestIsTargetThenVectorOfReadSpecs)
{
    QByteArray bytes;
    ASSERT_TRUE(encodeReadManyRequest("PLC1", {"DB1.DBW0", "DB1.DBW0"}, &bytes));
    // Each spec: address, then clientData as 8 bytes.
    EXPECT_EQ(bytes.toHex(' '),
              join({kPlc1, "00000002", kDbw0, "0000000000000000", kDbw0, "0000000000000000"}).toHex(' '));
}

TEST(ClientPayload, BatchWriteRequestUsesTheExportedRecords)
{
    QVector<RyKovVarWriteSpecType> specs{RyKovVarWriteSpecType("DB1.DBW0", QVariant(qint32(-1)), 0)};
    QByteArray bytes;
    ASSERT_TRUE(encodeWriteManyRequest("PLC1", specs, &bytes));
    EXPECT_EQ(bytes.toHex(' '),
              join({kPlc1, "00000001", kDbw0, "00000002 00 FFFFFFFF", "0000000000000000"}).toHex(' '));
}

TEST(ClientPayload, BatchRepliesRoundTripAndRefuseWrongCodesAndTruncation)
{
    const QVector<RyKovVarReadResultType> reads{
        RyKovVarReadResultType(QVariant::fromValue<ushort>(4711), 0, 3),
        RyKovVarReadResultType(QVariant(int(0)), -1, 0),
    };
    const QByteArray readBytes = streamOf([&](QDataStream& s) { s << reads; });
    QVector<RyKovVarReadResultType> gotReads;
    ASSERT_TRUE(decodeReadManyReply(readBytes, 7, &gotReads));
    EXPECT_EQ(gotReads, reads);
    EXPECT_FALSE(decodeReadManyReply(readBytes, 9, &gotReads));
    EXPECT_FALSE(decodeReadManyReply(readBytes.left(readBytes.size() - 1), 7, &gotReads));

    const QVector<RyKovVarWriteResultType> writes{RyKovVarWriteResultType(0),
                                                  RyKovVarWriteResultType(static_cast<qint32>(0x800007FFu))};
    const QByteArray writeBytes = streamOf([&](QDataStream& s) { s << writes; });
    EXPECT_EQ(writeBytes.toHex(' '), hex("00000002 00000000 800007FF").toHex(' '));
    QVector<RyKovVarWriteResultType> gotWrites;
    ASSERT_TRUE(decodeWriteManyReply(writeBytes, 9, &gotWrites));
    EXPECT_EQ(gotWrites, writes);
    EXPECT_FALSE(decodeWriteManyReply(writeBytes, 7, &gotWrites));
    // A count larger than the records that follow.
    EXPECT_FALSE(decodeWriteManyReply(hex("00000003 00000000"), 9, &gotWrites));
}

TEST(ClientPayload, SubscribeRequestIsAVectorOfSpecsEachWithTargetAndRate)
{
    QByteArray bytes;
    ASSERT_TRUE(encodeSubscribeRequest("PLC1", {"DB1.DBW0", "DB1.DBW0"}, 250, &bytes));
    // Each spec: target, variable, clientData as 8 bytes, the update rate as 4.
    const char kSpec[] = "0000000000000000 000000FA";
    EXPECT_EQ(bytes.toHex(' '), join({"00000002", kPlc1, kDbw0, kSpec, kPlc1, kDbw0, kSpec}).toHex(' '));

    ASSERT_TRUE(encodeSubscribeRequest("PLC1", {"DB1.DBW0"}, 4294967295u, &bytes));
    EXPECT_EQ(bytes.toHex(' '), join({"00000001", kPlc1, kDbw0, "0000000000000000 FFFFFFFF"}).toHex(' '));
}

TEST(ClientPayload, SubscribeNotificationsRoundTripWithEveryField)
{
    const QVector<RyKovVarDataChangeSubscribeResultType> results{
        RyKovVarDataChangeSubscribeResultType(QVariant(QString()), 0, false, 0),
        RyKovVarDataChangeSubscribeResultType(QVariant(quint32(4711)), 0, true, 4),
        RyKovVarDataChangeSubscribeResultType(QVariant(QString()), -1, true, 0),
        RyKovVarDataChangeSubscribeResultType(QVariant(qint64(-1)), 0, true, 0),
    };
    const QByteArray bytes = streamOf([&](QDataStream& s) { s << results; });
    QVector<RyKovVarDataChangeSubscribeResultType> got;
    ASSERT_TRUE(decodeSubscribeNotification(bytes, 5, &got));
    EXPECT_EQ(got, results);
    EXPECT_EQ(got[1].value.typeId(), QMetaType::UInt);
    EXPECT_EQ(got[3].value.typeId(), QMetaType::LongLong);

    // Written by hand: a PLC state report of one element (the state 8 as a
    // 64-bit integer, result 0, updated as the 32-bit 1, type code 0).
    ASSERT_TRUE(decodeSubscribeNotification(
        hex("00000001 00000004 00 0000000000000008 00000000 00000001 00000000"), 5, &got));
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].value, QVariant(qint64(8)));
    EXPECT_TRUE(got[0].updated);
    // Any non-zero updated word is true.
    ASSERT_TRUE(
        decodeSubscribeNotification(hex("00000001 00000001 00 01 00000000 00000005 00000001"), 5, &got));
    EXPECT_TRUE(got[0].updated);
    ASSERT_TRUE(decodeSubscribeNotification(hex("00000000"), 5, &got));
    EXPECT_TRUE(got.isEmpty());
}

TEST(ClientPayload, DamagedSubscribeNotificationsAreRefusedBeforeQtReadsThem)
{
    const QByteArray one = hex("00000001 00000001 00 01 00000000 00000001 00000001");
    QByteArray deep = hex("00000001");
    for (int i = 0; i < 100000; ++i) {
        deep += hex("00000009 00 00000001");
    }
    deep += hex("00000001 00 01 00000000 00000001 00000000");
    struct Case
    {
        QByteArray bytes;
        int streamCode;
        const char* why;
    };
    const Case cases[] = {
        {one, 2, "single read reply code"},
        {one, 0, "the code of a notification without payload"},
        {one, -1, "no code"},
        {one.left(one.size() - 1), 5, "type code cut short"},
        {one + hex("00"), 5, "bytes left over"},
        {QByteArray(), 5, "empty"},
        {hex("7FFFFFFF"), 5, "a count the bytes cannot hold"},
        {hex("00000002") + one.mid(4), 5, "a count larger than the records"},
        {hex("00000001 00000009 00 7FFFFFFF 00000000 00000001 00000000"), 5, "a list announcing too much"},
        {hex("00000001 0000007F 00 00000008") + QByteArray("QObject*") + hex("00000000 00000001 00000000"), 5,
         "a user type"},
        {deep, 5, "lists nested without end"},
    };
    for (const Case& c : cases) {
        QVector<RyKovVarDataChangeSubscribeResultType> got;
        EXPECT_FALSE(decodeSubscribeNotification(c.bytes, c.streamCode, &got)) << c.why;
    }
}
