// rykovvar-client against rykovvar-host on the demo PLC program: single and
// batch reads and writes of every demo type, the error cases, and the exit
// status of both programs.

#include "client_e2e_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

using namespace clientE2e;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The value and Qt type a read shows, from the item line "ADDR  = VALUE  TYPE  CODE MEANING".
struct Shown
{
    QString value;
    QString type;
    QString code;
};

// Batch and single results come as JSON, so that values with blanks stay whole.
QJsonObject jsonOf(const ClientRun& r)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << r.describe().toStdString();
    return doc.object();
}

Shown shownItem(const QJsonObject& item)
{
    Shown s;
    const QJsonValue v = item["value"];
    if (v.isString()) {
        s.value = v.toString();
    } else if (v.isBool()) {
        s.value = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    } else if (!v.isNull()) {
        s.value =
            QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    }
    s.type = item["type"].toString();
    s.code = item["code"].toString();
    return s;
}

} // namespace

class DemoHost : public ::testing::Test
{
protected:
    static void startHost(std::unique_ptr<SettingsCopy>& files, std::unique_ptr<HostProcess>& host)
    {
        files = std::make_unique<SettingsCopy>();
        ASSERT_TRUE(
            files->make(QStringLiteral("examples/demo.ini"), {QStringLiteral("examples/demo-plc.json")}));
        host = std::make_unique<HostProcess>();
        QString error;
        ASSERT_TRUE(host->start(files->settingsPath(), {}, &error)) << error.toStdString();
    }

    static void stopHost(std::unique_ptr<SettingsCopy>& files, std::unique_ptr<HostProcess>& host)
    {
        if (host) {
            EXPECT_EQ(host->stop(), 0) << host->output().toStdString();
        }
        host.reset();
        files.reset();
    }

    static ClientRun client(const HostProcess& host, const QStringList& args)
    {
        return runClient(QStringList{QStringLiteral("--endpoint"), host.endpoint()} + args);
    }
};

// Reads only: the demo's values stay as the program file sets them.
class DemoReads : public DemoHost
{
protected:
    static void SetUpTestSuite() { startHost(s_files, s_host); }
    static void TearDownTestSuite() { stopHost(s_files, s_host); }
    static ClientRun read(const QStringList& args) { return client(*s_host, args); }

    static std::unique_ptr<SettingsCopy> s_files;
    static std::unique_ptr<HostProcess> s_host;
};
std::unique_ptr<SettingsCopy> DemoReads::s_files;
std::unique_ptr<HostProcess> DemoReads::s_host;

struct ReadCase
{
    const char* address;
    const char* value;
    const char* type;
    // A batch read hands absolute words and double words over as the bytes
    // the PLC sent; null when it shows the same as the single read.
    const char* batchValue;
    const char* batchType;
};

// Members without value generators, so that their values are the initial ones.
// A single read converts absolute words and double words to numbers.
const ReadCase kDemoReads[] = {
    {"DB10.DBW0", "4660", "ushort", "1234", "QByteArray"},
    {"DB10.DBB0", "18", "ushort", nullptr, nullptr},
    {"DB10.DBD4", "100000", "ulong", "000186a0", "QByteArray"},
    {"DB10.DBX12.1", "false", "bool", nullptr, nullptr},
    {"\"Line\".state", "4660", "ushort", nullptr, nullptr},
    {"\"Line\".speed", "1500", "short", nullptr, nullptr},
    {"\"Line\".total", "100000", "long", nullptr, nullptr},
    {"\"Line\".fault", "false", "bool", nullptr, nullptr},
    {"\"Line\".recipe", "Standard", "QString", nullptr, nullptr},
    {"\"Line\".operator", "Müller", "QString", nullptr, nullptr},
    {"\"Line\".lastChange", "2024-03-01T08:15:30.250", "QDateTime", nullptr, nullptr},
    {"\"Motors\".main.speed", "1450", "float", nullptr, nullptr},
    {"\"Motors\".main.on", "true", "bool", nullptr, nullptr},
    {"\"Motors\".main.name", "Main drive", "QString", nullptr, nullptr},
    {"\"Motors\".main.hours", "1234", "ulong", nullptr, nullptr},
    {"\"Motors\".mode", "2", "ushort", nullptr, nullptr},
    {"\"Motors\".setpoint", "1450.25", "double", nullptr, nullptr},
    {"\"Motors\".started", "2024-03-01T06:00:00.000", "QDateTime", nullptr, nullptr},
    {"\"Motors\".runtime", "3600000000000", "qlonglong", nullptr, nullptr},
    {"\"Motors\".mask", "71777214294589695", "qulonglong", nullptr, nullptr},
    {"\"Conveyor_DB\".belt", "-5", "short", nullptr, nullptr},
    {"MotorOn", "true", "bool", nullptr, nullptr},
    {"MW2", "1500", "ushort", "05dc", "QByteArray"},
    // Batch only: a single read refuses arrays.
    {"DB10.DBW68[5]", nullptr, nullptr, "000a0014001e00280032", "QByteArray"},
    {"QX0.2", "true", "bool", nullptr, nullptr},
    {"IX0.0", "false", "bool", nullptr, nullptr},
};

