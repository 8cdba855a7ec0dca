#include "rykovvarclientcodes.h"
#include "rykovvarclientoutput.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

ItemResult item(const QString& address, qint32 code, const QVariant& value = QVariant(),
                bool hasValue = false)
{
    ItemResult i;
    i.address = address;
    i.code = code;
    i.value = value;
    i.hasValue = hasValue;
    return i;
}

QJsonObject parseJson(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError)
        << error.errorString().toStdString() << " in " << text.toStdString();
    EXPECT_TRUE(text.endsWith('\n'));
    EXPECT_EQ(text.count('\n'), 1);
    return doc.object();
}

} // namespace

TEST(ClientCodes, TableIsOrderedUniqueAndExplainsTheServiceCodes)
{
    const auto& table = resultCodeTable();
    ASSERT_FALSE(table.empty());
    for (size_t i = 1; i < table.size(); ++i) {
        EXPECT_LT(table[i - 1].code, table[i].code) << i;
    }
    for (quint32 code : {0x83501018u, 0x83501019u, 0x83501020u, 0x800007FFu, 0x80000138u, 0x8000011Bu,
                         0x8000011Du, 0x8000011Eu, 0x8350100Eu, 0x80000140u, 0x80000800u, 0x80000122u,
                         0x80000022u, 0x80000121u, 0xFFFFFFFFu}) {
        const QString meaning = resultCodeMeaning(static_cast<qint32>(code));
        EXPECT_NE(meaning, "unknown result code") << std::hex << code;
        EXPECT_FALSE(meaning.isEmpty());
    }
    EXPECT_EQ(resultCodeMeaning(0), "success");
    EXPECT_EQ(resultCodeMeaning(5), "success");
    EXPECT_EQ(resultCodeMeaning(static_cast<qint32>(0x80001234u)), "unknown result code");
}

TEST(ClientCodes, EveryCodeAClientCanSeeNamesAllItsCauses)
{
    // Per code, a word of each cause the service has for it.
    struct Case
    {
        quint32 code;
        std::vector<const char*> causes;
    };
    const Case cases[] = {
        {0x80000012u, {"session"}},
        {0x80000021u, {"array"}},
        {0x80000022u, {"not found", "more than once", "too deep", "brackets or dots"}},
        {0x8000011Bu, {"lost", "renewed", "session"}},
        {0x8000011Cu, {"fixed array"}},
        {0x8000011Du, {"stopped", "outside", "optimized", "bytes"}},
        {0x8000011Eu, {"stopped"}},
        {0x80000122u, {"no data block", "lookup failed"}},
        {0x80000138u, {"absolute array", "8-bit elements"}},
        {0x80000140u, {"STRING", "WSTRING", "DATE_AND_TIME"}},
        {0x80000141u, {"state"}},
        {0x80000142u, {"request id"}},
        {0x800007FFu, {"out of range", "no item", "empty", "refused", "batch write", "subscription"}},
        {0x80000800u, {"date-time"}},
        {0x8000C001u, {"argument"}},
        {0x8000C002u, {"no such object"}},
        {0x8000C003u, {"type"}},
        {0x8000C004u, {"range"}},
        {0x8000C005u, {"denied"}},
        {0x8000C006u, {"not supported", "structure"}},
        {0x8000C007u, {"refused"}},
        {0x8000C011u, {"lost"}},
        {0x8000C015u, {"stopped"}},
        {0x8350100Eu, {"converted"}},
        {0x83501018u, {"function number"}},
        {0x83501019u, {"target", "program file", "refused", "test target"}},
        {0x83501020u, {"copied"}},
        {0xFFFFFFFFu, {"refused", "not read or written", "absolute address"}},
    };
    for (const Case& c : cases) {
        const QString meaning = resultCodeMeaning(static_cast<qint32>(c.code));
        EXPECT_NE(meaning, "unknown result code") << std::hex << c.code;
        for (const char* cause : c.causes) {
            EXPECT_TRUE(meaning.contains(QString::fromLatin1(cause))) << std::hex << c.code << ": " << cause;
        }
    }
    // Codes that never leave the service say so, and which code a request gets instead.
    for (quint32 code : {0x80000002u, 0x8000000Eu, 0x80000019u, 0x80000121u, 0x80000135u}) {
        EXPECT_TRUE(resultCodeMeaning(static_cast<qint32>(code)).startsWith("internal: "))
            << std::hex << code;
    }
}

TEST(ClientCodes, HexIsAlwaysEightUpperCaseDigits)
{
    EXPECT_EQ(resultCodeHex(0), "0x00000000");
    EXPECT_EQ(resultCodeHex(-1), "0xFFFFFFFF");
    EXPECT_EQ(resultCodeHex(static_cast<qint32>(0x8350100Eu)), "0x8350100E");
    EXPECT_TRUE(resultSucceeded(0));
    EXPECT_TRUE(resultSucceeded(1));
    EXPECT_FALSE(resultSucceeded(-1));
    EXPECT_FALSE(resultSucceeded(static_cast<qint32>(0x83501019u)));
}

