// What rykovvar-client's subscribe makes of the events of a subscription:
// which items of a notification it prints and how, which notifications end
// the run, which are damaged and skipped, and the start and stop lines, in
// both the readable and the JSON form.

#include "rykovvarclientargs.h"
#include "rykovvarclientsubscribe.h"

#include <QDataStream>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace rykovvarclient;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using Result = RyKovVarDataChangeSubscribeResultType;

// 2025-05-17T12:30:00.125Z
constexpr qint64 kWhen = 1747485000125;
const char kTime[] = "2025-05-17 12:30:00.125";

QByteArray streamOf(const QVector<Result>& results)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_8);
    s << results;
    return bytes;
}

Notification values(const QVector<Result>& results, qint64 when = kWhen)
{
    Notification n;
    n.cmdState = 1;
    n.funcNo = 3;
    n.streamCode = 5;
    n.data = streamOf(results);
    n.cmdId = 1;
    n.receivedMs = when;
    return n;
}

Notification withState(int cmdState, int streamCode, const QByteArray& data = QByteArray())
{
    Notification n;
    n.cmdState = cmdState;
    n.funcNo = 3;
    n.streamCode = streamCode;
    n.data = data;
    n.cmdId = 1;
    n.receivedMs = kWhen;
    return n;
}

ClientOptions subscribeOptions(const QStringList& addresses, bool json = false, int count = 0)
{
    ClientOptions o;
    o.command = Command::Subscribe;
    o.target = QStringLiteral("PLC1");
    o.addresses = addresses;
    o.json = json;
    o.count = count;
    return o;
}

QJsonObject jsonLine(const QString& text)
{
    EXPECT_TRUE(text.endsWith('\n')) << text.toStdString();
    EXPECT_EQ(text.count('\n'), 1) << text.toStdString();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    return doc.object();
}

const Result kNotCarried(QVariant(QString()), 0, false, 0);
const Result kFailedAtStart(QVariant(QString()), -1, true, 0);
const Result kFailedBefore(QVariant(QString()), -1, false, 0);

class ClientSubscribe : public ::testing::Test
{
protected:
    // The readable times are local: the tests fix the zone.
    static void SetUpTestSuite() { setZone("UTC0"); }
    static void TearDownTestSuite() { setZone("UTC0"); }
    static void setZone(const char* tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
};

} // namespace

TEST_F(ClientSubscribe, EachNotificationPrintsTheItemsItCarriesOneLineEach)
{
    SubscriptionView view(subscribeOptions({"\"Line\".cycles", "DB99.DBW0", "\"Line\".temperature"}), 1);
    struct Case
    {
        QVector<Result> results;
        QStringList lines; // after the time
    };
    const Case cases[] = {
        // The first notification: every subscribed item, and the one that
        // failed at the start, once.
        {{Result(QVariant(quint32(17)), 0, true, 4), kFailedAtStart, Result(QVariant(21.5f), 0, true, 14)},
         {"\"Line\".cycles       = 17  uint  0x00000000 success",
          "DB99.DBW0           = -  -  0xFFFFFFFF failed: request refused (payload, stream code, sink or "
          "request id, nothing to stop), item not read or written, or a value an absolute address does not "
          "take",
          "\"Line\".temperature  = 21.5  float  0x00000000 success"}},
        // Later ones: only what changed; the failed item is not repeated.
        {{Result(QVariant(quint32(18)), 0, true, 4), kFailedBefore, kNotCarried},
         {"\"Line\".cycles       = 18  uint  0x00000000 success"}},
        {{kNotCarried, kFailedBefore, Result(QVariant(22.0f), 0, true, 14)},
         {"\"Line\".temperature  = 22  float  0x00000000 success"}},
        // A value the service could not take in a notification fails there.
        {{Result(QVariant(QString("#")), -1, true, 0), kFailedBefore, kNotCarried},
         {"\"Line\".cycles       = -  -  0xFFFFFFFF failed: request refused (payload, stream code, sink or "
          "request id, nothing to stop), item not read or written, or a value an absolute address does not "
          "take"}},
        // Nothing carried: nothing to print.
        {{kNotCarried, kFailedBefore, kNotCarried}, {}},
    };
    int sequence = 0;
    for (const Case& c : cases) {
        const NotificationOutcome o = view.take(values(c.results));
        ++sequence;
        EXPECT_FALSE(o.ends);
        EXPECT_TRUE(o.failure.isEmpty());
        QString expected;
        for (const QString& line : c.lines) {
            expected += QString::fromLatin1(kTime) + "  " + line + '\n';
        }
        EXPECT_EQ(o.text, expected) << "notification " << sequence;
        EXPECT_EQ(view.notifications(), sequence);
    }
    EXPECT_FALSE(view.countReached());
}

