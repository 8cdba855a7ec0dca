// The multiple read and write commands (function numbers 5 and 6): decode the
// request, make sure the target's PLC connection is up, hand the whole list
// to the variable-access object for one library call, and encode one result
// record per request record.
#include <QIODevice>
#include <QVariant>
#include <QtEndian>

#include "kov.h"
#include "rykovvaraccessdata.h"
#include "rykovvarfunctions.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvarsvcmulticmd.h"
#include "rykovvartrace.h"
#include "rykovvartypes.h"

RYKOVVAR_TRACE_FILE("rykovvarsvccmd");

namespace {

// Walks the stream form of a request without allocating anything.
class WireCursor
{
public:
    explicit WireCursor(const QByteArray& bytes)
        : m_p(reinterpret_cast<const uchar*>(bytes.constData())), m_left(static_cast<quint64>(bytes.size()))
    {
    }

    quint64 left() const { return m_left; }

    bool skip(quint64 n)
    {
        if (n > m_left)
            return false;
        m_p += n;
        m_left -= n;
        return true;
    }

    bool u32(quint32& v)
    {
        if (m_left < 4)
            return false;
        v = qFromBigEndian<quint32>(m_p);
        return skip(4);
    }

    // QString: byte length (0xFFFFFFFF for a null string), UTF-16 code units.
    bool string()
    {
        quint32 len = 0;
        if (!u32(len))
            return false;
        if (len == 0xFFFFFFFFu)
            return true;
        if ((len & 1u) != 0)
            return false;
        return skip(len);
    }

    // QByteArray: length (0xFFFFFFFF for a null array), bytes.
    bool byteArray()
    {
        quint32 len = 0;
        if (!u32(len))
            return false;
        if (len == 0xFFFFFFFFu)
            return true;
        return skip(len);
    }

    // Element count of a container whose elements take at least minBytes each.
    bool count(quint32& n, quint32 minBytes)
    {
        if (!u32(n))
            return false;
        return static_cast<quint64>(n) * minBytes <= m_left;
    }

    // QVariant in the stream form of version 12: a type number in the
    // numbering of that version, a null flag, then the value. Only the types
    // a client can mean as a PLC value (and the containers of them) pass.
    bool variant(int depth)
    {
        quint32 type = 0;
        if (!u32(type) || !skip(1))
            return false;
        switch (type) {
        case 0: // invalid: an empty string follows in this stream version
            return string();
        case 1:   // bool
        case 131: // char
        case 134: // unsigned char
        case 137: // signed char
            return skip(1);
        case 7:   // QChar
        case 130: // short
        case 133: // unsigned short
            return skip(2);
        case 2:  // int
        case 3:  // unsigned int
        case 14: // QDate (Julian day)
        case 15: // QTime (milliseconds)
            return skip(4);
        case 4:   // 64-bit int
        case 5:   // unsigned 64-bit int
        case 6:   // double
        case 129: // long, streamed as 64 bits
        case 132: // unsigned long, streamed as 64 bits
        case 135: // float, streamed in double precision
            return skip(8);
        case 16: // QDateTime: date, time, time spec
            return skip(9);
        case 10: // QString
            return string();
        case 12: // QByteArray
            return byteArray();
        case 13: { // QBitArray: bit count, bytes
            quint32 bits = 0;
            if (!u32(bits))
                return false;
            return skip((static_cast<quint64>(bits) + 7u) / 8u);
        }
        case 9: { // QVariantList
            quint32 n = 0;
            if (depth <= 0 || !count(n, 4 + 1 + 1))
                return false;
            for (quint32 i = 0; i < n; ++i)
                if (!variant(depth - 1))
                    return false;
            return true;
        }
        case 11: { // QStringList
            quint32 n = 0;
            if (!count(n, 4))
                return false;
            for (quint32 i = 0; i < n; ++i)
                if (!string())
                    return false;
            return true;
        }
        case 8:    // QVariantMap
        case 28: { // QVariantHash
            quint32 n = 0;
            if (depth <= 0 || !count(n, 4 + 4 + 1 + 1))
                return false;
            for (quint32 i = 0; i < n; ++i)
                if (!string() || !variant(depth - 1))
                    return false;
            return true;
        }
        default:
            // User types name a type to be looked up at run time, and the
            // remaining types are no PLC values.
            return false;
        }
    }

private:
    const uchar* m_p;
    quint64 m_left;
};

template <class Spec>
bool decodeRequest(QDataStream& stream, QString& target, QVector<Spec>& specs, quint32 minSpecBytes)
{
    target.clear();
    specs.clear();
    stream >> target;
    quint32 n = 0;
    stream >> n;
    const QIODevice* pDevice = stream.device();
    if (stream.status() != QDataStream::Ok || pDevice == nullptr ||
        static_cast<quint64>(n) * minSpecBytes > static_cast<quint64>(pDevice->bytesAvailable())) {
        target.clear();
        return false;
    }
    specs.reserve(static_cast<int>(n));
    for (quint32 i = 0; i < n; ++i) {
        Spec spec;
        stream >> spec;
        if (stream.status() != QDataStream::Ok) {
            target.clear();
            specs.clear();
            return false;
        }
        specs.append(spec);
    }
    return true;
}

// Value texts of the traces are cut at 100 characters.
constexpr int MaxTraceValueLength = 100;

} // namespace