TEST(ClientOutput, ASingleReadShowsValueTypeAndCode)
{
    CommandResult r;
    r.command = Command::Read;
    r.target = "PLC1";
    r.items.append(item("DB1.DBW0", 0, QVariant::fromValue<ushort>(4711), true));
    EXPECT_TRUE(commandSucceeded(r));
    EXPECT_EQ(readableText(r), "DB1.DBW0  = 4711  ushort  0x00000000 success\n");
    EXPECT_TRUE(failureLine(r).isEmpty());
}

TEST(ClientOutput, ABatchShowsOneAlignedLinePerItem)
{
    CommandResult r;
    r.command = Command::ReadMany;
    r.target = "PLC1";
    r.items.append(item("MW10", 0, QVariant::fromValue<ushort>(7), true));
    r.items.append(item("\"Motor\".speed", -1));
    r.items.append(item("IX0.3", 0, QVariant(true), true));
    const QStringList lines = readableText(r).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "MW10           = 7     ushort  0x00000000 success");
    EXPECT_TRUE(lines[1].startsWith("\"Motor\".speed  = -     -       0xFFFFFFFF failed"))
        << lines[1].toStdString();
    EXPECT_EQ(lines[2], "IX0.3          = true  bool    0x00000000 success");
    EXPECT_FALSE(commandSucceeded(r));
    EXPECT_EQ(failureLine(r), "read-many on PLC1: 1 of 3 items failed");
}

TEST(ClientOutput, ARefusedBatchReportsTheRequestCode)
{
    CommandResult r;
    r.command = Command::WriteMany;
    r.target = "NOPLC";
    r.callCode = static_cast<qint32>(0x83501019u);
    EXPECT_FALSE(commandSucceeded(r));
    EXPECT_EQ(readableText(r),
              "request write-many on NOPLC: 0x83501019 " + resultCodeMeaning(r.callCode) + "\n");
    EXPECT_TRUE(failureLine(r).startsWith("write-many on NOPLC failed: 0x83501019 "));
}

TEST(ClientOutput, ABatchWithAFailedCallFailsEvenWhenEveryItemLooksFine)
{
    // A batch read without a library session answers one untouched record per item.
    CommandResult r;
    r.command = Command::ReadMany;
    r.target = "PLC1";
    r.callCode = static_cast<qint32>(0x8000011Bu);
    r.items.append(item("MW10", 0, QVariant(0), true));
    EXPECT_FALSE(commandSucceeded(r));
    EXPECT_TRUE(readableText(r).contains("request read-many on PLC1: 0x8000011B"));
}

TEST(ClientOutput, FailureLineOfASingleWriteNamesAddressTargetAndCode)
{
    CommandResult r;
    r.command = Command::Write;
    r.target = "PLC1";
    r.callCode = static_cast<qint32>(0x80000140u);
    r.items.append(item("\"Tank\".name", r.callCode, QVariant(QString("far too long")), true));
    EXPECT_EQ(failureLine(r),
              "write of \"Tank\".name on PLC1 failed: 0x80000140 " + resultCodeMeaning(r.callCode));
    EXPECT_TRUE(readableText(r).startsWith("\"Tank\".name  := far too long  QString  0x80000140"));
}

TEST(ClientOutput, TextFromTheClientIsNeverAFormat)
{
    CommandResult r;
    r.command = Command::ReadMany;
    r.target = "%1%2%n";
    r.items.append(item("%3", -1));
    r.items.append(item("%4", 0, QVariant(1), true));
    EXPECT_EQ(failureLine(r), "read-many on %1%2%n: 1 of 2 items failed");
    const QJsonObject o = parseJson(jsonText(r));
    EXPECT_EQ(o["target"].toString(), "%1%2%n");
    EXPECT_EQ(o["items"].toArray()[0].toObject()["address"].toString(), "%3");
}

TEST(ClientOutput, ControlCharactersInAddressesValuesAndTargetsCannotForgeALine)
{
    const QString forged = "MW2\nDB10.DBW0  = 9999  ushort  0x00000000 success";
    CommandResult r;
    r.command = Command::Read;
    r.target = "PLC1\r";
    r.items.append(item(forged, -1));
    EXPECT_EQ(readableText(r).count('\n'), 1) << readableText(r).toStdString();
    EXPECT_TRUE(readableText(r).startsWith("MW2\\nDB10.DBW0")) << readableText(r).toStdString();
    EXPECT_FALSE(failureLine(r).contains('\n'));
    EXPECT_FALSE(failureLine(r).contains('\r'));

    // A text the PLC holds, and the target of a refused batch.
    r.command = Command::ReadMany;
    r.callCode = -1;
    r.items = {item("\"Line\".recipe", 0, QVariant(QString("a\nb\x1b[2J")), true)};
    const QString text = readableText(r);
    EXPECT_EQ(text.count('\n'), 2) << text.toStdString();
    EXPECT_TRUE(text.contains("= a\\nb\\x1b[2J")) << text.toStdString();
    EXPECT_TRUE(text.contains("request read-many on PLC1\\r:")) << text.toStdString();

    // JSON has its own escapes and keeps the text as it is.
    const QJsonObject o = parseJson(jsonText(r));
    EXPECT_EQ(o["target"].toString(), "PLC1\r");
    EXPECT_EQ(o["items"].toArray()[0].toObject()["value"].toString(), "a\nb\x1b[2J");
}

