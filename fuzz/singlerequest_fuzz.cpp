// Fuzz target of the single request walks. The first input byte selects the
// request (even: single read, odd: single write), the rest is the payload as
// a client would send it.
//
// Checked beyond "no crash, no sanitizer report":
// - reads: the walk accepts exactly what Qt's data stream reads without error
//   as a version and two texts (Qt reads texts in bounded steps, so it may
//   see every payload);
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
