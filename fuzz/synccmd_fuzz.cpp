// Fuzz target of the synchronous commands against the simulated PLC: the
// allSync payloads of function numbers 1 (read one), 2 (write one), 5 (read a
// batch) and 6 (write a batch), through the command object as the servant
// calls it, with the address analysis, the value conversions in both
// directions and the writes behind it.
//
// Input: one selector byte, then the payload as a client would send it. Bits
// 0-1 of the selector pick the function number (1, 2, 5, 6), bits 2-3 the
// import stream code (0: the code a client sends, 1: -1, 2: 0, 3: another
// record's code); with bits 5-7 all set every trace is on for the input.
//
// Checked beyond "no crash, no leak, no sanitizer report":
// - a reply the command hands back is one the client reads: a single read's
//   under stream code 2, a batch's under 7 or 9 with one record per request
//   record;
// - a refused request answers no reply bytes.
// After each input the PLC's values and the address cache are put back.
#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QVariant>
#include <QVector>

#include <cstddef>
#include <cstdint>

#include "fuzzleaks.h"
#include "fuzzservice.h"
#include "fuzztraces.h"
#include "rykovvarclientpayload.h"
#include "rykovvarclientvalue.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvarsvcmulticodec.h"
#include "rykovvartypes.h"

namespace {

const char kName[] = "synccmd_fuzz";

int streamCodeFor(int funcNo, unsigned choice)
{
    // The code a client sends with each request, and one that is another
    // record's.
    const int proper = funcNo == 1 ? 1 : funcNo == 2 ? 3 : funcNo == 5 ? 6 : 8;
    switch (choice) {
    case 0:
        return proper;
    case 1:
        return -1;
    case 2:
        return 0;
    default:
        return proper == 1 ? 3 : 1;
    }
}

// The client's view of a value: what rykovvar-client prints of it.
void showAsClient(const QVariant& value)
{
    (void)rykovvarclient::shownText(rykovvarclient::valueText(value), rykovvarclient::ShownTextLength);
    (void)rykovvarclient::valueJson(value);
    (void)rykovvarclient::valueTypeName(value);
}

void singleRead(RyKovVarSvcCommon* common, const QByteArray& payload, int streamCode)
{
    RyKovVarSvcReadWriteCmd cmd(common);
    QByteArray out;
    int outCode = -1;
    const long r = cmd.singleReadSync(payload, streamCode, out, outCode);
    if (r < 0) {
        if (!out.isEmpty())
            fuzzFail(kName, "a failed single read answered reply bytes");
        return;
    }
    QVariant value;
    if (!rykovvarclient::decodeSingleReadReply(out, outCode, &value))
        fuzzFail(kName, "the client cannot read a single read reply");
    showAsClient(value);
}

void singleWrite(RyKovVarSvcCommon* common, const QByteArray& payload, int streamCode)
{
    RyKovVarSvcReadWriteCmd cmd(common);
    (void)cmd.singleWriteSync(payload, streamCode);
}

void multiRead(RyKovVarSvcCommon* common, const QByteArray& payload, int streamCode)
{
    RyKovVarSvcReadWriteCmd cmd(common);
    QByteArray out;
    int outCode = -1;
    (void)cmd.multiReadSync(payload, streamCode, &out, &outCode);
    if (outCode == -1) {
        if (!out.isEmpty())
            fuzzFail(kName, "a refused batch read answered reply bytes");
        return;
    }
    QString target;
    QVector<RyKovVarReadSpecType> specs;
    if (!RyKovVarMultiCmd::decodeReadRequest(payload, target, specs))
        fuzzFail(kName, "a batch read request that does not decode was answered");
    QVector<RyKovVarReadResultType> results;
    if (!rykovvarclient::decodeReadManyReply(out, outCode, &results))
        fuzzFail(kName, "the client cannot read a batch read reply");
    if (results.size() != specs.size())
        fuzzFail(kName, "a batch read reply holds another number of records than the request");
    for (const RyKovVarReadResultType& result : results)
        showAsClient(result.value);
}

void multiWrite(RyKovVarSvcCommon* common, const QByteArray& payload, int streamCode)
{
    RyKovVarSvcReadWriteCmd cmd(common);
    QByteArray out;
    int outCode = -1;
    (void)cmd.multiWriteSync(payload, streamCode, &out, &outCode);
    if (outCode == -1) {
        if (!out.isEmpty())
            fuzzFail(kName, "a refused batch write answered reply bytes");
        return;
    }
    // Only a payload the walk accepted reaches here; the count is read the
    // way the command read it.
    bool ok = false;
    RyKovVarDataQBAInStreamer in(payload, &ok);
    QString target;
    QVector<RyKovVarWriteSpecType> specs;
    if (!ok || in.getStream() == nullptr || !RyKovVarMultiCmd::isWellFormedWriteRequest(payload) ||
        !RyKovVarMultiCmd::decodeWriteRequest(*in.getStream(), target, specs))
        fuzzFail(kName, "a batch write request that does not decode was answered");
    QVector<RyKovVarWriteResultType> results;
    if (!rykovvarclient::decodeWriteManyReply(out, outCode, &results))
        fuzzFail(kName, "the client cannot read a batch write reply");
    if (results.size() != specs.size())
        fuzzFail(kName, "a batch write reply holds another number of records than the request");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FuzzService& svc = FuzzService::instance();
    fuzzSetTraces((data[0] & 0xE0u) == 0xE0u);
    static const int kFuncNos[4] = {1, 2, 5, 6};
    const int funcNo = kFuncNos[data[0] & 3u];
    const int streamCode = streamCodeFor(funcNo, (data[0] >> 2) & 3u);
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));

    switch (funcNo) {
    case 1:
        singleRead(svc.common(), payload, streamCode);
        break;
    case 2:
        singleWrite(svc.common(), payload, streamCode);
        break;
    case 5:
        multiRead(svc.common(), payload, streamCode);
        break;
    default:
        multiWrite(svc.common(), payload, streamCode);
        break;
    }
    svc.endInput();
    fuzzLeakCheckEvery(4096, kName);
    return 0;
}
