#include "rykovvarclientvalue.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

QVariant typed(const QString& text, const QString& type)
{
    QVariant v;
    QString error;
    EXPECT_TRUE(makeTypedValue(text, type, &v, &error))
        << text.toStdString() << " as " << type.toStdString() << ": " << error.toStdString();
    return v;
}

} // namespace

TEST(ClientValue, TypedValuesCarryTheRequestedQtType)
{
    struct Case
    {
        const char* text;
        const char* type;
        QMetaType::Type metaType;
        QVariant expected;
    };
    const Case cases[] = {
        {"true", "bool", QMetaType::Bool, QVariant(true)},
        {"OFF", "bool", QMetaType::Bool, QVariant(false)},
        {"1", "bool", QMetaType::Bool, QVariant(true)},
        {"-2147483648", "int", QMetaType::Int, QVariant(qint32(-2147483647 - 1))},
        {"0x7fffffff", "int", QMetaType::Int, QVariant(qint32(0x7fffffff))},
        {"010", "int", QMetaType::Int, QVariant(qint32(10))}, // never octal
        {"4294967295", "uint", QMetaType::UInt, QVariant(quint32(4294967295u))},
        {"0xFFFF", "uint", QMetaType::UInt, QVariant(quint32(0xFFFF))},
        {"-9223372036854775808", "long", QMetaType::LongLong,
         QVariant(qlonglong(std::numeric_limits<qint64>::min()))},
        {"18446744073709551615", "ulong", QMetaType::ULongLong, QVariant(qulonglong(~0ull))},
        {"1.5", "float", QMetaType::Float, QVariant(1.5f)},
        {"-2.25e3", "double", QMetaType::Double, QVariant(-2250.0)},
        {"  12 ", "string", QMetaType::QString, QVariant(QString("  12 "))},
        {"0102ff", "bytes", QMetaType::QByteArray, QVariant(QByteArray("\x01\x02\xff", 3))},
        {"0x01 02:FF", "bytes", QMetaType::QByteArray, QVariant(QByteArray("\x01\x02\xff", 3))},
        {"", "bytes", QMetaType::QByteArray, QVariant(QByteArray())},
    };
    for (const Case& c : cases) {
        const QVariant v = typed(QString::fromLatin1(c.text), QString::fromLatin1(c.type));
        EXPECT_EQ(v.typeId(), c.metaType) << c.text << " as " << c.type;
        EXPECT_EQ(v, c.expected) << c.text << " as " << c.type;
    }
}

TEST(ClientValue, UntypedValuesTravelAsTheirText)
{
    const QVariant v = typed("12.5", "");
    EXPECT_EQ(v.typeId(), QMetaType::QString);
    EXPECT_EQ(v.toString(), "12.5");
}

TEST(ClientValue, DateTimesReadIsoWithTOrBlankAndKeepTheirZone)
{
    const QVariant local = typed("2023-10-05 14:30:59.123", "datetime");
    ASSERT_EQ(local.typeId(), QMetaType::QDateTime);
    EXPECT_EQ(local.toDateTime(), QDateTime(QDate(2023, 10, 5), QTime(14, 30, 59, 123)));
    EXPECT_EQ(local.toDateTime().timeSpec(), Qt::LocalTime);

    const QVariant utc = typed("2023-10-05T14:30:59Z", "datetime");
    EXPECT_EQ(utc.toDateTime(), QDateTime(QDate(2023, 10, 5), QTime(14, 30, 59), QTimeZone::utc()));
}

TEST(ClientValue, DateTimesWithAnOffsetBecomeTheUtcDateTimeOfTheirInstant)
{
    // The service's stream keeps "local" or "UTC", never an offset.
    struct Case
    {
        const char* text;
        QDateTime utc;
        const char* shown;
    };
    const Case cases[] = {
        {"2025-05-17T09:30:00-05:00", QDateTime(QDate(2025, 5, 17), QTime(14, 30), QTimeZone::utc()),
         "2025-05-17T14:30:00.000Z"},
        {"2025-05-17 01:15:00.250+02:00",
         QDateTime(QDate(2025, 5, 16), QTime(23, 15, 0, 250), QTimeZone::utc()), "2025-05-16T23:15:00.250Z"},
        {"2025-05-17T09:30:00Z", QDateTime(QDate(2025, 5, 17), QTime(9, 30), QTimeZone::utc()),
         "2025-05-17T09:30:00.000Z"},
    };
    for (const Case& c : cases) {
        const QDateTime dt = typed(QString::fromLatin1(c.text), "datetime").toDateTime();
        EXPECT_EQ(dt.timeSpec(), Qt::UTC) << c.text;
        EXPECT_EQ(dt, c.utc) << c.text;
        EXPECT_EQ(valueText(QVariant(dt)), QString::fromLatin1(c.shown)) << c.text;
    }
    EXPECT_EQ(typed("2025-05-17T09:30:00", "datetime").toDateTime().timeSpec(), Qt::LocalTime);
}