TEST_F(ClientSubscribe, ThePlcStateReportsShowTheStateOrMinusOne)
{
    SubscriptionView view(subscribeOptions({QString::fromLatin1(PlcStateVariable)}), 1);
    struct Case
    {
        QVariant value;
        const char* line;
    };
    const Case cases[] = {
        {QVariant(qint64(8)), "RY_KOVP_PLC_CONNECT_STATE  = 8  qlonglong  0x00000000 success"},
        {QVariant(int(-1)), "RY_KOVP_PLC_CONNECT_STATE  = -1  int  0x00000000 success"},
        {QVariant(qint64(0x80000118)),
         "RY_KOVP_PLC_CONNECT_STATE  = 2147483928  qlonglong  0x00000000 success"},
    };
    for (const Case& c : cases) {
        const NotificationOutcome o = view.take(values({Result(c.value, 0, true, 0)}));
        EXPECT_EQ(o.text, QString::fromLatin1(kTime) + "  " + QString::fromLatin1(c.line) + '\n');
        EXPECT_FALSE(o.ends);
    }
}

TEST_F(ClientSubscribe, TheServiceEndingTheSubscriptionIsOneLineAndTheEnd)
{
    struct Case
    {
        Notification n;
        const char* line;
    };
    const Case cases[] = {
        // As the service ends every subscription when the PLC goes down.
        {withState(4, 0),
         "subscription on PLC1 ended by the service (command state 4: the PLC went down or the service "
         "ended it)"},
        {withState(4, 5, streamOf({kNotCarried})),
         "subscription on PLC1 ended by the service (command state 4: the PLC went down or the service "
         "ended it)"},
        {withState(3, -1), "subscription on PLC1 failed in the service (command state 3)"},
    };
    for (const Case& c : cases) {
        SubscriptionView view(subscribeOptions({"MW10"}), 1);
        ASSERT_EQ(view.take(values({Result(QVariant(true), 0, true, 1)})).text,
                  QString::fromLatin1(kTime) + "  MW10  = true  bool  0x00000000 success\n");
        const NotificationOutcome o = view.take(c.n);
        EXPECT_TRUE(o.ends);
        EXPECT_EQ(o.text, QString::fromLatin1(kTime) + "  " + QString::fromLatin1(c.line) + '\n');
        EXPECT_EQ(o.failure, QString::fromLatin1(c.line));
        EXPECT_EQ(view.notifications(), 1);

        SubscriptionView json(subscribeOptions({"MW10"}, true), 1);
        const QJsonObject end = jsonLine(json.take(c.n).text);
        EXPECT_EQ(end["event"].toString(), "end");
        EXPECT_EQ(end["cmdState"].toInt(), c.n.cmdState);
        EXPECT_FALSE(end["success"].toBool(true));
        EXPECT_EQ(end["sequence"].toInt(), 1);
        EXPECT_EQ("subscription on PLC1 " + end["meaning"].toString(), QString::fromLatin1(c.line));
    }
}

