#include "rykovvarclientpayload.h"

#include "rykovvarstreamers.h"

#include <QtEndian>

namespace rykovvarclient {

namespace {

// The replies come from the other end of a connection: their bytes are walked
// before Qt's stream operators read them, allocating nothing. Qt's container
// operators reserve the element count a payload announces before reading an
// element, and nested containers recurse without a limit; so every count must
// fit the bytes that follow it, every length the bytes left, and values nest
// at most kMaxReplyNesting deep. Only the types a value read from a PLC can
// have pass (user types would be looked up by a name the service chose).
constexpr int kMaxReplyNesting = 8;
// Smallest stream form of a value (a bool), of a batch read record and of a
// subscription result (value, result, updated flag, type code).
constexpr quint64 kMinValueBytes = 4 + 1 + 1;
constexpr quint64 kMinReadResultBytes = kMinValueBytes + 4 + 4;
constexpr quint64 kMinSubscribeResultBytes = kMinValueBytes + 4 + 4 + 4;

class ReplyWalker
{
public:
    explicit ReplyWalker(const QByteArray& bytes)
        : m_p(reinterpret_cast<const uchar*>(bytes.constData())), m_left(static_cast<quint64>(bytes.size()))
    {
    }

    bool skip(quint64 n)
    {
        if (n > m_left) {
            return false;
        }
        m_p += n;
        m_left -= n;
        return true;
    }

    bool u32(quint32* v)
    {
        if (m_left < 4) {
            return false;
        }
        *v = qFromBigEndian<quint32>(m_p);
        return skip(4);
    }

    // An element count whose elements take at least <minBytes> each.
    bool count(quint32* n, quint64 minBytes)
    {
        return u32(n) && static_cast<quint64>(*n) * minBytes <= m_left;
    }

    // QString: byte length (0xFFFFFFFF for a null string), UTF-16 code units.
    bool string()
    {
        quint32 len = 0;
        if (!u32(&len)) {
            return false;
        }
        if (len == 0xFFFFFFFFu) {
            return true;
        }
        return (len & 1u) == 0 && skip(len);
    }

    // QByteArray: length (0xFFFFFFFF for a null array), bytes.
    bool byteArray()
    {
        quint32 len = 0;
        if (!u32(&len)) {
            return false;
        }
        return len == 0xFFFFFFFFu || skip(len);
    }

    // QVariant in the stream form of version 12: a type number in the
    // numbering of that version, a null flag, then the value.
    bool variant(int depth)
    {
        quint32 type = 0;
        if (!u32(&type) || !skip(1)) {
            return false;
        }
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
            if (!u32(&bits)) {
                return false;
            }
            const quint64 bytes = (static_cast<quint64>(bits) + 7u) / 8u;
            if (bytes > m_left) {
                return false;
            }
            if ((bits & 7u) != 0 && (m_p[bytes - 1] & (0xFFu << (bits & 7u)) & 0xFFu) != 0) {
                return false;
            }
            return skip(bytes);
        }
        case 9: { // QVariantList
            quint32 n = 0;
            if (depth <= 0 || !count(&n, kMinValueBytes)) {
                return false;
            }
            for (quint32 i = 0; i < n; ++i) {
                if (!variant(depth - 1)) {
                    return false;
                }
            }
            return true;
        }
        case 11: { // QStringList
            quint32 n = 0;
            if (!count(&n, 4)) {
                return false;
            }
            for (quint32 i = 0; i < n; ++i) {
                if (!string()) {
                    return false;
                }
            }
            return true;
        }
        case 8:    // QVariantMap
        case 28: { // QVariantHash
            quint32 n = 0;
            if (depth <= 0 || !count(&n, 4 + kMinValueBytes)) {
                return false;
            }
            for (quint32 i = 0; i < n; ++i) {
                if (!string() || !variant(depth - 1)) {
                    return false;
                }
            }
            return true;
        }
        default:
            return false;
        }
    }

    bool atEnd() const { return m_left == 0; }

private:
    const uchar* m_p;
    quint64 m_left;
};

bool walkSingleReadReply(const QByteArray& in)
{
    ReplyWalker w(in);
    return w.skip(4) && w.variant(kMaxReplyNesting) && w.atEnd();
}

bool walkReadManyReply(const QByteArray& in)
{
    ReplyWalker w(in);
    quint32 n = 0;
    if (!w.count(&n, kMinReadResultBytes)) {
        return false;
    }
    for (quint32 i = 0; i < n; ++i) {
        if (!w.variant(kMaxReplyNesting) || !w.skip(4 + 4)) {
            return false;
        }
    }
    return w.atEnd();
}

