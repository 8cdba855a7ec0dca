#include "rykovvarclientpayload.h"

#include "rykovvarstreamers.h"
#include "rykovvarwirecursor.h"

#include <QtEndian>

namespace rykovvarclient {

namespace {

// The replies come from the other end of a connection: their bytes are walked
// (RyKovVarWireCursor of the interface library, the walk the service gives
// its requests) before Qt's stream operators read them, allocating nothing:
// every count must fit the bytes that follow it, every length the bytes left,
// values nest at most kMaxReplyNesting deep, and only the types a value read
// from a PLC can have pass (user types would be looked up by a name the
// service chose).
constexpr int kMaxReplyNesting = RyKovVarWireCursor::MaxValueNesting;
// Smallest stream form of a batch read record and of a subscription result
// (value, result, updated flag, type code).
constexpr quint32 kMinReadResultBytes = RyKovVarWireCursor::MinValueBytes + 4 + 4;
constexpr quint32 kMinSubscribeResultBytes = RyKovVarWireCursor::MinValueBytes + 4 + 4 + 4;

bool walkSingleReadReply(const QByteArray& in)
{
    RyKovVarWireCursor w(in);
    return w.skip(4) && w.variant(kMaxReplyNesting) && w.atEnd();
}

bool walkReadManyReply(const QByteArray& in)
{
    RyKovVarWireCursor w(in);
    quint32 n = 0;
    if (!w.count(n, kMinReadResultBytes)) {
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
    RyKovVarWireCursor w(in);
    quint32 n = 0;
    return w.count(n, 4) && w.skip(static_cast<quint64>(n) * 4) && w.atEnd();
}

bool walkSubscribeNotification(const QByteArray& in)
{
    RyKovVarWireCursor w(in);
    quint32 n = 0;
    if (!w.count(n, kMinSubscribeResultBytes)) {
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