TEST_F(DemoReads, EveryDemoTypeReadsSinglyWithItsValueAndQtType)
{
    for (const ReadCase& c : kDemoReads) {
        if (c.value == nullptr) {
            continue;
        }
        const QString address = QString::fromUtf8(c.address);
        const ClientRun r = read({QStringLiteral("read"), QStringLiteral("PLC1"), address});
        EXPECT_EQ(r.exitCode, 0) << c.address << "\n" << r.describe().toStdString();
        EXPECT_EQ(r.out, QStringLiteral("%1  = %2  %3  0x00000000 success\n")
                             .arg(address, QString::fromUtf8(c.value), QString::fromLatin1(c.type)));
        EXPECT_TRUE(r.errLines.isEmpty()) << r.describe().toStdString();
    }
}

TEST_F(DemoReads, OneBatchReadsEveryDemoType)
{
    QStringList args{QStringLiteral("--json"), QStringLiteral("read-many"), QStringLiteral("PLC1")};
    for (const ReadCase& c : kDemoReads) {
        args.append(QString::fromUtf8(c.address));
    }
    const ClientRun r = read(args);
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    const QJsonArray items = jsonOf(r)["items"].toArray();
    ASSERT_EQ(items.size(), static_cast<int>(std::size(kDemoReads)));
    for (int i = 0; i < items.size(); ++i) {
        const ReadCase& c = kDemoReads[i];
        const QJsonObject item = items[i].toObject();
        EXPECT_EQ(item["address"].toString(), QString::fromUtf8(c.address));
        const Shown s = shownItem(item);
        EXPECT_EQ(s.value, QString::fromUtf8(c.batchValue ? c.batchValue : c.value)) << c.address;
        EXPECT_EQ(s.type, QString::fromLatin1(c.batchType ? c.batchType : c.type)) << c.address;
        EXPECT_EQ(s.code, "0x00000000") << c.address;
    }
}

TEST_F(DemoReads, TheReadableFormShowsValueTypeAndCodeOnOneLine)
{
    const ClientRun r =
        read({QStringLiteral("read"), QStringLiteral("PLC1"), QStringLiteral("\"Line\".speed")});
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    EXPECT_EQ(r.out, "\"Line\".speed  = 1500  short  0x00000000 success\n");
    EXPECT_TRUE(r.errLines.isEmpty());
}

TEST_F(DemoReads, ArraysAreRefusedBySingleReads)
{
    // An absolute array is refused as an array; a symbolic array of INT is
    // already refused when its symbol is resolved.
    struct Case
    {
        const char* address;
        const char* code;
    };
    const Case cases[] = {{"DB10.DBW68[5]", "0x80000138"}, {"\"Line\".levels", "0x80000021"}};
    for (const Case& c : cases) {
        const ClientRun r =
            read({QStringLiteral("read"), QStringLiteral("PLC1"), QString::fromUtf8(c.address)});
        EXPECT_EQ(r.exitCode, 1) << c.address;
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(c.code))) << r.describe().toStdString();
        ASSERT_EQ(r.errLines.size(), 1) << r.describe().toStdString();
        EXPECT_TRUE(r.errLines[0].contains(QString::fromLatin1(c.code)));
    }
}