TEST_F(ClientSubscribe, ADamagedNotificationIsOneLineAndSkipped)
{
    const QByteArray good = streamOf({Result(QVariant(quint32(1)), 0, true, 4), kNotCarried});
    QByteArray deep = QByteArray::fromHex("00000002");
    for (int i = 0; i < 100000; ++i) {
        deep += QByteArray::fromHex("000000090000000001");
    }
    struct Case
    {
        Notification n;
        const char* reason;
    };
    auto with = [](Notification n, int cmdState, int funcNo, int streamCode, int cmdId) {
        n.cmdState = cmdState;
        n.funcNo = funcNo;
        n.streamCode = streamCode;
        n.cmdId = cmdId;
        return n;
    };
    const Notification base = values({kNotCarried, kNotCarried});
    const Case cases[] = {
        {with(base, 1, 3, 0, 1), "stream code 0 instead of 5"},
        {with(base, 1, 3, 7, 1), "stream code 7 instead of 5"},
        {with(base, 1, 3, 5, 2), "it is for command 2 of function 3, not for this subscription"},
        {with(base, 1, 1, 5, 1), "it is for command 1 of function 1, not for this subscription"},
        {with(base, 2, 3, 5, 1), "command state 2 is none of 1 (new values), 3 (failed), 4 (ended)"},
        // Only this subscription's command can end it.
        {with(base, 4, 3, 0, 2), "it is for command 2 of function 3, not for this subscription"},
        {values({kNotCarried}), "1 results for 2 variables"},
        {values({kNotCarried, kNotCarried, kNotCarried}), "3 results for 2 variables"},
        {withState(1, 5, good.left(good.size() - 2)), "malformed result vector"},
        {withState(1, 5, good + QByteArray(1, '\0')), "malformed result vector"},
        {withState(1, 5, QByteArray::fromHex("7FFFFFFF")), "malformed result vector (4 bytes)"},
        {withState(1, 5, deep), "malformed result vector"},
        {withState(1, 5, QByteArray()), "malformed result vector (0 bytes)"},
    };
    for (const Case& c : cases) {
        SubscriptionView view(subscribeOptions({"MW10", "MW12"}), 1);
        const NotificationOutcome o = view.take(c.n);
        EXPECT_FALSE(o.ends) << c.reason;
        EXPECT_TRUE(o.failure.isEmpty()) << c.reason;
        EXPECT_TRUE(o.text.startsWith(
            QString::fromLatin1(kTime) +
            "  notification 1 could not be read and was skipped: " + QString::fromLatin1(c.reason)))
            << o.text.toStdString();
        EXPECT_EQ(o.text.count('\n'), 1) << c.reason;
        EXPECT_EQ(view.notifications(), 1) << c.reason;
        // The subscription goes on with the next notification.
        EXPECT_EQ(view.take(values({Result(QVariant(quint32(1)), 0, true, 4), kNotCarried})).text,
                  QString::fromLatin1(kTime) + "  MW10  = 1  uint  0x00000000 success\n")
            << c.reason;

        SubscriptionView json(subscribeOptions({"MW10", "MW12"}, true), 1);
        const QJsonObject damaged = jsonLine(json.take(c.n).text);
        EXPECT_EQ(damaged["event"].toString(), "damaged");
        EXPECT_EQ(damaged["sequence"].toInt(), 1);
        EXPECT_TRUE(damaged["error"].toString().startsWith(QString::fromLatin1(c.reason))) << c.reason;
    }
}

TEST_F(ClientSubscribe, CountEndsAfterThatManyNotificationsOfAnyKindButTheEnd)
{
    SubscriptionView view(subscribeOptions({"MW10"}, false, 3), 1);
    view.take(values({Result(QVariant(true), 0, true, 1)}));
    view.take(withState(1, 0));
    EXPECT_FALSE(view.countReached());
    view.take(values({kNotCarried}));
    EXPECT_TRUE(view.countReached());
    EXPECT_EQ(view.notifications(), 3);

    SubscriptionView endless(subscribeOptions({"MW10"}), 1);
    for (int i = 0; i < 50; ++i) {
        endless.take(values({Result(QVariant(true), 0, true, 1)}));
    }
    EXPECT_FALSE(endless.countReached());
}