namespace RyKovVarMultiCmd {

bool isWellFormedReadRequest(const QByteArray& payload)
{
    WireCursor c(payload);
    quint32 n = 0;
    if (!c.string() || !c.count(n, MinReadSpecBytes))
        return false;
    for (quint32 i = 0; i < n; ++i)
        if (!c.string() || !c.skip(8))
            return false;
    return true;
}

bool isWellFormedWriteRequest(const QByteArray& payload)
{
    WireCursor c(payload);
    quint32 n = 0;
    if (!c.string() || !c.count(n, MinWriteSpecBytes))
        return false;
    for (quint32 i = 0; i < n; ++i)
        if (!c.string() || !c.variant(MaxValueNesting) || !c.skip(8))
            return false;
    return true;
}

bool decodeReadRequest(QDataStream& stream, QString& target, QVector<RyKovVarReadSpecType>& specs)
{
    return decodeRequest(stream, target, specs, MinReadSpecBytes);
}

bool decodeWriteRequest(QDataStream& stream, QString& target, QVector<RyKovVarWriteSpecType>& specs)
{
    return decodeRequest(stream, target, specs, MinWriteSpecBytes);
}

qint32 readTypeCode(quint32 targetType, quint32 softDataType)
{
    const quint32 t = targetType & 0x780000FFu;
    const quint32 s = softDataType & 0x780000FFu;
    if (t == 0x10000002u && s == 0x0Eu)
        return 0x1B;
    if (t == 0x10000002u && s == 0x13u)
        return 0x19;
    if (t == 0x10000003u && s == 0x3Eu)
        return 0x1A;
    return static_cast<qint32>(targetType & 0xFFu);
}

qint32 writeResultCode(qint64 slot)
{
    if (slot < 0)
        return static_cast<qint32>(0x800007FFu);
    return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(slot) & 0xFFFFFFFFu));
}

} // namespace RyKovVarMultiCmd

