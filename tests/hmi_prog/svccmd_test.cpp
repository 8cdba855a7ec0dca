// The command context (on-demand connection) and the versioned stream
// records of the single read and write, with the diagnostic text of a variant.
#include "kov.h"
#include "kovsim.h"
#include "rykovbase.h"
#include "rykovvarfunctions.h"
#include "rykovvarsvccmd.h"
#include "rykovvarsvcsinglecodec.h"
#include "rytrc.h"
#include "testhelpers.h"

#include <QDataStream>
#include <QJsonValue>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long kNotConnected = static_cast<long>(static_cast<int>(0x83501019u));
constexpr long kGeneric = static_cast<long>(static_cast<int>(0x800007FFu));

QByteArray bytesOf(std::initializer_list<int> list)
{
    QByteArray b;
    for (int c : list) {
        b.append(static_cast<char>(c));
    }
    return b;
}

// A version-12 big-endian stream over a byte array, as the clients use.
struct Stream
{
    explicit Stream(QByteArray* bytes, QIODevice::OpenMode mode) : s(bytes, mode)
    {
        s.setVersion(QDataStream::Qt_4_8);
    }
    explicit Stream(const QByteArray& bytes) : s(bytes) { s.setVersion(QDataStream::Qt_4_8); }
    QDataStream s;
};

// A communication base that counts the registrations for PLC state reports.
class CountingBase : public ryKOVBase
{
public:
    explicit CountingBase(const QString& name) : ryKOVBase(name) {}
    void registerToPLCState(IPLCState* observer) override
    {
        ++registrations;
        ryKOVBase::registerToPLCState(observer);
    }
    std::atomic<int> registrations{0};
};

// The service's objects over a simulated PLC installed under the given
// connection names, with the base offline until the first request.
class OfflineService
{
public:
    explicit OfflineService(const QStringList& targets = QStringList{QStringLiteral("PLC1")})
        : m_targets(targets)
    {
        KOVSim::LoadError error;
        plc = KOVSim::loadProgramText(kProgram, QStringLiteral("svccmd_test"), &error);
        EXPECT_TRUE(plc != nullptr) << error.toString().toStdString();
        // The settings name a file for every target; the installed PLC takes
        // its place since it was not loaded from a file.
        QByteArray ini = "[systemconfiguration]\nmiscellaneous\\doBrowsing=false\n\n[kov]\n";
        for (const QString& t : targets) {
            ini += "targets\\" + t.toLatin1() + "=unused-program.json\n";
            KOVSim::setTarget(t, plc);
        }
        // A new file each time: the settings reader may keep files it has seen.
        static int serial = 0;
        const QString path = m_dir.path() + QStringLiteral("/svccmd%1.ini").arg(++serial);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ini);
        f.close();
        m_oldSettings = qgetenv("RYHMI_SETTINGS");
        qputenv("RYHMI_SETTINGS", path.toLocal8Bit());

        base = new CountingBase(QStringLiteral("KovVarSvc"));
        functions = new ryKovVarFunctions(base);
        common = new RyKovVarSvcCommon(functions);
    }
    ~OfflineService()
    {
        // As the service stops: no reports to the access object once it is gone.
        base->unregisterToPLCState(functions);
        delete common;
        delete functions;
        delete base;
        for (const QString& t : m_targets) {
            KOVSim::removeTarget(t);
        }
        qputenv("RYHMI_SETTINGS", m_oldSettings);
    }
    OfflineService(const OfflineService&) = delete;
    OfflineService& operator=(const OfflineService&) = delete;

    KOVSim::PlcPtr plc;
    CountingBase* base = nullptr;
    ryKovVarFunctions* functions = nullptr;
    RyKovVarSvcCommon* common = nullptr;

private:
    static constexpr const char* kProgram = R"({
  "format": "kovsim-plc-program/1",
  "name": "command context test",
  "blocks": [ { "number": 1, "name": "Data", "optimized": false,
                "members": [ { "name": "w", "type": "WORD", "offset": 0 } ] } ],
  "running": true
})";
    QTemporaryDir m_dir;
    QByteArray m_oldSettings;
    QStringList m_targets;
};

// All of the service's traces on while it lives, the communication base's
// too, collected in `capture`.
struct AllTraces : rykovvartest::AllTraces
{
    AllTraces() : rykovvartest::AllTraces({"RyKovVarService", "ryKOVBase"}) {}
};

using rykovvartest::traced;