TEST_F(DemoReads, UnknownAndMalformedVariablesFailWithTheirCodeAndOneErrorLine)
{
    struct Case
    {
        const char* address;
        const char* code;
    };
    const Case cases[] = {
        {"\"Line\".nothing", "0x80000022"},
        {"\"NoSuchBlock\".x", "0x80000022"},
        {"DB99.DBW0", "0x80000122"},
        // Malformed addresses end as symbols that the PLC does not know.
        {"MB0[[2]]", "0x80000022"},
        {"DB10.DBW", "0x80000022"},
        {"\"Line.speed", "0x80000022"},
    };
    for (const Case& c : cases) {
        const ClientRun r =
            read({QStringLiteral("read"), QStringLiteral("PLC1"), QString::fromUtf8(c.address)});
        EXPECT_EQ(r.exitCode, 1) << c.address;
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(c.code))) << c.address << "\n"
                                                                 << r.describe().toStdString();
        ASSERT_EQ(r.errLines.size(), 1) << r.describe().toStdString();
        EXPECT_TRUE(r.errLines[0].startsWith("rykovvar-client: read of ")) << r.errLines[0].toStdString();
    }
}

TEST_F(DemoReads, EveryFailureOfTheDemoHasAMeaningThatNamesItsCause)
{
    struct Case
    {
        const char* command;
        const char* address;
        const char* code;
        const char* cause; // part of the meaning
    };
    const Case cases[] = {
        {"read", "\"Motors\".main", "0x8000C006", "structure"}, // a struct as a whole
        {"read", "\"Motors\".aux", "0x8000C006", "array of structures"},
        {"read", "\"Recipes\".names", "0x8000C006", "strings"},
        {"read", "\"Line\".levels", "0x80000021", "array of several elements"},
        {"read", "DB10.DBW68[5]", "0x80000138", "absolute array"},
        {"read", "DB99.DBW0", "0x80000122", "no data block"},
        {"read", "DB20.DBW0", "0x8000011D", "optimized block"},      // DB20 is optimized
        {"read", "DB10.DBW9990", "0x8000011D", "outside its block"}, // DB10 is far shorter
        {"read", "\"Line\".nothing", "0x80000022", "not found"},
        {"read-many", "\"Motors\".main", "0xFFFFFFFF", "not read"},
    };
    for (const Case& c : cases) {
        const ClientRun r =
            read({QString::fromLatin1(c.command), QStringLiteral("PLC1"), QString::fromUtf8(c.address)});
        EXPECT_EQ(r.exitCode, 1) << c.address;
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(c.code))) << c.address << "\n"
                                                                 << r.describe().toStdString();
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(c.cause))) << c.address << "\n"
                                                                  << r.describe().toStdString();
        EXPECT_FALSE(r.out.contains("unknown result code")) << r.describe().toStdString();
    }
}

