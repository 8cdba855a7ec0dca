// The command context, the single read and write commands and their stream
// records. The single read takes its request's fields straight from the
// walked bytes (RyKovVarSingleCmd::decodeReadRequest, the same fields as the
// record's importItem) and writes the reply record of a word, byte, bit or
// scalar as the batch road writes its values (ryKovVarEncodeReadValue, the
// same bytes as the record's exportItem of the converted variant); other
// values, and every value while a value trace is on, take the conversion to a
// QVariant and the streamers.
#include "rykovvarsvccmd.h"

#include "rykovvaraccessdata.h"
#include "rykovvarbatch.h"
#include "rykovvarfunctions.h"
#include "rykovvarresults.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvcsinglecodec.h"
#include "rykovvartrace.h"

#include "kov.h"
#include "rykovbase.h"

#include <QDateTime>
#include <QMutexLocker>

RYKOVVAR_TRACE_FILE("rykovvarsvccmd");

namespace {

// Level 0, "Service" and "trace Parameters".
constexpr unsigned int kTrcParamsL0 = 0x00000101;
// Level 0, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL0 = 0x00000401;
// Level 0, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L0 = 0x00100001;
// Level 2, "Service" and "trace Parameters".
constexpr unsigned int kTrcParamsL2 = 0x20000101;
// Level 2, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L2 = 0x20100001;
// Level 2, "Service" and "internals prio2".
constexpr unsigned int kTrcPrio2L2 = 0x20200001;
// Level 2, "Service" and "internals prio3".
constexpr unsigned int kTrcPrio3L2 = 0x20400001;

// Trace formats print result codes as 8 hex digits.
unsigned long hex32(long v)
{
    return static_cast<unsigned long>(static_cast<quint32>(v));
}

// Qt 6 moved the core types that Qt 4 numbered from 128 on (void*, long,
// short, char, unsigned long, unsigned short, unsigned char, float, ...) down
// by 97; traces speak the numbers that clients and the version-12 wire know.
int qt4TypeNumber(int qt6Type)
{
    constexpr int kQt4FirstExtCoreType = 128;
    constexpr int kQt6Shift = 97;
    if (qt6Type >= kQt4FirstExtCoreType - kQt6Shift && qt6Type <= QMetaType::LastCoreType) {
        return qt6Type + kQt6Shift;
    }
    return qt6Type;
}

} // namespace

// ---------------------------------------------------------------------------
// Diagnostic text of a variant