// A text of another module (the communication base) that holds `part`.
bool otherModuleTraced(const RyTrcCapture& capture, const std::string& part)
{
    for (const RyTrcEntry& e : capture.entries()) {
        if (e.module != "RyKovVarService" && e.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

QByteArray readRequestBytes(qint32 version, const QString& target, const QString& var)
{
    QByteArray bytes;
    Stream out(&bytes, QIODevice::WriteOnly);
    out.s << version << target << var;
    return bytes;
}

} // namespace

// ---------------------------------------------------------------------------
// Stream records

TEST(SingleRecords, ReadRequestBytesAsWritten)
{
    // version 1, "P1", "MW2": QString as a 32-bit byte count of UTF-16 big-endian
    const QByteArray expected =
        bytesOf({0, 0, 0, 1, 0, 0, 0, 4, 0, 'P', 0, '1', 0, 0, 0, 6, 0, 'M', 0, 'W', 0, '2'});
    RyKovVarSingleReadRequestItem item;
    item.target = QStringLiteral("P1");
    item.varString = QStringLiteral("MW2");
    QByteArray bytes;
    {
        Stream out(&bytes, QIODevice::WriteOnly);
        int code = -1;
        item.exportItem(out.s, code);
        EXPECT_EQ(1, code);
    }
    EXPECT_EQ(expected, bytes);

    RyKovVarSingleReadRequestItem back;
    Stream in(expected);
    int code = 1;
    back.importItem(in.s, code);
    EXPECT_EQ(1, code);
    EXPECT_EQ(QStringLiteral("P1"), back.target);
    EXPECT_EQ(QStringLiteral("MW2"), back.varString);
}

TEST(SingleRecords, ReplyCarriesTheQt4TypeNumber)
{
    // version 2, then the variant: type 133 (unsigned short), null flag 0, value 0x1234
    const QByteArray expected = bytesOf({0, 0, 0, 2, 0, 0, 0, 133, 0, 0x12, 0x34});
    QByteArray bytes;
    {
        Stream out(&bytes, QIODevice::WriteOnly);
        int code = 2;
        RyKovVarSingleReadReplyItem(QVariant::fromValue<ushort>(0x1234)).exportItem(out.s, code);
        EXPECT_EQ(2, code);
    }
    EXPECT_EQ(expected, bytes);
}

// Every variant a read produces reaches the client under the Qt 4 type
// number of its type.
TEST(SingleRecords, ReplyTypeNumbersOfEveryReadVariant)
{
    const std::vector<std::pair<QVariant, quint32>> rows = {
        {QVariant(true), 1},
        {QVariant::fromValue<ushort>(1), 133},
        {QVariant::fromValue<ulong>(1), 132},
        {QVariant::fromValue<qulonglong>(1), 5},
        {QVariant::fromValue<short>(1), 130},
        {QVariant::fromValue<long>(1), 129},
        {QVariant::fromValue<qlonglong>(1), 4},
        {QVariant::fromValue<float>(1.0f), 135},
        {QVariant(1.0), 6},
        {QVariant(QDateTime(QDate(2023, 10, 5), QTime(14, 30))), 16},
        {QVariant(QByteArray("x")), 12},
        {QVariant(QStringLiteral("x")), 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first.typeName());
        QByteArray bytes;
        {
            Stream out(&bytes, QIODevice::WriteOnly);
            int code = -1;
            RyKovVarSingleReadReplyItem(row.first).exportItem(out.s, code);
            EXPECT_EQ(2, code);
        }
        ASSERT_GE(bytes.size(), 8);
        EXPECT_EQ(bytesOf({0, 0, 0, 2}), bytes.left(4));
        Stream in(bytes.mid(4));
        quint32 type = 0;
        in.s >> type;
        EXPECT_EQ(row.second, type);
    }
}

struct ImportRow
{
    const char* name;
    QByteArray payload;
    int codeIn;
    int codeOut;
    QString target; // expected after the import
    QString var;
};

TEST(SingleRecords, ImportFollowsTheStreamCode)
{
    const QByteArray v1 = readRequestBytes(1, QStringLiteral("PLC1"), QStringLiteral("DB1.DBW0"));
    const QByteArray v2 = readRequestBytes(2, QStringLiteral("PLC1"), QStringLiteral("DB1.DBW0"));
    const std::vector<ImportRow> rows = {
        {"code -1 reads the record", v1, -1, 1, QStringLiteral("PLC1"), QStringLiteral("DB1.DBW0")},
        {"code 1 reads the record", v1, 1, 1, QStringLiteral("PLC1"), QStringLiteral("DB1.DBW0")},
        {"code 0 reads nothing and resets", v1, 0, 0, QString(), QString()},
        {"code of another record", v1, 3, -1, QStringLiteral("old"), QStringLiteral("old")},
        {"stored version differs", v2, -1, -1, QStringLiteral("old"), QStringLiteral("old")},
        {"stored version differs from code", v2, 1, -1, QStringLiteral("old"), QStringLiteral("old")},
        {"empty payload", QByteArray(), -1, -1, QStringLiteral("old"), QStringLiteral("old")},
        {"truncated in the name", v1.left(v1.size() - 1), 1, -1, QStringLiteral("old"),
         QStringLiteral("old")},
        {"huge text length", bytesOf({0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFE}), 1, -1, QStringLiteral("old"),
         QStringLiteral("old")},
    };
    for (const ImportRow& row : rows) {
        SCOPED_TRACE(row.name);
        RyKovVarSingleReadRequestItem item;
        item.target = QStringLiteral("old");
        item.varString = QStringLiteral("old");
        Stream in(row.payload);
        int code = row.codeIn;
        item.importItem(in.s, code);
        EXPECT_EQ(row.codeOut, code);
        EXPECT_EQ(row.target, item.target);
        EXPECT_EQ(row.var, item.varString);
        EXPECT_EQ(1, item.version);
    }
}

TEST(SingleRecords, WriteRequestRefusesEveryTruncation)
{
    QByteArray full;
    {
        Stream out(&full, QIODevice::WriteOnly);
        out.s << qint32(3) << QStringLiteral("PLC1") << QStringLiteral("DB1.DBW0") << QVariant(4660);
    }
    for (int len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        RyKovVarSingleWriteRequestItem item;
        Stream in(full.left(len));
        int code = 3;
        item.importItem(in.s, code);
        EXPECT_EQ(-1, code);
        EXPECT_TRUE(item.target.isEmpty());
        EXPECT_EQ(QVariant(QString()), item.value);
    }
    RyKovVarSingleWriteRequestItem item;
    Stream in(full);
    int code = -1;
    item.importItem(in.s, code);
    EXPECT_EQ(3, code);
    EXPECT_EQ(QVariant(4660), item.value);

    // Code 0: defaults, the value a string variant holding an empty text.
    RyKovVarSingleWriteRequestItem reset = item;
    Stream again(full);
    code = 0;
    reset.importItem(again.s, code);
    EXPECT_EQ(0, code);
    EXPECT_TRUE(reset.varString.isEmpty());
    EXPECT_EQ(QMetaType::QString, reset.value.typeId());
}

// The walks accept the requests clients write, with every value type a write
// can carry, and what they accept reads back through the record unchanged.
TEST(SingleRecords, WalksAcceptWhatClientsWrite)
{
    const std::vector<QVariant> values = {
        QVariant(true),
        QVariant(int(-3)),
        QVariant(uint(3)),
        QVariant(qlonglong(-4)),
        QVariant(qulonglong(4)),
        QVariant(2.5),
        QVariant(QChar(u'x')),
        QVariant(QStringLiteral("text")),
        QVariant(QStringList{QStringLiteral("x"), QStringLiteral("y")}),
        QVariant(QByteArray("\x00\x01", 2)),
        QVariant(QDate(2024, 2, 29)),
        QVariant(QTime(1, 2, 3, 4)),
        QVariant(QDateTime(QDate(2024, 2, 29), QTime(1, 2, 3))),
        QVariant(QVariantList{QVariant(1), QVariant(QVariantList{})}),
        QVariant(QVariantMap{{QStringLiteral("k"), QVariant(1)}}),
        QVariant(QVariantHash{{QStringLiteral("h"), QVariant(2)}}),
        QVariant::fromValue<short>(-5),
        QVariant::fromValue<ushort>(5),
        QVariant::fromValue<uchar>(200),
        QVariant::fromValue<signed char>(-2),
        QVariant::fromValue<float>(1.5f),
        QVariant::fromValue<long>(-6),
        QVariant::fromValue<ulong>(6),
        QVariant(),
    };
    for (const QVariant& value : values) {
        SCOPED_TRACE(value.typeName() != nullptr ? value.typeName() : "invalid");
        QByteArray bytes;
        {
            Stream out(&bytes, QIODevice::WriteOnly);
            out.s << qint32(3) << QStringLiteral("PLC1") << QStringLiteral("DB1.DBW0") << value;
        }
        ASSERT_TRUE(RyKovVarSingleCmd::isWellFormedWriteRequest(bytes));
        RyKovVarSingleWriteRequestItem item;
        Stream in(bytes);
        int code = -1;
        item.importItem(in.s, code);
        EXPECT_EQ(3, code);
        EXPECT_EQ(value, item.value);
    }
    const QByteArray read = readRequestBytes(1, QStringLiteral("PLC1"), QStringLiteral("DB1.DBW0"));
    EXPECT_TRUE(RyKovVarSingleCmd::isWellFormedReadRequest(read));
    EXPECT_FALSE(RyKovVarSingleCmd::isWellFormedWriteRequest(read)) << "a write needs its value";
    for (int len = 0; len < read.size(); ++len)
        EXPECT_FALSE(RyKovVarSingleCmd::isWellFormedReadRequest(read.left(len))) << len;
}

TEST(SingleRecords, ExportRefusesCodesOtherThanMinusOneAndTheVersion)
{
    for (int codeIn : {0, 1, 3, 99}) {
        SCOPED_TRACE(codeIn);
        QByteArray bytes;
        Stream out(&bytes, QIODevice::WriteOnly);
        int code = codeIn;
        RyKovVarSingleReadReplyItem(QVariant(1)).exportItem(out.s, code);
        EXPECT_EQ(-1, code);
        EXPECT_TRUE(bytes.isEmpty());
    }
}

// ---------------------------------------------------------------------------
// Diagnostic text

TEST(QVariantToTraceString, TextByType)
{
    const std::vector<std::pair<QVariant, QString>> rows = {
        {QVariant(), QStringLiteral("invalid type")},
        {QVariant(true), QStringLiteral("Type 1, Bool - true")},
        {QVariant(false), QStringLiteral("Type 1, Bool - false")},
        {QVariant(QByteArray("\x01\x02\xFF", 3)), QStringLiteral("type 12, ByteArray [3] - 0x0102ff")},
        {QVariant(QStringLiteral("abc")), QStringLiteral("abc")},
        {QVariant(42), QStringLiteral("Type 2 - 0x3432")},
        {QVariant::fromValue<ulong>(7), QStringLiteral("Type 132 - 0x37")},
        {QVariant::fromValue<ushort>(7), QStringLiteral("Type 133 - 0x37")},
        {QVariant(QDateTime(QDate(2023, 10, 5), QTime(14, 30, 59, 123))),
         QStringLiteral("Type 16, QDateTime - M10d5y202314:30:59.123")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.second, qVariantToTraceString(row.first));
    }
}

// The type number of a trace text is the one a client finds on the wire: the
// version-12 stream writes Qt 4's numbers, which Qt 6 moved for every type
// from void* on, not only for the few the service produces itself.
TEST(QVariantToTraceString, TypeNumbersAreTheOnesTheStreamWrites)
{
    const std::vector<std::pair<const char*, QVariant>> rows = {
        {"short", QVariant::fromValue<short>(-2)},
        {"long", QVariant::fromValue<long>(-3)},
        {"char", QVariant::fromValue<char>('c')},
        {"unsigned long", QVariant::fromValue<ulong>(4)},
        {"unsigned short", QVariant::fromValue<ushort>(5)},
        {"unsigned char", QVariant::fromValue<uchar>(6)},
        {"float", QVariant::fromValue<float>(1.5f)},
        {"signed char", QVariant::fromValue<signed char>(7)},
        {"JSON value", QVariant::fromValue(QJsonValue(8))},
        {"long long", QVariant::fromValue<qlonglong>(9)},
        {"unsigned int", QVariant(10u)},
        {"double", QVariant(0.5)},
        {"list", QVariant(QVariantList{1})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        QByteArray bytes;
        {
            Stream out(&bytes, QIODevice::WriteOnly);
            out.s << row.second;
            ASSERT_EQ(QDataStream::Ok, out.s.status());
        }
        Stream in(bytes);
        quint32 wireType = 0;
        in.s >> wireType;
        const QString text = qVariantToTraceString(row.second);
        EXPECT_TRUE(text.startsWith(QStringLiteral("Type %1 - 0x").arg(wireType))) << text.toStdString();
    }
}

// ---------------------------------------------------------------------------
// Command context

TEST(SvcCommon, TargetSplitAndLogin)
{
    const std::vector<std::tuple<QString, QString, QString>> rows = {
        {QStringLiteral("PLC1:abc"), QStringLiteral("PLC1"), QStringLiteral("abc")},
        {QStringLiteral("P:abc"), QStringLiteral("P:abc"), QString()},
        {QStringLiteral(":abc"), QStringLiteral(":abc"), QString()},
        {QStringLiteral("PLC1"), QStringLiteral("PLC1"), QString()},
        {QStringLiteral("PL:a:b"), QStringLiteral("PL"), QStringLiteral("a:b")},
        {QString(), QString(), QString()},
    };
    for (const auto& row : rows) {
        QString name = QStringLiteral("x");
        QString rest = QStringLiteral("x");
        RyKovVarSvcCommon::splitTarget(std::get<0>(row), name, rest);
        EXPECT_EQ(std::get<1>(row), name) << std::get<0>(row).toStdString();
        EXPECT_EQ(std::get<2>(row), rest) << std::get<0>(row).toStdString();
    }
    KOV::LoginData login;
    login.m_loginMode = 0;
    login.m_flag = 9;
    RyKovVarSvcCommon::fillLoginData(login);
    EXPECT_EQ(2, login.m_loginMode);
    EXPECT_EQ(std::string(RYKOVVAR_PRODUCT_NAME), login.m_productName.str());
    EXPECT_EQ(std::string("RyKovVarSvc"), login.m_applicationName.str());
    EXPECT_TRUE(login.m_userName.is_empty());
    EXPECT_TRUE(login.m_password.is_empty());
    EXPECT_EQ(0, login.m_flag);
}

TEST(SvcCommon, WithoutAccessObjectNothingConnects)
{
    RyKovVarSvcCommon none;
    EXPECT_EQ(nullptr, none.getRyKovBase());
    EXPECT_EQ(nullptr, none.getKovVarFunctions());
    EXPECT_EQ(kGeneric, none.EnsureOnline(QStringLiteral("PLC1")));
    EXPECT_EQ(kGeneric, none.ConnectToPlcUseMyBase(QStringLiteral("PLC1")));
    RyKovVarSvcCommon nullFunctions(nullptr);
    EXPECT_EQ(kGeneric, nullFunctions.EnsureOnline(QStringLiteral("PLC1")));
}

struct OnlineRow
{
    const char* target;
    long offline;    // EnsureOnline while offline
    bool connects;   // online afterwards
    bool registered; // the access object registered for PLC states
};

TEST(SvcCommon, EnsureOnlineByTarget)
{
    // "P" is a known target too: a split at index 1 would wrongly reach it.
    const std::vector<OnlineRow> rows = {
        {"PLC1:abc", 0, true, true},
        {"P:abc", kNotConnected, false, true},
        {"PLC1", 0, true, true},
        {"PLC1:TEST_x", kNotConnected, false, false},
        {"NOPE", kNotConnected, false, true},
    };
    for (const OnlineRow& row : rows) {
        SCOPED_TRACE(row.target);
        OfflineService fx({QStringLiteral("PLC1"), QStringLiteral("P")});
        EXPECT_EQ(fx.base, fx.common->getRyKovBase());
        EXPECT_EQ(fx.functions, fx.common->getKovVarFunctions());
        const QString target = QString::fromLatin1(row.target);
        EXPECT_EQ(row.offline, fx.common->EnsureOnline(target));
        EXPECT_EQ(row.connects, fx.base->isOnline());
        EXPECT_EQ(row.connects ? 1 : 0, fx.plc->sessionCount());
        EXPECT_EQ(row.registered ? 1 : 0, fx.base->registrations.load());

        // Online, every target answers 0 and selects nothing.
        if (!fx.base->isOnline()) {
            ASSERT_EQ(0, fx.common->EnsureOnline(QStringLiteral("PLC1")));
        }
        EXPECT_EQ(0, fx.common->EnsureOnline(target));
        EXPECT_EQ(1, fx.plc->sessionCount());
    }
}

TEST(SvcCommon, FailedConnectsRegisterTheObserverOnce)
{
    OfflineService fx;
    fx.plc->setRefuseConnects(true);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kNotConnected, fx.common->EnsureOnline(QStringLiteral("PLC1")));
    }
    EXPECT_LT(fx.common->ConnectToPlcUseMyBase(QStringLiteral("PLC1")), 0);
    EXPECT_FALSE(fx.base->isOnline());
    EXPECT_EQ(1, fx.base->registrations.load());

    fx.plc->setRefuseConnects(false);
    EXPECT_EQ(0, fx.common->EnsureOnline(QStringLiteral("PLC1")));
    EXPECT_TRUE(fx.base->isOnline());
    EXPECT_EQ(1, fx.base->registrations.load());

    // Reconnect after a session loss: still one registration.
    fx.plc->dropSessions();
    EXPECT_FALSE(fx.base->isOnline());
    EXPECT_EQ(0, fx.common->EnsureOnline(QStringLiteral("PLC1")));
    EXPECT_EQ(1, fx.base->registrations.load());
}

TEST(SvcCommon, ConcurrentFirstRequestsConnectOnce)
{
    OfflineService fx;
    constexpr int kThreads = 8;
    std::vector<long> results(kThreads, -2);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            results[i] = fx.common->EnsureOnline(QStringLiteral("PLC1"));
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (long r : results) {
        EXPECT_EQ(0, r);
    }
    EXPECT_EQ(1, fx.plc->sessionCount());
    EXPECT_EQ(1, fx.base->registrations.load());
}

struct OnlineTraceRow
{
    const char* target;
    std::vector<std::pair<std::string, unsigned int>> texts; // exact texts of the service and their codes
    const char* baseText;                                    // what the base was asked to connect
    bool restGiven;                                          // a rest reached the base
};

// The connection name and the rest that reach the base, and what the context
// traces on the way, offline and then online.
TEST(SvcCommon, EnsureOnlineTracesAndWhatReachesTheBase)
{
    const std::string p = "RyKovVarService RyKovVarSvcCommon::";
    const std::vector<OnlineTraceRow> rows = {
        {"PLC1:abc",
         {{p + "EnsureOnline() isOnline() = false", 0x20100001u},
          {p + "EnsureOnline -->ConnectToPlcUseMyBase(PLC1:abc)", 0x20100001u}},
         "connected to \"PLC1\"",
         true},
        {"PLC1",
         {{p + "EnsureOnline() isOnline() = false", 0x20100001u},
          {p + "EnsureOnline -->ConnectToPlcUseMyBase(PLC1)", 0x20100001u}},
         "connected to \"PLC1\"",
         false},
        {"P:abc",
         {{p + "EnsureOnline -->ConnectToPlcUseMyBase(P:abc)", 0x20100001u},
          {p + "ConnectToPlcUseMyBase(): Connection to PLC failed ---> lRetVal=0x80000101", 0x401u}},
         "\"P:abc\"",
         false},
        {"PLC1:TEST_x", {{p + "EnsureOnline() isOnline() = false", 0x20100001u}}, nullptr, false},
    };
    for (const OnlineTraceRow& row : rows) {
        SCOPED_TRACE(row.target);
        OfflineService fx({QStringLiteral("PLC1"), QStringLiteral("P")});
        AllTraces traces;
        const QString target = QString::fromLatin1(row.target);
        fx.common->EnsureOnline(target);
        EXPECT_TRUE(traced(traces.capture, p + "EnsureOnline -->Target: " + row.target + ", m_pRyKovBase=",
                           0x20000101u, true));
        for (const auto& t : row.texts) {
            EXPECT_TRUE(traced(traces.capture, t.first, t.second));
        }
        if (row.baseText != nullptr) {
            EXPECT_TRUE(otherModuleTraced(traces.capture, row.baseText));
            EXPECT_EQ(row.restGiven, otherModuleTraced(traces.capture, ", rest abc"));
        } else {
            // A test target reaches no connect: only the context's own texts.
            EXPECT_TRUE(traced(traces.capture, p + "EnsureOnline(): ", 0x20100001u, true));
            bool germanTextNamesTarget = false;
            for (const std::string& text : traces.capture.texts()) {
                germanTextNamesTarget |=
                    text.find("Testziel") != std::string::npos && text.find(row.target) != std::string::npos;
            }
            EXPECT_TRUE(germanTextNamesTarget);
            EXPECT_FALSE(otherModuleTraced(traces.capture, "ryKOVBase::connect()"));
        }
        if (!fx.base->isOnline()) {
            EXPECT_TRUE(traced(traces.capture, p + "EnsureOnline(): ", 0x401u, true));
            ASSERT_EQ(0, fx.common->EnsureOnline(QStringLiteral("PLC1")));
        }
        traces.capture.clear();
        EXPECT_EQ(0, fx.common->EnsureOnline(target));
        EXPECT_TRUE(traced(traces.capture, p + "EnsureOnline() isOnline() = true", 0x20400001u));
    }
}