TEST_F(DemoReads, StatusNamesReadThePlcsStatusTheSafetyAttributesOnlyAsTheOneItemOfABatch)
{
    struct Case
    {
        const char* name;
        const char* type;
    };
    const Case status[] = {
        {"szl[c284,8]", "QByteArray"},
        {"szl.700.108", "QByteArray"},
        {"szl.clock", "QDateTime"},
        {"szl.ASRoot.ChangeCounter", "ulong"},
        {"szl.PLCProgram.ChangeCounter", "ulong"},
        {"szl.TextContainer.ChangeCounter", "ulong"},
        {"szl.HWConfiguration.ChangeCounter", "ulong"},
    };
    QStringList batch{QStringLiteral("--json"), QStringLiteral("read-many"), QStringLiteral("PLC1")};
    for (const Case& c : status) {
        batch.append(QString::fromLatin1(c.name));
        const ClientRun r = read({QStringLiteral("--json"), QStringLiteral("read"), QStringLiteral("PLC1"),
                                  QString::fromLatin1(c.name)});
        EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.describe().toStdString();
        EXPECT_EQ(shownItem(jsonOf(r)["items"].toArray()[0].toObject()).type, QString::fromLatin1(c.type))
            << c.name;
    }
    ClientRun r = read(batch);
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    // The identification record's bytes, as the demo program names the PLC.
    EXPECT_EQ(QByteArray::fromHex(shownItem(jsonOf(r)["items"].toArray()[0].toObject()).value.toLatin1()),
              QByteArray("DEMO-PLC-0001   "));

    for (const char* name :
         {"FailsafeControl.OverAllSignature", "PLCProgramChange.ChangeCounterPersistent"}) {
        r = read({QStringLiteral("--json"), QStringLiteral("read-many"), QStringLiteral("PLC1"),
                  QString::fromLatin1(name)});
        EXPECT_EQ(r.exitCode, 0) << name << "\n" << r.describe().toStdString();
        EXPECT_EQ(shownItem(jsonOf(r)["items"].toArray()[0].toObject()).type, "ulong") << name;
        r = read({QStringLiteral("read"), QStringLiteral("PLC1"), QString::fromLatin1(name)});
        EXPECT_EQ(r.exitCode, 1) << name;
        EXPECT_TRUE(r.out.contains("0x80000022")) << r.describe().toStdString();
        r = read({QStringLiteral("read-many"), QStringLiteral("PLC1"), QString::fromLatin1(name),
                  QStringLiteral("szl.clock")});
        EXPECT_EQ(r.exitCode, 1) << name;
        EXPECT_TRUE(r.out.startsWith(QString::fromLatin1(name) + QStringLiteral("  = -")))
            << r.describe().toStdString();
    }
}

TEST_F(DemoReads, ABatchWithOneUnknownVariableStillReadsTheOthers)
{
    const ClientRun r = read({QStringLiteral("--json"), QStringLiteral("read-many"), QStringLiteral("PLC1"),
                              QStringLiteral("\"Line\".speed"), QStringLiteral("\"Line\".nothing"),
                              QStringLiteral("\"Motors\".mode")});
    EXPECT_EQ(r.exitCode, 1);
    const QJsonArray items = jsonOf(r)["items"].toArray();
    ASSERT_EQ(items.size(), 3) << r.describe().toStdString();
    EXPECT_EQ(shownItem(items[0].toObject()).value, "1500");
    EXPECT_FALSE(items[1].toObject()["ok"].toBool());
    EXPECT_EQ(shownItem(items[2].toObject()).value, "2");
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_EQ(r.errLines[0], "rykovvar-client: read-many on PLC1: 1 of 3 items failed");
}

// Writes: each test reads back what it wrote.
class DemoWrites : public DemoHost
{
protected:
    static void SetUpTestSuite() { startHost(s_files, s_host); }
    static void TearDownTestSuite() { stopHost(s_files, s_host); }
    static ClientRun run(const QStringList& args) { return client(*s_host, args); }

    static std::unique_ptr<SettingsCopy> s_files;
    static std::unique_ptr<HostProcess> s_host;
};
std::unique_ptr<SettingsCopy> DemoWrites::s_files;
std::unique_ptr<HostProcess> DemoWrites::s_host;

struct WriteCase
{
    const char* address;
    const char* value;
    const char* type; // "" sends the text
    const char* readBack;
    const char* readType;
};