long RyKovVarSvcReadWriteCmd::multiReadSync(const QByteArray& in, int streamCodeImport, QByteArray* pOut,
                                            int* pStreamCodeOutput)
{
    RYKOVVAR_TRACE(
        0x00000101,
        "%s RyKovVarSvcReadWriteCmd::multiReadSync(): streamCodeImport=%d, m_pKovVarSvcCommon=%p >>>>>",
        streamCodeImport, static_cast<const void*>(m_pKovVarSvcCommon));
    if (m_pKovVarSvcCommon == nullptr || pOut == nullptr || pStreamCodeOutput == nullptr)
        return -1;
    ryKovVarFunctions* pFunctions = m_pKovVarSvcCommon->getKovVarFunctions();

    long result = 0;
    QString target;
    QVector<RyKovVarReadSpecType> specs;
    {
        bool ok = false;
        RyKovVarDataQBAInStreamer inStreamer(in, &ok);
        if (!ok || inStreamer.getStream() == nullptr || streamCodeImport == -1 || pFunctions == nullptr ||
            !RyKovVarMultiCmd::isWellFormedReadRequest(in) ||
            !RyKovVarMultiCmd::decodeReadRequest(*inStreamer.getStream(), target, specs))
            result = -1;
    }
    RYKOVVAR_TRACE(0x20100001,
                   "%s RyKovVarSvcReadWriteCmd::multiReadSync(): Streaming out ImportStream -> lRetVal=%ld",
                   result);
    if (result == -1)
        return -1;

    const int count = specs.size();
    RYKOVVAR_TRACE(0x20100001, "%s RyKovVarSvcReadWriteCmd::multiReadSync(): target: %s, itemCount = %d",
                   RYKOVVAR_QS(target), count);
    if (m_pKovVarSvcCommon->EnsureOnline(target) != 0)
        return RYKOVVAR_SVC_CODE(0x83501019u);

    QVector<ryKOVVarAccessData> items(count);
    for (int i = 0; i < count; ++i) {
        items[i].setVarName(specs[i].address);
        RYKOVVAR_TRACE(0x22000001, "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d = %s", i,
                       RYKOVVAR_QS(specs[i].address));
    }

    result = pFunctions->readMultiVarSync(items);
    if (result < 0) {
        RYKOVVAR_TRACE(
            0x00000401,
            "%s RyKovVarSvcReadWriteCmd::multiReadSync(): pKOVVarFunctions->readMultiVarSync() failed ---> "
            "lRetVal=0x%08lx",
            static_cast<unsigned long>(static_cast<quint32>(result)));
        // The two safety attributes are no variables: a request for one of
        // them alone is answered by reading the attribute.
        if (count == 1) {
            KOV::Value unused(0);
            if (pFunctions->readAttrSpecial(&items[0], unused) == 0)
                result = 0;
        }
    }

    const bool traceValues = ryKovVarSvcTrcIsActive(0x20000000u, 0x200001u);
    QVector<RyKovVarReadResultType> replies;
    replies.reserve(count);
    for (int i = 0; i < count; ++i) {
        const ryKOVVarAccessData& item = items[i];
        qint64 itemResult = 0;
        item.getItemResult(itemResult);
        if (itemResult < 0) {
            replies.append(RyKovVarReadResultType(QVariant(int(0)), -1, 0));
            RYKOVVAR_TRACE(0x20000401,
                           "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d, Adr = %s, KOV-Read failed",
                           i, RYKOVVAR_QS(*item.getVarName()));
            continue;
        }
        KOV::Value kovValue;
        item.getValue(kovValue);
        QVariant value;
        const qint32 conv = ryKovVarFunctions::KovVariant2QVariant(kovValue, value, &item);
        if (conv >= 0) {
            if (traceValues) {
                const QString text = qVariantToTraceString(value);
                if (text.size() > MaxTraceValueLength)
                    RYKOVVAR_TRACE(0x20200001,
                                   "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d = %.100s...", i,
                                   RYKOVVAR_QS(text));
                else
                    RYKOVVAR_TRACE(0x20200001, "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d = %s", i,
                                   RYKOVVAR_QS(text));
            }
        } else {
            RYKOVVAR_TRACE(
                0x20000401,
                "%s RyKovVarSvcReadWriteCmd::multiReadSync(): item %d, KovVariant2QVariant() failed", i);
        }
        replies.append(RyKovVarReadResultType(
            value, conv, RyKovVarMultiCmd::readTypeCode(item.getTargetType(), item.getTargetSoftDataType())));
    }

    *pStreamCodeOutput = 7;
    {
        bool ok = false;
        RyKovVarDataQBAOutStreamer outStreamer(pOut, &ok);
        if (ok && outStreamer.getStream() != nullptr)
            *outStreamer.getStream() << replies;
    }

    RYKOVVAR_TRACE(0x00000101,
                   "%s RyKovVarSvcReadWriteCmd::multiReadSync() lRetVal=0x%08lx, rStreamCodeOutput=%d <<<<<",
                   static_cast<unsigned long>(static_cast<quint32>(result)), *pStreamCodeOutput);
    return result;
}

