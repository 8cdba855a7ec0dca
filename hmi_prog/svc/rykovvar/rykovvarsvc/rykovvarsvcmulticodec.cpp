// Request decoding and reply codes of the multiple read and write commands.
// The commands walk their requests (walkReadRequest, walkWriteRequest in the
// header); the record decoders here other than decodeSubscribeRequest stay
// only as the tests' and fuzz targets' reference for those walks.
#include <QIODevice>

#include "rykovvarsvcmulticodec.h"
#include "rykovvarresults.h"
#include "rykovvarwirecursor.h"

namespace {

// The walk that every request decoder of the service shares.
using WireCursor = RyKovVarWireCursor;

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
    if (!c.string(target) || !c.count(n, MinReadSpecBytes) || n > MaxRequestRecords) {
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
    if (!c.count(n, MinSubscribeSpecBytes) || n > MaxRequestRecords)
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
    if (!c.string() || !c.count(n, MinWriteSpecBytes) || n > MaxRequestRecords)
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

qint32 writeResultCode(qint64 slot)
{
    if (slot < 0)
        return RyKovVarSvcResult::Generic;
    return RyKovVarSvcResult::low32(slot);
}

} // namespace RyKovVarMultiCmd