const WriteCase kDemoWrites[] = {
    {"\"Line\".speed", "-1234", "int", "-1234", "short"},
    {"\"Line\".speed", "77", "", "77", "short"},
    {"\"Line\".total", "-2000000000", "long", "-2000000000", "long"},
    {"\"Line\".fault", "true", "bool", "true", "bool"},
    {"\"Line\".recipe", "Fast mix", "string", "Fast mix", "QString"},
    {"\"Line\".operator", "Jürgen Ö", "", "Jürgen Ö", "QString"},
    {"\"Line\".lastChange", "2025-01-02T03:04:05.678", "datetime", "2025-01-02T03:04:05.678", "QDateTime"},
    {"\"Motors\".main.speed", "12.5", "float", "12.5", "float"},
    {"\"Motors\".main.hours", "4000000000", "ulong", "4000000000", "ulong"},
    {"\"Motors\".mode", "7", "uint", "7", "ushort"},
    {"\"Motors\".setpoint", "0.125", "double", "0.125", "double"},
    {"\"Motors\".started", "2025-06-30T12:00:00.000Z", "datetime", "2025-06-30T12:00:00.000", "QDateTime"},
    {"\"Motors\".started", "2025-06-30 14:00:00.000", "", "2025-06-30T14:00:00.000", "QDateTime"},
    // An offset names an instant; the host runs in UTC.
    {"\"Motors\".started", "2025-06-30T09:00:00-05:00", "datetime", "2025-06-30T14:00:00.000", "QDateTime"},
    {"\"Line\".lastChange", "2025-01-02T03:04:05.678+01:00", "datetime", "2025-01-02T02:04:05.678",
     "QDateTime"},
    {"\"Motors\".mask", "0xFFFFFFFFFFFFFFFF", "ulong", "18446744073709551615", "qulonglong"},
    {"\"Conveyor_DB\".belt", "0x10", "", "16", "short"},
    {"DB10.DBW0", "43981", "uint", "43981", "ushort"},
    {"DB10.DBB1", "0x7f", "", "127", "ushort"},
    {"DB10.DBD4", "-1", "int", "4294967295", "ulong"},
    {"DB10.DBX12.1", "true", "bool", "true", "bool"},
    {"MW2", "1000", "int", "1000", "ushort"},
    {"QX0.1", "on", "bool", "true", "bool"},
};

TEST_F(DemoWrites, EveryDemoTypeWritesSinglyAndReadsBack)
{
    for (const WriteCase& c : kDemoWrites) {
        QStringList args{QStringLiteral("write"), QStringLiteral("PLC1"), QString::fromUtf8(c.address),
                         QString::fromUtf8(c.value)};
        if (*c.type != '\0') {
            args << QStringLiteral("--type") << QString::fromLatin1(c.type);
        }
        ClientRun r = run(args);
        EXPECT_EQ(r.exitCode, 0) << c.address << " := " << c.value << "\n" << r.describe().toStdString();
        const QString address = QString::fromUtf8(c.address);
        r = run({QStringLiteral("read"), QStringLiteral("PLC1"), address});
        EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
        EXPECT_EQ(r.out, QStringLiteral("%1  = %2  %3  0x00000000 success\n")
                             .arg(address, QString::fromUtf8(c.readBack), QString::fromLatin1(c.readType)))
            << c.address << " := " << c.value;
    }
}

TEST_F(DemoWrites, ATextWithControlCharactersIsShownOnOneLineAndTravelsWhole)
{
    const QString text = QStringLiteral("Mix\nA\tB");
    ClientRun r =
        run({QStringLiteral("write"), QStringLiteral("PLC1"), QStringLiteral("\"Line\".recipe"), text});
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    EXPECT_EQ(r.out, "\"Line\".recipe  := Mix\\nA\\tB  QString  0x00000000 success\n");
    r = run({QStringLiteral("read"), QStringLiteral("PLC1"), QStringLiteral("\"Line\".recipe")});
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    EXPECT_EQ(r.out, "\"Line\".recipe  = Mix\\nA\\tB  QString  0x00000000 success\n");
    r = run({QStringLiteral("--json"), QStringLiteral("read"), QStringLiteral("PLC1"),
             QStringLiteral("\"Line\".recipe")});
    EXPECT_EQ(shownItem(jsonOf(r)["items"].toArray()[0].toObject()).value, text);
}

TEST_F(DemoWrites, TheHmiFlagsAndTheProtectionOfTheProgramFileAreNotEnforced)
{
    struct Case
    {
        const char* address;
        const char* value;
    };
    const Case cases[] = {
        {"\"Motors\".internal", "42"},    // neither accessible nor visible
        {"\"Motors\".main.hours", "99"},  // read-only
        {"\"Recipes\".names[2]", "Slow"}, // a protected block
    };
    for (const Case& c : cases) {
        const QString address = QString::fromUtf8(c.address);
        ClientRun r =
            run({QStringLiteral("write"), QStringLiteral("PLC1"), address, QString::fromLatin1(c.value)});
        EXPECT_EQ(r.exitCode, 0) << c.address << "\n" << r.describe().toStdString();
        r = run({QStringLiteral("--json"), QStringLiteral("read"), QStringLiteral("PLC1"), address});
        EXPECT_EQ(r.exitCode, 0) << c.address << "\n" << r.describe().toStdString();
        EXPECT_EQ(shownItem(jsonOf(r)["items"].toArray()[0].toObject()).value, QString::fromLatin1(c.value))
            << c.address;
    }
}