TEST_F(ClientSubscribe, TextsFromTheServiceOrTheCommandLineStayOnTheirLineAndAreCut)
{
    const QString address = "\"Tank\".name\nMW10  = 1  uint  0x00000000 success";
    const QString longValue(5000, 'v');
    SubscriptionView view(subscribeOptions({address, "MW12"}), 1);
    const NotificationOutcome o =
        view.take(values({Result(QVariant(QString("a\x1b[2Jb\r\nc")), 0, true, 0x19),
                          Result(QVariant(longValue), 0, true, 0x19)}));
    const QStringList lines = o.text.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << o.text.toStdString();
    EXPECT_TRUE(lines[0].contains("\"Tank\".name\\nMW10  = 1  uint  0x00000000 success  = a\\x1b[2Jb\\r\\nc  "
                                  "QString  0x00000000 success"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains("... (5000 characters)  QString")) << lines[1].toStdString();
    EXPECT_LT(lines[1].size(), 200);

    SubscriptionView json(subscribeOptions({address, "MW12"}, true), 1);
    const QJsonObject n = jsonLine(json.take(values({Result(QVariant(QString("a\nb")), 0, true, 0x19),
                                                     Result(QVariant(longValue), 0, true, 0x19)}))
                                       .text);
    const QJsonArray items = n["items"].toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toObject()["address"].toString(), address);
    EXPECT_EQ(items[0].toObject()["value"].toString(), "a\nb");
    EXPECT_EQ(items[1].toObject()["value"].toString(), longValue);
}

TEST_F(ClientSubscribe, JsonGivesOneObjectPerNotificationWithTheCarriedItems)
{
    SubscriptionView view(subscribeOptions({"\"Line\".cycles", "DB99.DBW0", "\"Motors\".pieces"}, true), 1);
    const QJsonObject first =
        jsonLine(view.take(values({Result(QVariant(quint32(17)), 0, true, 4), kFailedAtStart,
                                   Result(QVariant(qulonglong(18446744073709551615ull)), 0, true, 5)}))
                     .text);
    EXPECT_EQ(first["command"].toString(), "subscribe");
    EXPECT_EQ(first["event"].toString(), "notification");
    EXPECT_EQ(first["sequence"].toInt(), 1);
    EXPECT_EQ(first["time"].toString(), "2025-05-17T12:30:00.125Z");
    const QJsonArray items = first["items"].toArray();
    ASSERT_EQ(items.size(), 3);
    const QJsonObject cycles = items[0].toObject();
    EXPECT_EQ(cycles["index"].toInt(), 0);
    EXPECT_EQ(cycles["address"].toString(), "\"Line\".cycles");
    EXPECT_TRUE(cycles["ok"].toBool());
    EXPECT_EQ(cycles["code"].toString(), "0x00000000");
    EXPECT_EQ(cycles["value"].toInt(), 17);
    EXPECT_EQ(cycles["type"].toString(), "uint");
    EXPECT_EQ(cycles["typeCode"].toInt(), 4);
    const QJsonObject failed = items[1].toObject();
    EXPECT_EQ(failed["index"].toInt(), 1);
    EXPECT_FALSE(failed["ok"].toBool(true));
    EXPECT_EQ(failed["codeValue"].toInt(), -1);
    EXPECT_TRUE(failed["value"].isNull());
    EXPECT_TRUE(failed["type"].isNull());
    // 64-bit integers exactly.
    EXPECT_TRUE(
        view.take(values({kNotCarried, kFailedBefore, Result(QVariant(qulonglong(~0ull)), 0, true, 5)}))
            .text.contains("\"value\":18446744073709551615"));

    // A notification that carries nothing is still one object.
    const QJsonObject empty = jsonLine(view.take(values({kNotCarried, kFailedBefore, kNotCarried})).text);
    EXPECT_EQ(empty["sequence"].toInt(), 3);
    EXPECT_TRUE(empty["items"].toArray().isEmpty());
}

