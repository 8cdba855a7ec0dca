// Fuzz target of the single request walks. The first input byte selects the
// request (even: single read, odd: single write), the rest is the payload as
// a client would send it.
//
// Checked beyond "no crash, no sanitizer report":
// - reads: the walk accepts exactly what Qt's data stream reads without error
//   as a version and two texts (Qt reads texts in bounded steps, so it may
//   see every payload), and the command's decoding of the fields gives Qt's
//   texts for the stream codes that read the record (-1 and its version 1);
// - writes: a payload the walk accepts reads without a stream error as a
//   version, two texts and a value. Only such payloads reach Qt's decoding of
//   the value, as in the service, since Qt reserves announced container sizes
//   before reading them and nests without a limit.
#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rykovvarstreamers.h"
#include "rykovvarsvcsinglecodec.h"

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "singlerequest_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool write = (data[0] & 1u) != 0;
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

    QDataStream qt(payload);
    qt.setVersion(RyKovVarStreamVersion);
    qint32 version = 0;
    QString target;
    QString varString;
    if (!write) {
        const bool accepted = RyKovVarSingleCmd::isWellFormedReadRequest(payload);
        qt >> version >> target >> varString;
        if (accepted != (qt.status() == QDataStream::Ok))
            fail(accepted ? "accepted a read request that Qt refuses"
                          : "refused a read request that Qt reads");
        // The command's decoding of the fields, by stream code, against Qt's.
        for (int code : {-1, 0, 1, 2}) {
            QString t;
            QString n;
            const bool decoded = RyKovVarSingleCmd::decodeReadRequest(payload, code, t, n);
            const bool expected = code == 0 || ((code == -1 || code == 1) && accepted && version == 1);
            if (decoded != expected)
                fail("single read request decoded against the record's rules");
            if (decoded && code != 0 &&
                (t != target || n != varString || t.isNull() != target.isNull() ||
                 n.isNull() != varString.isNull()))
                fail("single read request decoded differently from Qt");
            if (decoded && code == 0 && (!t.isNull() || !n.isNull()))
                fail("stream code 0 read something");
        }
        return 0;
    }

    if (!RyKovVarSingleCmd::isWellFormedWriteRequest(payload))
        return 0;
    QVariant value;
    qt >> version >> target >> varString >> value;
    if (qt.status() != QDataStream::Ok)
        fail("accepted write request did not decode");
    return 0;
}