TEST_F(DemoWrites, OneBatchWritesEveryDemoTypeAndOneBatchReadsThemBack)
{
    // Later items of the table overwrite earlier ones of the same variable.
    QStringList write{QStringLiteral("write-many"), QStringLiteral("PLC1")};
    QStringList read{QStringLiteral("--json"), QStringLiteral("read-many"), QStringLiteral("PLC1")};
    QMap<QString, QString> expected;
    QStringList order;
    const WriteCase batch[] = {
        {"\"Line\".speed", "321", "int", "321", ""},
        {"\"Line\".total", "7", "long", "7", ""},
        {"\"Line\".fault", "false", "bool", "false", ""},
        {"\"Line\".recipe", "Batch", "string", "Batch", ""},
        {"\"Line\".operator", "Zoë", "string", "Zoë", ""},
        {"\"Line\".lastChange", "2030-12-31T23:59:59.990", "datetime", "2030-12-31T23:59:59.990", ""},
        {"\"Motors\".main.speed", "-0.5", "float", "-0.5", ""},
        {"\"Motors\".mode", "255", "uint", "255", ""},
        {"\"Motors\".setpoint", "99.75", "double", "99.75", ""},
        {"\"Motors\".mask", "5", "ulong", "5", ""},
        {"MX20.5", "true", "bool", "true", ""},
        {"QX0.1", "false", "bool", "false", ""},
    };
    for (const WriteCase& c : batch) {
        write.append(
            QStringLiteral("%1:%2=%3")
                .arg(QString::fromUtf8(c.address), QString::fromLatin1(c.type), QString::fromUtf8(c.value)));
        read.append(QString::fromUtf8(c.address));
    }
    ClientRun r = run(write);
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    EXPECT_EQ(r.out.count('\n'), static_cast<int>(std::size(batch)));
    r = run(read);
    ASSERT_EQ(r.exitCode, 0) << r.describe().toStdString();
    const QJsonArray items = jsonOf(r)["items"].toArray();
    ASSERT_EQ(items.size(), static_cast<int>(std::size(batch)));
    for (int i = 0; i < items.size(); ++i) {
        EXPECT_EQ(shownItem(items[i].toObject()).value, QString::fromUtf8(batch[i].readBack))
            << batch[i].address;
    }
}

TEST_F(DemoWrites, ValuesTheVariableCannotTakeAreRefusedWithTheirCode)
{
    struct Case
    {
        const char* address;
        const char* value;
        const char* type;
        const char* code;
    };
    const Case cases[] = {
        {"\"Line\".speed", "40000", "int", "0x800007FF"},                 // INT range
        {"\"Motors\".mode", "256", "uint", "0x800007FF"},                 // USINT range
        {"\"Motors\".main.hours", "-1", "", "0x800007FF"},                // UDINT takes no sign
        {"\"Line\".recipe", "twenty-one characters", "", "0x80000140"},   // longer than STRING[20]
        {"\"Line\".lastChange", "2025-01-02 03:04:05", "", "0x80000800"}, // text, not a date-time
        {"\"Line\".speed", "fast", "", "0x800007FF"},                     // not a number
        {"\"Line\".levels", "1", "int", "0x80000021"},                    // symbolic array of INT
        {"DB10.DBW68[5]", "00010002000300040005", "bytes", "0x80000138"}, // absolute array
    };
    for (const Case& c : cases) {
        QStringList args{QStringLiteral("write"), QStringLiteral("PLC1"), QString::fromUtf8(c.address),
                         QString::fromUtf8(c.value)};
        if (*c.type != '\0') {
            args << QStringLiteral("--type") << QString::fromLatin1(c.type);
        }
        const ClientRun r = run(args);
        EXPECT_EQ(r.exitCode, 1) << c.address << " := " << c.value;
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(c.code))) << c.address << " := " << c.value << "\n"
                                                                 << r.describe().toStdString();
        ASSERT_EQ(r.errLines.size(), 1) << r.describe().toStdString();
        EXPECT_TRUE(r.errLines[0].startsWith("rykovvar-client: write of ")) << r.errLines[0].toStdString();
    }
    // Nothing of the refused writes reached the PLC.
    const ClientRun r = run({QStringLiteral("--json"), QStringLiteral("read"), QStringLiteral("PLC1"),
                             QStringLiteral("\"Motors\".mode")});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(shownItem(jsonOf(r)["items"].toArray()[0].toObject()).value, "0");
}