QString qVariantToTraceString(const QVariant& v)
{
    const int type = qt4TypeNumber(v.typeId());
    switch (type) {
    case QMetaType::UnknownType:
        return QStringLiteral("invalid type");
    case QMetaType::Bool:
        return QStringLiteral("Type %1, Bool - %2")
            .arg(type)
            .arg(v.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
    case QMetaType::QString:
        return v.toString();
    case QMetaType::QByteArray: {
        const QByteArray bytes = v.toByteArray();
        return QStringLiteral("type %1, ByteArray [%2] - 0x%3")
            .arg(type)
            .arg(bytes.size())
            .arg(QString::fromLatin1(bytes.toHex()));
    }
    case QMetaType::QBitArray:
        return QStringLiteral("BitArray - trace todo");
    case QMetaType::QDateTime:
        return QStringLiteral("Type %1, QDateTime - %2")
            .arg(type)
            .arg(v.toDateTime().toString(QStringLiteral("'M'M'd'd'y'yyyyhh:mm:ss.zzz")));
    default:
        return QStringLiteral("Type %1 - 0x%2").arg(type).arg(QString::fromLatin1(v.toByteArray().toHex()));
    }
}

// ---------------------------------------------------------------------------
// Versioned stream records

namespace {

// Common head of every import: 0 resets without reading, a code other than
// -1 and the version is refused, otherwise the stored version must match.
// Returns true when the fields are to be read.
bool importHead(QDataStream& stream, int& streamCode, int version)
{
    if (streamCode != -1 && streamCode != version) {
        streamCode = -1;
        return false;
    }
    qint32 stored = 0;
    stream >> stored;
    if (stream.status() != QDataStream::Ok || stored != version) {
        streamCode = -1;
        return false;
    }
    return true;
}

// A record is only taken over when every field was read intact: a truncated
// or damaged payload must not turn into a request with empty or zero fields.
bool importTail(QDataStream& stream, int& streamCode, int version)
{
    if (stream.status() != QDataStream::Ok) {
        streamCode = -1;
        return false;
    }
    streamCode = version;
    return true;
}

bool exportHead(QDataStream& stream, int& streamCode, int version)
{
    if (streamCode != -1 && streamCode != version) {
        streamCode = -1;
        return false;
    }
    streamCode = version;
    stream << static_cast<qint32>(version);
    return true;
}

} // namespace

RyKovVarSingleReadRequestItem::RyKovVarSingleReadRequestItem() : version(Version) {}

// Not on the command's road (decodeReadRequest reads the request): kept as
// the tests' reference for the record's rules.
QDataStream& RyKovVarSingleReadRequestItem::importItem(QDataStream& stream, int& streamCode)
{
    if (streamCode == 0) {
        target.clear();
        varString.clear();
        return stream;
    }
    if (!importHead(stream, streamCode, version)) {
        return stream;
    }
    QString t, n;
    stream >> t >> n;
    if (importTail(stream, streamCode, version)) {
        target = t;
        varString = n;
    }
    return stream;
}

QDataStream& RyKovVarSingleReadRequestItem::exportItem(QDataStream& stream, int& streamCode) const
{
    if (exportHead(stream, streamCode, version)) {
        stream << target << varString;
    }
    return stream;
}

RyKovVarSingleReadReplyItem::RyKovVarSingleReadReplyItem() : version(Version) {}

RyKovVarSingleReadReplyItem::RyKovVarSingleReadReplyItem(const QVariant& v) : version(Version), value(v) {}

QDataStream& RyKovVarSingleReadReplyItem::exportItem(QDataStream& stream, int& streamCode) const
{
    if (exportHead(stream, streamCode, version)) {
        stream << value;
    }
    return stream;
}

QDataStream& RyKovVarSingleReadReplyItem::importItem(QDataStream& stream, int& streamCode)
{
    if (streamCode == 0) {
        value = QVariant();
        return stream;
    }
    if (!importHead(stream, streamCode, version)) {
        return stream;
    }
    QVariant v;
    stream >> v;
    if (importTail(stream, streamCode, version)) {
        value = v;
    }
    return stream;
}

RyKovVarSingleWriteRequestItem::RyKovVarSingleWriteRequestItem() : version(Version), value(QString()) {}

QDataStream& RyKovVarSingleWriteRequestItem::importItem(QDataStream& stream, int& streamCode)
{
    if (streamCode == 0) {
        target.clear();
        varString.clear();
        value = QVariant(QString());
        return stream;
    }
    if (!importHead(stream, streamCode, version)) {
        return stream;
    }
    QString t, n;
    QVariant v;
    stream >> t >> n >> v;
    if (importTail(stream, streamCode, version)) {
        target = t;
        varString = n;
        value = v;
    }
    return stream;
}

QDataStream& RyKovVarSingleWriteRequestItem::exportItem(QDataStream& stream, int& streamCode) const
{
    if (exportHead(stream, streamCode, version)) {
        stream << target << varString << value;
    }
    return stream;
}

// ---------------------------------------------------------------------------
// Command context

RyKovVarSvcCommon::RyKovVarSvcCommon()
    : m_pRyKovBase(nullptr), m_pKovVarFunctions(nullptr), m_bRegisteredToPLCState(false)
{
}

RyKovVarSvcCommon::RyKovVarSvcCommon(ryKovVarFunctions* pKovVarFunctions)
    : m_pRyKovBase(pKovVarFunctions ? pKovVarFunctions->getKovBase() : nullptr),
      m_pKovVarFunctions(pKovVarFunctions), m_bRegisteredToPLCState(false)
{
}

RyKovVarSvcCommon::~RyKovVarSvcCommon()
{
    m_pRyKovBase = nullptr;
    m_pKovVarFunctions = nullptr;
}

long RyKovVarSvcCommon::EnsureOnline(const QString& target)
{
    RYKOVVAR_TRACE(kTrcParamsL2, "%s RyKovVarSvcCommon::EnsureOnline -->Target: %s, m_pRyKovBase=%p",
                   RYKOVVAR_QS(target), static_cast<const void*>(m_pRyKovBase));
    if (m_pRyKovBase == nullptr) {
        return RyKovVarSvcResult::Generic;
    }
    if (m_pRyKovBase->isOnline()) {
        RYKOVVAR_TRACE(kTrcPrio3L2, "%s RyKovVarSvcCommon::EnsureOnline() isOnline() = true");
        return 0;
    }

    // Requests that find the base offline together connect it once: the
    // first one connects, the others find it online once they get the lock.
    QMutexLocker lock(&m_connectMutex);
    if (m_pRyKovBase->isOnline()) {
        RYKOVVAR_TRACE(kTrcPrio3L2, "%s RyKovVarSvcCommon::EnsureOnline() isOnline() = true");
        return 0;
    }
    RYKOVVAR_TRACE(kTrcPrio1L2, "%s RyKovVarSvcCommon::EnsureOnline() isOnline() = false");

    long connectResult = 0;
    if (target.contains(QStringLiteral(":TEST_"))) {
        RYKOVVAR_TRACE(kTrcPrio1L2,
                       "%s RyKovVarSvcCommon::EnsureOnline(): Ziel %s ist ein Testziel - es wird keine "
                       "Verbindung zur Steuerung aufgebaut",
                       RYKOVVAR_QS(target));
        connectResult = RyKovVarSvcResult::NoSessionResolve;
    } else {
        RYKOVVAR_TRACE(kTrcPrio1L2, "%s RyKovVarSvcCommon::EnsureOnline -->ConnectToPlcUseMyBase(%s)",
                       RYKOVVAR_QS(target));
        connectResult = connectLocked(target);
        if (connectResult == 0) {
            return 0;
        }
    }
    RYKOVVAR_TRACE(kTrcErrorL0,
                   "%s RyKovVarSvcCommon::EnsureOnline(): no connection to target %s ---> lRetVal=0x%08lx",
                   RYKOVVAR_QS(target), hex32(connectResult));
    return RyKovVarSvcResult::ConnectFailed;
}

long RyKovVarSvcCommon::ConnectToPlcUseMyBase(const QString& target)
{
    if (m_pRyKovBase == nullptr) {
        return RyKovVarSvcResult::Generic;
    }
    QMutexLocker lock(&m_connectMutex);
    return connectLocked(target);
}

void RyKovVarSvcCommon::splitTarget(const QString& target, QString& name, QString& rest)
{
    // A colon at index 0 or 1 belongs to the name (a one-letter name such as
    // "P:abc" is kept whole).
    const qsizetype colon = target.indexOf(QLatin1Char(':'));
    if (colon > 1) {
        name = target.left(colon);
        rest = target.mid(colon + 1);
    } else {
        name = target;
        rest.clear();
    }
}

void RyKovVarSvcCommon::fillLoginData(KOV::LoginData& login)
{
    login.m_loginMode = 2;
    login.m_productName = KOV::String(RYKOVVAR_PRODUCT_NAME);
    login.m_applicationName = KOV::String("RyKovVarSvc");
    login.m_userName = KOV::String("");
    login.m_password = KOV::String("");
    login.m_flag = 0;
}

long RyKovVarSvcCommon::connectLocked(const QString& target)
{
    if (m_pRyKovBase == nullptr) {
        return RyKovVarSvcResult::Generic;
    }

    QString name;
    QString rest;
    splitTarget(target, name, rest);

    KOV::LoginData login;
    fillLoginData(login);

    const QByteArray nameBytes = name.toLatin1();
    const QByteArray restBytes = rest.toLatin1();
    const long lRetVal = m_pRyKovBase->connect(nameBytes.constData(), static_cast<int>(name.size()),
                                               restBytes.constData(), static_cast<int>(rest.size()), login);
    if (lRetVal < 0) {
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "%s RyKovVarSvcCommon::ConnectToPlcUseMyBase(): Connection to PLC failed ---> "
                       "lRetVal=0x%08lx",
                       hex32(lRetVal));
    }

    // The base keeps its observers across reconnects, so the variable-access
    // object is registered on the first attempt only.
    if (!m_bRegisteredToPLCState && m_pKovVarFunctions != nullptr) {
        m_pRyKovBase->registerToPLCState(m_pKovVarFunctions);
        m_bRegisteredToPLCState = true;
    }
    return lRetVal;
}