bool walkWriteManyReply(const QByteArray& in)
{
    ReplyWalker w(in);
    quint32 n = 0;
    return w.count(&n, 4) && w.skip(static_cast<quint64>(n) * 4) && w.atEnd();
}

bool walkSubscribeNotification(const QByteArray& in)
{
    ReplyWalker w(in);
    quint32 n = 0;
    if (!w.count(&n, kMinSubscribeResultBytes)) {
        return false;
    }
    for (quint32 i = 0; i < n; ++i) {
        if (!w.variant(kMaxReplyNesting) || !w.skip(4 + 4 + 4)) {
            return false;
        }
    }
    return w.atEnd();
}

// Writes one payload through the interface library's out streamer; the bytes
// reach *out when the streamer goes out of scope.
template <typename Writer> bool writePayload(QByteArray* out, Writer write)
{
    bool ok = false;
    {
        RyKovVarDataQBAOutStreamer streamer(out, &ok);
        if (!ok || streamer.getStream() == nullptr) {
            return false;
        }
        QDataStream& s = *streamer.getStream();
        write(s);
        ok = s.status() == QDataStream::Ok;
    }
    return ok;
}

// Reads one payload; false when the bytes end early or hold anything left over.
template <typename Reader> bool readPayload(const QByteArray& in, Reader read)
{
    bool ok = false;
    RyKovVarDataQBAInStreamer streamer(in, &ok);
    if (!ok || streamer.getStream() == nullptr) {
        return false;
    }
    QDataStream& s = *streamer.getStream();
    if (!read(s)) {
        return false;
    }
    return s.status() == QDataStream::Ok && s.atEnd();
}

} // namespace

bool encodeSingleReadRequest(const QString& target, const QString& variable, QByteArray* out)
{
    return writePayload(out,
                        [&](QDataStream& s) { s << qint32(StreamSingleReadRequest) << target << variable; });
}

bool decodeSingleReadReply(const QByteArray& in, int streamCode, QVariant* value)
{
    if (streamCode != StreamSingleReadReply || !walkSingleReadReply(in)) {
        return false;
    }
    return readPayload(in, [&](QDataStream& s) {
        qint32 version = 0;
        s >> version;
        if (version != StreamSingleReadReply) {
            return false;
        }
        s >> *value;
        return true;
    });
}

bool encodeSingleWriteRequest(const QString& target, const QString& variable, const QVariant& value,
                              QByteArray* out)
{
    return writePayload(
        out, [&](QDataStream& s) { s << qint32(StreamSingleWriteRequest) << target << variable << value; });
}

bool encodeReadManyRequest(const QString& target, const QStringList& addresses, QByteArray* out)
{
    QVector<RyKovVarReadSpecType> specs;
    specs.reserve(addresses.size());
    for (const QString& a : addresses) {
        specs.append(RyKovVarReadSpecType(a, 0));
    }
    return writePayload(out, [&](QDataStream& s) { s << target << specs; });
}

bool decodeReadManyReply(const QByteArray& in, int streamCode, QVector<RyKovVarReadResultType>* results)
{
    if (streamCode != StreamReadManyReply || !walkReadManyReply(in)) {
        return false;
    }
    return readPayload(in, [&](QDataStream& s) {
        s >> *results;
        return true;
    });
}

bool encodeWriteManyRequest(const QString& target, const QVector<RyKovVarWriteSpecType>& specs,
                            QByteArray* out)
{
    return writePayload(out, [&](QDataStream& s) { s << target << specs; });
}

bool decodeWriteManyReply(const QByteArray& in, int streamCode, QVector<RyKovVarWriteResultType>* results)
{
    if (streamCode != StreamWriteManyReply || !walkWriteManyReply(in)) {
        return false;
    }
    return readPayload(in, [&](QDataStream& s) {
        s >> *results;
        return true;
    });
}

bool encodeSubscribeRequest(const QString& target, const QStringList& variables, quint32 updateRate,
                            QByteArray* out)
{
    QVector<RyKovVarDataChangeSubscribeSpecType> specs;
    specs.reserve(variables.size());
    for (const QString& v : variables) {
        specs.append(RyKovVarDataChangeSubscribeSpecType(target, v, 0, updateRate));
    }
    return writePayload(out, [&](QDataStream& s) { s << specs; });
}

bool decodeSubscribeNotification(const QByteArray& in, int streamCode,
                                 QVector<RyKovVarDataChangeSubscribeResultType>* results)
{
    if (streamCode != StreamSubscribeResults || !walkSubscribeNotification(in)) {
        return false;
    }
    return readPayload(in, [&](QDataStream& s) {
        s >> *results;
        return true;
    });
}

} // namespace rykovvarclient
