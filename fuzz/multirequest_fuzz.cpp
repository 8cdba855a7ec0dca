// Fuzz target of the batch request decoders. The first input byte selects the
// request (even: multiple read, odd: multiple write), the rest is the payload
// as a client would send it.
//
// Checked beyond "no crash, no sanitizer report":
// - reads: the one-pass decoder accepts exactly what Qt's data stream reads
//   without error, and decodes the same records;
// - writes: a payload the byte walk accepts decodes without a stream error,
//   into as many records as it announces. Only such payloads reach Qt's
//   decoding of values, as in the service, since Qt reserves announced
//   container sizes before reading them.
#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QVector>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rykovvarstreamers.h"
#include "rykovvarsvcmulticodec.h"
#include "rykovvartypes.h"

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "multirequest_fuzz: %s\n", what);
    std::abort();
}

// The element count that follows the target text, when there is one.
bool announcedCount(const QByteArray& payload, quint32& n)
{
    if (payload.size() < 4)
        return false;
    const quint32 len = qFromBigEndian<quint32>(payload.constData());
    const qint64 at = len == 0xFFFFFFFFu ? 4 : 4 + static_cast<qint64>(len);
    if (at + 4 > payload.size())
        return false;
    n = qFromBigEndian<quint32>(payload.constData() + at);
    return true;
}

template <class Spec>
void checkAccepted(const QByteArray& payload, bool (*decode)(QDataStream&, QString&, QVector<Spec>&))
{
    bool ok = false;
    RyKovVarDataQBAInStreamer in(payload, &ok);
    if (!ok || in.getStream() == nullptr)
        fail("in streamer not usable");
    QString target;
    QVector<Spec> specs;
    if (!decode(*in.getStream(), target, specs))
        fail("accepted payload did not decode");
    quint32 n = 0;
    if (!announcedCount(payload, n) || static_cast<quint32>(specs.size()) != n)
        fail("decoded record count differs from the announced count");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool write = (data[0] & 1u) != 0;
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

    if (write) {
        if (RyKovVarMultiCmd::isWellFormedWriteRequest(payload))
            checkAccepted<RyKovVarWriteSpecType>(payload, &RyKovVarMultiCmd::decodeWriteRequest);
        return 0;
    }

    // Reads: the one-pass decoder against Qt's own reading of the same bytes,
    // wherever Qt's reserve of the announced count is affordable. (Qt's
    // container operator also runs after a failed read before it, so the
    // vector is read only after a target that read cleanly.)
    QString target;
    QVector<RyKovVarReadSpecType> specs;
    const bool decoded = RyKovVarMultiCmd::decodeReadRequest(payload, target, specs);

    QDataStream qt(payload);
    qt.setVersion(RyKovVarStreamVersion);
    QString qtTarget;
    qt >> qtTarget;
    bool qtDecoded = qt.status() == QDataStream::Ok;
    QVector<RyKovVarReadSpecType> qtSpecs;
    if (qtDecoded) {
        const qint64 at = qt.device()->pos();
        if (at + 4 > payload.size()) {
            qtDecoded = false;
        } else {
            const quint32 n = qFromBigEndian<quint32>(payload.constData() + at);
            if (static_cast<quint64>(n) * RyKovVarMultiCmd::MinReadSpecBytes >
                static_cast<quint64>(payload.size() - at - 4)) {
                if (decoded)
                    fail("decoded a read request whose count exceeds its bytes");
                return 0;
            }
            qt >> qtSpecs;
            qtDecoded = qt.status() == QDataStream::Ok;
        }
    }
    if (decoded != qtDecoded)
        fail(decoded ? "decoded a read request that Qt refuses" : "refused a read request that Qt reads");
    if (!decoded)
        return 0;
    if (target != qtTarget || target.isNull() != qtTarget.isNull() || specs != qtSpecs)
        fail("read request decoded differently from Qt");
    for (int i = 0; i < specs.size(); ++i)
        if (specs[i].address.isNull() != qtSpecs[i].address.isNull())
            fail("null address decoded differently from Qt");
    return 0;
}