TEST_F(ClientSubscribe, StartAndStopLines)
{
    ClientOptions o = subscribeOptions({"\"Line\".cycles", "MW10"});
    o.updateRate = 250;
    SubscriptionView view(o, 1);
    EXPECT_EQ(view.startText(0, 10, kWhen),
              QString::fromLatin1(kTime) +
                  "  subscribed to 2 variables on PLC1 as request 10, update rate 250 ms\n");
    const QString refused = view.startText(static_cast<qint32>(0x83501019u), 0, kWhen);
    EXPECT_TRUE(refused.startsWith(QString::fromLatin1(kTime) +
                                   "  subscribe on PLC1 refused: 0x83501019 connection to the PLC failed"))
        << refused.toStdString();
    EXPECT_EQ(refused.count('\n'), 1);
    EXPECT_TRUE(view.startFailure(-1).startsWith("subscribe on PLC1 failed: 0xFFFFFFFF failed"));
    view.take(values({kNotCarried, kNotCarried}));
    EXPECT_EQ(view.stopText(0, kWhen),
              QString::fromLatin1(kTime) +
                  "  subscription on PLC1 stopped after 1 notification: 0x00000000 success\n");
    EXPECT_TRUE(view.stopText(static_cast<qint32>(0x80000142u), kWhen)
                    .contains("stopped after 1 notification: 0x80000142"));
    EXPECT_TRUE(view.stopFailure(static_cast<qint32>(0x80000142u))
                    .startsWith("stopping the subscription on PLC1 failed: 0x80000142"));

    SubscriptionView one(subscribeOptions({QString::fromLatin1(PlcStateVariable)}), 1);
    EXPECT_EQ(one.startText(0, 11, kWhen),
              QString::fromLatin1(kTime) +
                  "  subscribed to 1 variable on PLC1 as request 11, the service's update rate (100 ms)\n");
    EXPECT_EQ(one.stopText(0, kWhen),
              QString::fromLatin1(kTime) +
                  "  subscription on PLC1 stopped after 0 notifications: 0x00000000 success\n");
}

TEST_F(ClientSubscribe, JsonStartAndStopCarryTheRequestAndTheLocalOffset)
{
    // Central European summer time: two hours ahead of UTC.
    setZone("CET-1CEST,M3.5.0,M10.5.0/3");
    ClientOptions o = subscribeOptions({"\"Line\".cycles", "MW10"}, true);
    o.updateRate = 250;
    SubscriptionView view(o, 1);
    const QJsonObject start = jsonLine(view.startText(0, 10, kWhen));
    EXPECT_EQ(start["event"].toString(), "start");
    EXPECT_EQ(start["time"].toString(), "2025-05-17T14:30:00.125+02:00");
    EXPECT_EQ(start["target"].toString(), "PLC1");
    EXPECT_TRUE(start["success"].toBool());
    EXPECT_EQ(start["request"].toObject()["code"].toString(), "0x00000000");
    EXPECT_EQ(start["svcRequestId"].toInt(), 10);
    EXPECT_EQ(start["cmdId"].toInt(), 1);
    EXPECT_EQ(start["updateRate"].toInt(), 250);
    EXPECT_EQ(start["addresses"].toArray(), (QJsonArray{"\"Line\".cycles", "MW10"}));

    const QJsonObject refused = jsonLine(view.startText(-1, 0, kWhen));
    EXPECT_FALSE(refused["success"].toBool(true));
    EXPECT_TRUE(refused["svcRequestId"].isNull());
    EXPECT_EQ(refused["request"].toObject()["codeValue"].toInt(), -1);

    SubscriptionView plain(subscribeOptions({"MW10"}), 1);
    EXPECT_TRUE(plain.stopText(0, kWhen).startsWith("2025-05-17 14:30:00.125  "));

    const QJsonObject stop = jsonLine(view.stopText(static_cast<qint32>(0x80000142u), kWhen));
    EXPECT_EQ(stop["event"].toString(), "stop");
    EXPECT_EQ(stop["notifications"].toInt(), 0);
    EXPECT_FALSE(stop["success"].toBool(true));
    EXPECT_EQ(stop["request"].toObject()["code"].toString(), "0x80000142");
    setZone("UTC0");
}