// ---------------------------------------------------------------------------
// Single read and write commands

namespace {

// Reads the request record of a single read or write from its payload; false
// when the payload gives no stream, its bytes do not pass the request's walk,
// or the record is refused. Code 0 reads nothing, so it needs no walk.
template <class Request>
bool importRequest(const QByteArray& in, int streamCodeImport, Request& request,
                   bool (*isWellFormed)(const QByteArray&))
{
    if (streamCodeImport != 0 && !isWellFormed(in)) {
        return false;
    }
    bool ok = false;
    RyKovVarDataQBAInStreamer inStreamer(in, &ok);
    if (!ok || inStreamer.getStream() == nullptr) {
        return false;
    }
    int streamCode = streamCodeImport;
    request.importItem(*inStreamer.getStream(), streamCode);
    return streamCode != -1;
}

// The single read reply (version 2, then the value's variant) for the values
// the batch road writes without a QVariant; false, and <out> untouched, for
// the others (ryKovVarEncodeReadValue).
bool encodeReadReply(const KOV::Value& value, QByteArray& out)
{
    QByteArray bytes;
    bool written = false;
    {
        ryKovVarReplyWriter reply(bytes, 32);
        reply.u32(static_cast<quint32>(RyKovVarSingleReadReplyItem::Version));
        written = ryKovVarEncodeReadValue(value, reply, nullptr);
    }
    if (written)
        out = bytes;
    return written;
}

// The reply record of the converted variant through Qt's stream operators;
// false, with stream code 0, when the reply stream cannot be set up.
bool exportReadReply(const QVariant& value, QByteArray& out, int& rStreamCodeExport)
{
    rStreamCodeExport = RyKovVarSingleReadReplyItem::Version;
    bool ok = false;
    RyKovVarDataQBAOutStreamer outStreamer(&out, &ok);
    if (!ok || outStreamer.getStream() == nullptr) {
        rStreamCodeExport = 0;
        return false;
    }
    RyKovVarSingleReadReplyItem reply(value);
    reply.exportItem(*outStreamer.getStream(), rStreamCodeExport);
    return true;
}

void traceReadValue(const QVariant& value)
{
    // The value's text costs more than the read: only for the trace.
    if (!ryKovVarSvcTrcIsActive(0x20000000u, 0x00200001u)) {
        return;
    }
    const QString text = qVariantToTraceString(value);
    if (text.size() > 100) {
        RYKOVVAR_TRACE(kTrcPrio2L2, "%s RyKovVarSvcReadWriteCmd::singleReadSync(): value = %.100s...",
                       RYKOVVAR_QS(text));
    } else {
        RYKOVVAR_TRACE(kTrcPrio2L2, "%s RyKovVarSvcReadWriteCmd::singleReadSync(): value = %s",
                       RYKOVVAR_QS(text));
    }
}

// Reads the variable of the online target and writes its reply record: a
// word, byte, bit or scalar straight from the library's value (the record as
// its exportItem writes it) while no value trace is on, any other value
// through the conversion to a QVariant.
long readAndReply(RyKovVarSvcCommon& common, const QString& varString, QByteArray& out,
                  int& rStreamCodeExport)
{
    ryKOVVarAccessData varData;
    varData.setVarName(varString);
    KOV::Value kovValue;
    ryKovVarFunctions* pKOVVarFunctions = common.getKovVarFunctions();
    if (pKOVVarFunctions == nullptr) {
        return -1;
    }
    long lRetVal = pKOVVarFunctions->readVarSync(&varData, &kovValue);
    if (lRetVal < 0) {
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "%s RyKovVarSvcReadWriteCmd::singleReadSync(): "
                       "pKOVVarFunctions->readVarSync() failed ---> lRetVal=0x%08lx",
                       hex32(lRetVal));
        RYKOVVAR_TRACE(kTrcPrio1L0,
                       "%s RyKovVarSvcReadWriteCmd::singleReadSync(): readVarSync() failed ---> "
                       "lRetVal=0x%08lx",
                       hex32(lRetVal));
        return lRetVal;
    }
    if (!ryKovVarSvcTrcIsActive(0x20000000u, 0x00200001u) &&
        !ryKovVarSvcTrcIsActive(0x20000000u, 0x00020001u) && encodeReadReply(kovValue, out)) {
        rStreamCodeExport = RyKovVarSingleReadReplyItem::Version;
        return lRetVal;
    }
    QVariant value;
    lRetVal = pKOVVarFunctions->KovVariant2QVariant(kovValue, value, &varData);
    if (lRetVal < 0) {
        return lRetVal;
    }
    traceReadValue(value);
    return exportReadReply(value, out, rStreamCodeExport) ? lRetVal : -1;
}