TEST(ClientValue, ValuesThatDoNotFitTheirTypeAreRefused)
{
    struct Case
    {
        const char* text;
        const char* type;
    };
    const Case cases[] = {
        {"maybe", "bool"},
        {"2", "bool"},
        {"2147483648", "int"},
        {"-2147483649", "int"},
        {"12abc", "int"},
        {"", "int"},
        {"0x", "int"},
        {"-1", "uint"},
        {"4294967296", "uint"},
        {"0x-5", "uint"},
        {"9223372036854775808", "long"},
        {"18446744073709551616", "ulong"},
        {"-0", "ulong"},
        {"1e39", "float"},
        {"one", "double"},
        {"2023-13-01T00:00:00", "datetime"},
        {"2023-10-05", "datetime"},
        {"yesterday", "datetime"},
        {"012", "bytes"},
        {"zz", "bytes"},
        {"01  02", "bytes"},
        {"5", "word"},
    };
    for (const Case& c : cases) {
        QVariant v;
        QString error;
        EXPECT_FALSE(makeTypedValue(QString::fromLatin1(c.text), QString::fromLatin1(c.type), &v, &error))
            << c.text << " as " << c.type;
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(ClientValue, ReadableTextOfEachKindOfValue)
{
    struct Case
    {
        QVariant value;
        const char* text;
        const char* typeName;
    };
    const Case cases[] = {
        {QVariant(true), "true", "bool"},
        {QVariant::fromValue<ushort>(4711), "4711", "ushort"},
        {QVariant::fromValue<uchar>(200), "200", "uchar"},
        {QVariant::fromValue<short>(-5), "-5", "short"},
        {QVariant::fromValue<signed char>(-7), "-7", "signed char"},
        {QVariant(qulonglong(~0ull)), "18446744073709551615", "qulonglong"},
        {QVariant(qlonglong(std::numeric_limits<qint64>::min())), "-9223372036854775808", "qlonglong"},
        {QVariant(0.1f), "0.1", "float"},
        {QVariant(1e300), "1e+300", "double"},
        {QVariant(std::numeric_limits<double>::quiet_NaN()), "nan", "double"},
        {QVariant(QString("Tank 1")), "Tank 1", "QString"},
        {QVariant(QByteArray("\x12\x67", 2)), "1267", "QByteArray"},
        {QVariant(QDateTime(QDate(2023, 10, 5), QTime(14, 30, 59, 123), Qt::UTC)), "2023-10-05T14:30:59.123Z",
         "QDateTime"},
        {QVariant(QVariantList{QVariant(1), QVariant(QString("a"))}), "[1, a]", "QVariantList"},
        {QVariant(), "(invalid)", "invalid"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valueText(c.value), QString::fromUtf8(c.text)) << c.text;
        EXPECT_EQ(valueTypeName(c.value), QString::fromLatin1(c.typeName)) << c.text;
    }
}

TEST(ClientValue, JsonKeepsNumbersExactAndQuotesTheRest)
{
    EXPECT_EQ(valueJson(QVariant(qulonglong(~0ull))), "18446744073709551615");
    EXPECT_EQ(valueJson(QVariant(false)), "false");
    EXPECT_EQ(valueJson(QVariant(2.5)), "2.5");
    EXPECT_EQ(valueJson(QVariant(std::numeric_limits<float>::infinity())), "\"inf\"");
    EXPECT_EQ(valueJson(QVariant(QByteArray("\x01", 1))), "\"01\"");
    EXPECT_EQ(valueJson(QVariant()), "null");
    EXPECT_EQ(valueJson(QVariant(QVariantList{QVariant(1), QVariant(true)})), "[1,true]");
    EXPECT_EQ(jsonString(QString::fromUtf8("a\"b\\c\n\x01\xc3\xa4")),
              QString::fromUtf8("\"a\\\"b\\\\c\\n\\u0001\xc3\xa4\""));
}

TEST(ClientValue, TerminalTextEscapesEveryCharacterThatCouldBreakALine)
{
    struct Case
    {
        QString text;
        const char* shown;
    };
    const Case cases[] = {
        {"MW2\nDB10.DBW0 = 9999", "MW2\\nDB10.DBW0 = 9999"},
        {"a\rb\tc", "a\\rb\\tc"},
        {QString::fromLatin1("\x1b[2J\x00\x7f", 6), "\\x1b[2J\\x00\\x7f"},
        {QString(QChar(0x85)) + QChar(0x9B), "\\x85\\x9b"},
        {QString(QChar(0x2028)) + QChar(0x2029), "\\u2028\\u2029"},
        // Backslashes and printable text, Latin-1 or not, stay as they are.
        {QString::fromUtf8("C:\\temp M\xc3\xbcller \xe2\x82\xac"), "C:\\temp M\xc3\xbcller \xe2\x82\xac"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminalText(c.text), QString::fromUtf8(c.shown)) << c.shown;
    }
}

TEST(ClientValue, ShownTextCutsLongTextsWithAVisibleMark)
{
    EXPECT_EQ(shownText("DB1.DBW0", 64), "DB1.DBW0");
    const QString exactly64(64, QLatin1Char('a'));
    EXPECT_EQ(shownText(exactly64, 64), exactly64);

    const QString whole = QStringLiteral("\"Tank\".") + QString(100000, QLatin1Char('x'));
    const QString shown = shownText(whole, 64);
    EXPECT_LE(shown.size(), 64);
    EXPECT_TRUE(shown.startsWith("\"Tank\".xxx")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("... (100007 characters)")) << shown.toStdString();

    // Escapes count as they are shown and are never cut in half; neither is a
    // character outside the 16-bit range.
    const QString controls = shownText(QString(100, QLatin1Char('\n')), 30);
    EXPECT_LE(controls.size(), 30);
    EXPECT_TRUE(controls.startsWith("\\n\\n")) << controls.toStdString();
    EXPECT_TRUE(controls.endsWith("\\n... (100 characters)")) << controls.toStdString();
    QString emoji;
    for (int i = 0; i < 20; ++i) {
        emoji += QString::fromUtf8("\xf0\x9f\x98\x80");
    }
    const QString cutEmoji = shownText(emoji, 30);
    EXPECT_FALSE(cutEmoji.isEmpty());
    EXPECT_EQ(cutEmoji.toUtf8().count("\xef\xbf\xbd"), 0) << "a surrogate pair was split";
    EXPECT_TRUE(cutEmoji.endsWith("... (40 characters)")) << cutEmoji.toStdString();
}
