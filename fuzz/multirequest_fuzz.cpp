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
// - the batch road's walks accept exactly what the decoders accept, with the
//   same target and names, and each written value's bytes read by Qt are the
//   value the decoder read.
#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QVariant>
#include <QVector>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rykovvarstreamers.h"
#include "rykovvarsvcmulticodec.h"
#include "rykovvartypes.h"

namespace {

// The views the batch road's walk hands over.
struct ViewSink
{
    struct Record
    {
        const uchar* units = nullptr;
        quint32 count = 0;
        quint32 valueOffset = 0;
        quint32 valueBytes = 0;
    };
    std::vector<Record> records;
    bool begin(quint32 n)
    {
        records.assign(n, Record());
        return true;
    }
    void name(quint32 i, const uchar* units, quint32 count)
    {
        records[i].units = units;
        records[i].count = count;
    }
    void value(quint32 i, quint32 offset, quint32 bytes)
    {
        records[i].valueOffset = offset;
        records[i].valueBytes = bytes;
    }
    QString nameOf(size_t i) const
    {
        const Record& r = records[i];
        if (r.units == nullptr)
            return QString();
        QString s(static_cast<qsizetype>(r.count), Qt::Uninitialized);
        qFromBigEndian<char16_t>(r.units, static_cast<qsizetype>(r.count), s.data());
        return s;
    }
};

void fail(const char* what)
{
    std::fprintf(stderr, "multirequest_fuzz: %s\n", what);
    std::abort();
}

// The stream bytes of a value: two values are the same when their bytes are
// (QVariant's own comparison holds a NaN unequal to itself).
QByteArray streamBytes(const QVariant& v)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(RyKovVarStreamVersion);
    out << v;
    return bytes;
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
        const bool wellFormed = RyKovVarMultiCmd::isWellFormedWriteRequest(payload);
        QString walkedTarget;
        ViewSink walked;
        if (RyKovVarMultiCmd::walkWriteRequest(payload, walkedTarget, walked) != wellFormed)
            fail("the batch road's write walk and the byte walk disagree");
        if (!wellFormed)
            return 0;
        checkAccepted<RyKovVarWriteSpecType>(payload, &RyKovVarMultiCmd::decodeWriteRequest);
        bool ok = false;
        RyKovVarDataQBAInStreamer in(payload, &ok);
        QString target;
        QVector<RyKovVarWriteSpecType> specs;
        RyKovVarMultiCmd::decodeWriteRequest(*in.getStream(), target, specs);
        if (walkedTarget != target || static_cast<size_t>(specs.size()) != walked.records.size())
            fail("the batch road's write walk read another target or count");
        for (int i = 0; i < specs.size(); ++i) {
            const ViewSink::Record& r = walked.records[static_cast<size_t>(i)];
            if (walked.nameOf(static_cast<size_t>(i)) != specs[i].address)
                fail("the batch road's write walk read another name");
            QDataStream value(
                payload.mid(static_cast<qsizetype>(r.valueOffset), static_cast<qsizetype>(r.valueBytes)));
            value.setVersion(RyKovVarStreamVersion);
            QVariant v;
            value >> v;
            if (value.status() != QDataStream::Ok || !value.atEnd() ||
                streamBytes(v) != streamBytes(specs[i].value) || v.typeId() != specs[i].value.typeId())
                fail("a written value's walked bytes are not the value decoded");
        }
        return 0;
    }

    // Reads: the one-pass decoder against Qt's own reading of the same bytes,
    // wherever Qt's reserve of the announced count is affordable. (Qt's
    // container operator also runs after a failed read before it, so the
    // vector is read only after a target that read cleanly.)
    QString target;
    QVector<RyKovVarReadSpecType> specs;
    const bool decoded = RyKovVarMultiCmd::decodeReadRequest(payload, target, specs);
    {
        QString walkedTarget;
        ViewSink walked;
        if (RyKovVarMultiCmd::walkReadRequest(payload, walkedTarget, walked) != decoded)
            fail("the batch road's read walk and the decoder disagree");
    }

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
    QString walkedTarget;
    ViewSink walked;
    if (!RyKovVarMultiCmd::walkReadRequest(payload, walkedTarget, walked) || walkedTarget != target ||
        walked.records.size() != static_cast<size_t>(specs.size()))
        fail("the batch road's read walk refused or misread a request the decoder read");
    for (int i = 0; i < specs.size(); ++i)
        if (walked.nameOf(static_cast<size_t>(i)) != specs[i].address ||
            walked.nameOf(static_cast<size_t>(i)).isNull() != specs[i].address.isNull())
            fail("the batch road's read walk read another name");
    for (int i = 0; i < specs.size(); ++i)
        if (specs[i].address.isNull() != qtSpecs[i].address.isNull())
            fail("null address decoded differently from Qt");
    return 0;
}