// Function number 1 with a command context: the request's fields, the
// target's connection, then the read and its reply.
long singleRead(RyKovVarSvcCommon& common, const QByteArray& in, int streamCodeImport, QByteArray& out,
                int& rStreamCodeExport)
{
    QString target;
    QString varString;
    long lRetVal = 0;
    // The request record's fields as its importItem reads them, taken
    // straight from the walked bytes.
    if (!RyKovVarSingleCmd::decodeReadRequest(in, streamCodeImport, target, varString)) {
        lRetVal = -1;
    } else {
        RYKOVVAR_TRACE(kTrcPrio1L2, "%s RyKovVarSvcReadWriteCmd::singleReadSync(): target=%s, varString=%s",
                       RYKOVVAR_QS(target), RYKOVVAR_QS(varString));
    }
    RYKOVVAR_TRACE(kTrcPrio1L2,
                   "%s RyKovVarSvcReadWriteCmd::singleReadSync(): Streaming out ImportStream -> lRetVal=%ld",
                   lRetVal);
    if (lRetVal < 0) {
        return lRetVal;
    }
    RYKOVVAR_TRACE(kTrcPrio1L2, "%s RyKovVarSvcReadWriteCmd::singleReadSync(): target: %s, varQString = %s",
                   RYKOVVAR_QS(target), RYKOVVAR_QS(varString));
    if (common.EnsureOnline(target) != 0) {
        return RyKovVarSvcResult::ConnectFailed;
    }
    return readAndReply(common, varString, out, rStreamCodeExport);
}

