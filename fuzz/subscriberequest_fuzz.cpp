// Fuzz target of the subscription request decoder (function number 3): the
// input is the payload as a client would send it, a QVector of subscription
// records with nothing before it.
//
// Checked beyond "no crash, no sanitizer report": the one-pass decoder
// accepts exactly what Qt's data stream reads without error, wherever Qt's
// reserve of the announced count is affordable, and decodes the same records
// (null and empty texts told apart); a count that exceeds what the bytes can
// hold is always refused.
#include <QByteArray>
#include <QDataStream>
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
    std::fprintf(stderr, "subscriberequest_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray payload(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QVector<RyKovVarDataChangeSubscribeSpecType> specs;
    const bool decoded = RyKovVarMultiCmd::decodeSubscribeRequest(payload, specs);

    if (payload.size() >= 4) {
        const quint32 n = qFromBigEndian<quint32>(payload.constData());
        if (static_cast<quint64>(n) * RyKovVarMultiCmd::MinSubscribeSpecBytes >
            static_cast<quint64>(payload.size() - 4)) {
            if (decoded)
                fail("decoded a request whose count exceeds its bytes");
            return 0;
        }
    }
    QDataStream qt(payload);
    qt.setVersion(RyKovVarStreamVersion);
    QVector<RyKovVarDataChangeSubscribeSpecType> qtSpecs;
    qt >> qtSpecs;
    const bool qtDecoded = qt.status() == QDataStream::Ok;
    if (decoded != qtDecoded)
        fail(decoded ? "decoded a request that Qt refuses" : "refused a request that Qt reads");
    if (!decoded)
        return 0;
    if (specs != qtSpecs)
        fail("request decoded differently from Qt");
    for (int i = 0; i < specs.size(); ++i) {
        if (specs[i].target.isNull() != qtSpecs[i].target.isNull() ||
            specs[i].variable.isNull() != qtSpecs[i].variable.isNull() ||
            specs[i].updateRate != qtSpecs[i].updateRate || specs[i].clientData != qtSpecs[i].clientData)
            fail("record decoded differently from Qt");
    }
    return 0;
}