TEST_F(DemoWrites, ABatchWriteReportsEachItemAndWritesTheGoodOnes)
{
    ClientRun r = run({QStringLiteral("--json"), QStringLiteral("write-many"), QStringLiteral("PLC1"),
                       QStringLiteral("\"Line\".speed:int=555"), QStringLiteral("\"Line\".nothing:int=1"),
                       QStringLiteral("\"Conveyor_DB\".belt:int=-9")});
    EXPECT_EQ(r.exitCode, 1);
    const QJsonArray items = jsonOf(r)["items"].toArray();
    ASSERT_EQ(items.size(), 3) << r.describe().toStdString();
    EXPECT_TRUE(items[0].toObject()["ok"].toBool());
    EXPECT_FALSE(items[1].toObject()["ok"].toBool());
    EXPECT_TRUE(items[2].toObject()["ok"].toBool());
    r = run({QStringLiteral("read-many"), QStringLiteral("PLC1"), QStringLiteral("\"Line\".speed"),
             QStringLiteral("\"Conveyor_DB\".belt")});
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    EXPECT_TRUE(r.out.contains("= 555 ")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("= -9 ")) << r.out.toStdString();
}

// Each of these needs a host of its own: the first request decides the
// connection, and the last one finds the host gone.
class DemoHostLife : public DemoHost
{
};

TEST_F(DemoHostLife, AnUnknownTargetFailsToConnectAndTheHostStillServesItsOwn)
{
    std::unique_ptr<SettingsCopy> files;
    std::unique_ptr<HostProcess> host;
    startHost(files, host);
    ClientRun r = client(*host, {QStringLiteral("read"), QStringLiteral("NOPLC"), QStringLiteral("MW2")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("0x83501019")) << r.describe().toStdString();
    ASSERT_EQ(r.errLines.size(), 1);
    EXPECT_TRUE(r.errLines[0].contains("0x83501019"));

    r = client(*host, {QStringLiteral("read-many"), QStringLiteral("NOPLC"), QStringLiteral("MW2")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("request read-many on NOPLC: 0x83501019")) << r.describe().toStdString();

    r = client(*host, {QStringLiteral("read"), QStringLiteral("PLC1"), QStringLiteral("MW2")});
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    stopHost(files, host);
}

TEST_F(DemoHostLife, AfterSigtermTheHostHasEndedWithZeroAndClientsSaySoInOneLine)
{
    std::unique_ptr<SettingsCopy> files;
    std::unique_ptr<HostProcess> host;
    startHost(files, host);
    const QString endpoint = host->endpoint();
    ClientRun r = client(*host, {QStringLiteral("info")});
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    EXPECT_TRUE(r.out.contains("IDL:RyKovVarISvcAsync:1.0  reachable")) << r.out.toStdString();
    EXPECT_EQ(host->stop(), 0) << host->output().toStdString();

    r = runClient({QStringLiteral("--endpoint"), endpoint, QStringLiteral("read"), QStringLiteral("PLC1"),
                   QStringLiteral("MW2")});
    EXPECT_EQ(r.exitCode, 3);
    ASSERT_EQ(r.errLines.size(), 1) << r.describe().toStdString();
    EXPECT_EQ(r.errLines[0],
              QStringLiteral("rykovvar-client: cannot reach the service at %1 (is rykovvar-host "
                             "running there?)")
                  .arg(endpoint));
    host.reset();
}