void traceWriteValue(const QVariant& value)
{
    if (!ryKovVarSvcTrcIsActive(0x20000000u, 0x00200001u)) {
        return;
    }
    const QString text = qVariantToTraceString(value);
    if (text.size() > 100) {
        RYKOVVAR_TRACE(kTrcPrio2L2, "%s RyKovVarSvcReadWriteCmd::singleWriteSync(): value = %.100s...",
                       RYKOVVAR_QS(text));
    } else {
        RYKOVVAR_TRACE(kTrcPrio2L2, "%s RyKovVarSvcReadWriteCmd::singleWriteSync(): value = %s",
                       RYKOVVAR_QS(text));
    }
}

// Resolves the variable of the online target, converts the value to the
// library value its address takes and writes it.
long convertAndWrite(RyKovVarSvcCommon& common, const QString& varString, const QVariant& varValue)
{
    ryKOVVarAccessData varData;
    varData.setVarName(varString);
    ryKovVarFunctions* pKOVVarFunctions = common.getKovVarFunctions();
    if (pKOVVarFunctions == nullptr) {
        return -1;
    }
    long lRetVal = pKOVVarFunctions->analyseAddress(&varData);
    if (lRetVal < 0) {
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "%s RyKovVarSvcReadWriteCmd::singleWriteSync(): "
                       "pKOVVarFunctions->analyseAddress() failed ---> lRetVal=0x%08lx",
                       hex32(lRetVal));
        return lRetVal;
    }
    KOV::Value kovValue;
    kovValue.set_empty_value();
    traceWriteValue(varValue);
    lRetVal = pKOVVarFunctions->QVariant2KOVVariant(varValue, kovValue, &varData);
    if (lRetVal < 0) {
        return lRetVal;
    }
    return pKOVVarFunctions->writeVarSync(&varData, &kovValue);
}