TEST(ClientOutput, LongAddressesAndValuesAreCutAndDoNotWidenTheOtherLines)
{
    const QString longAddress = "\"Tank\"." + QString(100000, 'a');
    const QString longValue(50000, 'v');
    CommandResult r;
    r.command = Command::ReadMany;
    r.target = "PLC1";
    r.items.append(item("MW10", 0, QVariant::fromValue<ushort>(7), true));
    r.items.append(item(longAddress, 0, QVariant(longValue), true));
    const QStringList lines = readableText(r).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    for (const QString& line : lines) {
        EXPECT_LE(line.size(), 64 + 2 + 2 + 64 + 2 + 7 + 2 + 40) << line.left(200).toStdString();
    }
    EXPECT_TRUE(lines[1].contains("... (100007 characters)")) << lines[1].left(200).toStdString();
    EXPECT_TRUE(lines[1].contains("... (50000 characters)")) << lines[1].left(200).toStdString();
    EXPECT_TRUE(lines[0].startsWith("MW10 ")) << lines[0].toStdString();

    r.command = Command::Read;
    r.target = longValue;
    r.items = {item(longAddress, -1)};
    EXPECT_LE(failureLine(r).size(), 64 + 64 + resultCodeMeaning(-1).size() + 40)
        << failureLine(r).toStdString();
    EXPECT_TRUE(failureLine(r).contains("... (100007 characters)"));
    EXPECT_TRUE(failureLine(r).contains("... (50000 characters)"));

    // JSON carries both whole.
    r.command = Command::ReadMany;
    r.items = {item(longAddress, 0, QVariant(longValue), true)};
    const QJsonObject o = parseJson(jsonText(r));
    const QJsonObject i = o["items"].toArray()[0].toObject();
    EXPECT_EQ(i["address"].toString(), longAddress);
    EXPECT_EQ(i["value"].toString(), longValue);
}

TEST(ClientOutput, AFailureWithoutAResultIsOneJsonObject)
{
    QJsonObject o = parseJson(jsonErrorText("read", 3, "cannot reach \"x\"\n"));
    EXPECT_EQ(o["command"].toString(), "read");
    EXPECT_FALSE(o["success"].toBool(true));
    EXPECT_EQ(o["exitStatus"].toInt(), 3);
    EXPECT_EQ(o["error"].toString(), "cannot reach \"x\"\n");
    o = parseJson(jsonErrorText(QString(), 2, "no command given"));
    EXPECT_TRUE(o["command"].isNull());
    EXPECT_EQ(o["exitStatus"].toInt(), 2);
}

TEST(ClientOutput, JsonCarriesTheSameAsTheReadableForm)
{
    CommandResult r;
    r.command = Command::ReadMany;
    r.target = "PLC\"1";
    ItemResult a = item("DB1.DBD4", 0, QVariant(qulonglong(~0ull)), true);
    a.hasTypeCode = true;
    a.typeCode = 5;
    r.items.append(a);
    ItemResult b = item("DB1.X", -1);
    b.hasTypeCode = true;
    r.items.append(b);
    const QString text = jsonText(r);
    const QJsonObject o = parseJson(text);
    EXPECT_EQ(o["command"].toString(), "read-many");
    EXPECT_EQ(o["target"].toString(), "PLC\"1");
    EXPECT_FALSE(o["success"].toBool());
    EXPECT_EQ(o["request"].toObject()["code"].toString(), "0x00000000");
    const QJsonArray items = o["items"].toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_TRUE(items[0].toObject()["ok"].toBool());
    EXPECT_EQ(items[0].toObject()["type"].toString(), "qulonglong");
    EXPECT_EQ(items[0].toObject()["typeCode"].toInt(), 5);
    // The 64-bit value is written exactly, beyond what a double holds.
    EXPECT_TRUE(text.contains("\"value\":18446744073709551615")) << text.toStdString();
    EXPECT_FALSE(items[1].toObject()["ok"].toBool());
    EXPECT_EQ(items[1].toObject()["code"].toString(), "0xFFFFFFFF");
    EXPECT_EQ(items[1].toObject()["codeValue"].toInt(), -1);
    EXPECT_TRUE(items[1].toObject()["value"].isNull());
}

TEST(ClientOutput, CodeTableInBothForms)
{
    const QStringList lines = codeTableText(false).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.size(), static_cast<int>(resultCodeTable().size()));
    EXPECT_TRUE(lines.contains("0x83501018  " + resultCodeMeaning(static_cast<qint32>(0x83501018u))));
    const QJsonObject o = parseJson(codeTableText(true));
    EXPECT_EQ(o["codes"].toArray().size(), static_cast<int>(resultCodeTable().size()));
}
