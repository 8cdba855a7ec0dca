// Request decoding and reply codes of the multiple read and write commands.
#include <QIODevice>
#include <QtEndian>

#include "rykovvarsvcmulticodec.h"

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

    // The same, taken into a string as Qt's data stream reads it: a null
    // string for 0xFFFFFFFF, an empty one for 0.
    bool string(QString& out)
    {
        quint32 len = 0;
        if (!u32(len))
            return false;
        if (len == 0xFFFFFFFFu) {
            out = QString();
            return true;
        }
        if ((len & 1u) != 0 || len > m_left)
            return false;
        if (len == 0) {
            out = QStringLiteral("");
            return true;
        }
        out.resize(static_cast<qsizetype>(len / 2));
        qFromBigEndian<char16_t>(m_p, static_cast<qsizetype>(len / 2), out.data());
        return skip(len);
    }

    bool i64(qint64& v)
    {
        if (m_left < 8)
            return false;
        v = qFromBigEndian<qint64>(m_p);
        return skip(8);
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
        case 13: { // QBitArray: bit count, bytes; the bits after the count must be 0
            quint32 bits = 0;
            if (!u32(bits))
                return false;
            const quint64 bytes = (static_cast<quint64>(bits) + 7u) / 8u;
            if (bytes > m_left)
                return false;
            if ((bits & 7u) != 0 && (m_p[bytes - 1] & (0xFFu << (bits & 7u)) & 0xFFu) != 0)
                return false;
            return skip(bytes);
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

} // namespace

namespace RyKovVarMultiCmd {

bool decodeReadRequest(const QByteArray& payload, QString& target, QVector<RyKovVarReadSpecType>& specs)
{
    target.clear();
    specs.clear();
    WireCursor c(payload);
    quint32 n = 0;
    if (!c.string(target) || !c.count(n, MinReadSpecBytes)) {
        target.clear();
        return false;
    }
    specs.resize(static_cast<qsizetype>(n));
    for (RyKovVarReadSpecType& spec : specs) {
        qint64 clientData = 0;
        if (!c.string(spec.address) || !c.i64(clientData)) {
            target.clear();
            specs.clear();
            return false;
        }
        spec.clientData = static_cast<quint64>(clientData);
    }
    return true;
}

bool decodeSubscribeRequest(const QByteArray& payload, QVector<RyKovVarDataChangeSubscribeSpecType>& specs)
{
    specs.clear();
    WireCursor c(payload);
    quint32 n = 0;
    if (!c.count(n, MinSubscribeSpecBytes))
        return false;
    specs.resize(static_cast<qsizetype>(n));
    for (RyKovVarDataChangeSubscribeSpecType& spec : specs) {
        qint64 clientData = 0;
        quint32 updateRate = 0;
        if (!c.string(spec.target) || !c.string(spec.variable) || !c.i64(clientData) || !c.u32(updateRate)) {
            specs.clear();
            return false;
        }
        spec.clientData = static_cast<quint64>(clientData);
        spec.updateRate = updateRate;
    }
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
