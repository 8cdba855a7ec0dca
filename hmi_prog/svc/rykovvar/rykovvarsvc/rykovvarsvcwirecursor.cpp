// The byte walk over a client's payload.
#include "rykovvarsvcwirecursor.h"

#include <QtEndian>

RyKovVarWireCursor::RyKovVarWireCursor(const QByteArray& bytes)
    : m_p(reinterpret_cast<const uchar*>(bytes.constData())), m_left(static_cast<quint64>(bytes.size()))
{
}

bool RyKovVarWireCursor::i64(qint64& v)
{
    if (m_left < 8)
        return false;
    v = qFromBigEndian<qint64>(m_p);
    return skip(8);
}

bool RyKovVarWireCursor::string()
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

bool RyKovVarWireCursor::string(QString& out)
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

bool RyKovVarWireCursor::byteArray()
{
    quint32 len = 0;
    if (!u32(len))
        return false;
    if (len == 0xFFFFFFFFu)
        return true;
    return skip(len);
}

bool RyKovVarWireCursor::count(quint32& n, quint32 minBytes)
{
    if (!u32(n))
        return false;
    return static_cast<quint64>(n) * minBytes <= m_left;
}

bool RyKovVarWireCursor::variant(int depth)
{
    // A type number in the numbering of stream version 12, a null flag, then
    // the value. Only the types a client can mean as a PLC value (and the
    // containers of them) pass.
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
        if (depth <= 0 || !count(n, MinValueBytes))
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
        if (depth <= 0 || !count(n, 4 + MinValueBytes))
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