long RyKovVarSvcReadWriteCmd::multiWriteSync(const QByteArray& in, int streamCodeImport, QByteArray* pOut,
                                             int* pStreamCodeOutput)
{
    RYKOVVAR_TRACE(
        0x00000101,
        "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): streamCodeImport=%d, m_pKovVarSvcCommon=%p >>>>>",
        streamCodeImport, static_cast<const void*>(m_pKovVarSvcCommon));
    if (m_pKovVarSvcCommon == nullptr || pOut == nullptr || pStreamCodeOutput == nullptr)
        return -1;
    ryKovVarFunctions* pFunctions = m_pKovVarSvcCommon->getKovVarFunctions();

    long result = 0;
    QString target;
    QVector<RyKovVarWriteSpecType> specs;
    {
        bool ok = false;
        RyKovVarDataQBAInStreamer inStreamer(in, &ok);
        if (!ok || inStreamer.getStream() == nullptr || streamCodeImport == -1 || pFunctions == nullptr ||
            !RyKovVarMultiCmd::isWellFormedWriteRequest(in) ||
            !RyKovVarMultiCmd::decodeWriteRequest(*inStreamer.getStream(), target, specs))
            result = -1;
    }
    RYKOVVAR_TRACE(0x20100001,
                   "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): Streaming out ImportStream -> lRetVal=%ld",
                   result);
    if (result == -1)
        return -1;

    const int count = specs.size();
    RYKOVVAR_TRACE(0x20200001, "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): target: %s, itemCount = %d",
                   RYKOVVAR_QS(target), count);
    if (m_pKovVarSvcCommon->EnsureOnline(target) != 0)
        return RYKOVVAR_SVC_CODE(0x83501019u);

    const bool traceValues = ryKovVarSvcTrcIsActive(0x20000000u, 0x200001u);
    QVector<ryKOVVarAccessData> items(count);
    for (int i = 0; i < count; ++i) {
        ryKOVVarAccessData& item = items[i];
        const RyKovVarWriteSpecType& spec = specs[i];
        item.reset();
        item.setVarName(spec.address);
        RYKOVVAR_TRACE(0x22000001, "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): item %d = %s", i,
                       RYKOVVAR_QS(spec.address));

        qint32 itemErr = pFunctions->analyseAddress(&item);
        if (itemErr != 0) {
            RYKOVVAR_TRACE(
                0x00000401,
                "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): varDataVec[%d] contains invalid Address - %s "
                "---> aItemErr=0x%08lx",
                i, RYKOVVAR_QS(spec.address), static_cast<unsigned long>(static_cast<quint32>(itemErr)));
        } else {
            if (traceValues) {
                const QString text = qVariantToTraceString(spec.value);
                if (text.size() > MaxTraceValueLength)
                    RYKOVVAR_TRACE(0x20200001,
                                   "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): item %d = %.100s...", i,
                                   RYKOVVAR_QS(text));
                else
                    RYKOVVAR_TRACE(0x20200001, "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): item %d = %s",
                                   i, RYKOVVAR_QS(text));
            }
            KOV::Value kovValue;
            kovValue.set_empty_value();
            itemErr = ryKovVarFunctions::QVariant2KOVVariant(spec.value, kovValue, &item);
            if (itemErr >= 0) {
                item.setValue(std::move(kovValue));
                continue;
            }
            RYKOVVAR_TRACE(0x00000401,
                           "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): "
                           "pKOVVarFunctions->QVariant2KOVVariant() failed "
                           "Adr = %s ---> aItemErr=0x%08lx",
                           RYKOVVAR_QS(spec.address),
                           static_cast<unsigned long>(static_cast<quint32>(itemErr)));
        }

        // Refused item: it carries its code as per-item result, which keeps it
        // out of the library call, and neither an address nor a value that
        // could reach the PLC.
        RYKOVVAR_TRACE(
            0x00000401,
            "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): invalid data identified before write, Adr = %s,  "
            "aItemErr=0x%08lx",
            RYKOVVAR_QS(spec.address), static_cast<unsigned long>(static_cast<quint32>(itemErr)));
        KOV::_LIDAddress noAddress = {};
        item.setAddressBlock(&noAddress);
        KOV::Value empty;
        empty.set_empty_value();
        item.setValue(std::move(empty));
        item.setItemResult(static_cast<qint64>(itemErr));
    }

    // The 32-bit -1 taken as unsigned: a slot that the access layer does not
    // touch replies -1.
    QVector<qint64> results(count, Q_INT64_C(0x00000000FFFFFFFF));
    result = pFunctions->writeMultiVarSync(items, results);
    if (result < 0)
        RYKOVVAR_TRACE(
            0x00000401,
            "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): pKOVVarFunctions->writeMultiVarSync() failed ---> "
            "lRetVal=0x%08lx",
            static_cast<unsigned long>(static_cast<quint32>(result)));
    else
        RYKOVVAR_TRACE(
            0x00100001,
            "%s RyKovVarSvcReadWriteCmd::multiWriteSync(): pKOVVarFunctions->writeMultiVarSync() ---> "
            "lRetVal=0x%08lx",
            static_cast<unsigned long>(static_cast<quint32>(result)));

    QVector<RyKovVarWriteResultType> replies;
    replies.reserve(results.size());
    for (const qint64 slot : qAsConst(results))
        replies.append(RyKovVarWriteResultType(RyKovVarMultiCmd::writeResultCode(slot)));

    *pStreamCodeOutput = 9;
    {
        bool ok = false;
        RyKovVarDataQBAOutStreamer outStreamer(pOut, &ok);
        if (ok && outStreamer.getStream() != nullptr)
            *outStreamer.getStream() << replies;
    }

    RYKOVVAR_TRACE(0x00000101,
                   "%s RyKovVarSvcReadWriteCmd::multiWriteSync() lRetVal=0x%08lx, rStreamCodeOutput=%d <<<<<",
                   static_cast<unsigned long>(static_cast<quint32>(result)), *pStreamCodeOutput);
    return result;
}
