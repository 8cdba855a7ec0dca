#include "rykovvarclientpayload.h"

#include "rykovvarstreamers.h"

namespace rykovvarclient {

namespace {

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
    if (streamCode != StreamSingleReadReply) {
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
    if (streamCode != StreamReadManyReply) {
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
    if (streamCode != StreamWriteManyReply) {
        return false;
    }
    return readPayload(in, [&](QDataStream& s) {
        s >> *results;
        return true;
    });
}

} // namespace rykovvarclient