// Function number 2 with a command context: the request record, the
// target's connection, then the conversion and the write.
long singleWrite(RyKovVarSvcCommon& common, const QByteArray& in, int streamCodeImport)
{
    QString target;
    QString varString;
    QVariant varValue = QVariant(QString());
    long lRetVal = 0;
    {
        RyKovVarSingleWriteRequestItem request;
        if (!importRequest(in, streamCodeImport, request, &RyKovVarSingleCmd::isWellFormedWriteRequest)) {
            lRetVal = -1;
        } else {
            target = request.target;
            varString = request.varString;
            varValue = request.value;
            RYKOVVAR_TRACE(kTrcPrio1L2,
                           "%s RyKovVarSvcReadWriteCmd::singleWriteSync(): target=%s, varString=%s, "
                           "varValueString=%s",
                           RYKOVVAR_QS(target), RYKOVVAR_QS(varString), RYKOVVAR_QS(varValue.toString()));
        }
    }
    RYKOVVAR_TRACE(kTrcPrio1L2,
                   "%s RyKovVarSvcReadWriteCmd::singleWriteSync(): Streaming out ImportStream -> lRetVal=%ld",
                   lRetVal);
    if (lRetVal < 0) {
        return lRetVal;
    }
    RYKOVVAR_TRACE(kTrcPrio1L2, "%s RyKovVarSvcReadWriteCmd::singleWriteSync(): target: %s, varQString = %s",
                   RYKOVVAR_QS(target), RYKOVVAR_QS(varString));
    if (common.EnsureOnline(target) != 0) {
        return RyKovVarSvcResult::ConnectFailed;
    }
    return convertAndWrite(common, varString, varValue);
}

} // namespace

RyKovVarSvcReadWriteCmd::RyKovVarSvcReadWriteCmd() : m_pKovVarSvcCommon(nullptr) {}

RyKovVarSvcReadWriteCmd::RyKovVarSvcReadWriteCmd(RyKovVarSvcCommon* pKovVarSvcCommon)
    : m_pKovVarSvcCommon(pKovVarSvcCommon)
{
}

RyKovVarSvcReadWriteCmd::~RyKovVarSvcReadWriteCmd()
{
    m_pKovVarSvcCommon = nullptr;
}

long RyKovVarSvcReadWriteCmd::singleReadSync(const QByteArray& in, int streamCodeImport, QByteArray& out,
                                             int& rStreamCodeExport)
{
    RYKOVVAR_TRACE(
        kTrcParamsL0,
        "%s RyKovVarSvcReadWriteCmd::singleReadSync(): streamCodeImport=%d, m_pKovVarSvcCommon=%p >>>>>",
        streamCodeImport, static_cast<const void*>(m_pKovVarSvcCommon));
    const long lRetVal = m_pKovVarSvcCommon == nullptr
                             ? -1
                             : singleRead(*m_pKovVarSvcCommon, in, streamCodeImport, out, rStreamCodeExport);
    RYKOVVAR_TRACE(kTrcParamsL0,
                   "%s RyKovVarSvcReadWriteCmd::singleReadSync() lRetVal=0x%08lx, rStreamCodeExport=%d <<<<<",
                   hex32(lRetVal), rStreamCodeExport);
    return lRetVal;
}

long RyKovVarSvcReadWriteCmd::singleWriteSync(const QByteArray& in, int streamCodeImport)
{
    RYKOVVAR_TRACE(
        kTrcParamsL0,
        "%s RyKovVarSvcReadWriteCmd::singleWriteSync(): streamCodeImport=%d, m_pKovVarSvcCommon=%p >>>>>",
        streamCodeImport, static_cast<const void*>(m_pKovVarSvcCommon));
    const long lRetVal =
        m_pKovVarSvcCommon == nullptr ? -1 : singleWrite(*m_pKovVarSvcCommon, in, streamCodeImport);
    RYKOVVAR_TRACE(kTrcParamsL0, "%s RyKovVarSvcReadWriteCmd::singleWriteSync() lRetVal=0x%08lx <<<<<",
                   hex32(lRetVal));
    return lRetVal;
}
