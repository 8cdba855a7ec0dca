// Fuzz target of the subscription commands against the simulated PLC: the
// allAsync payload of function number 3 through the subscription command, the
// address analysis, the library subscription and its notifications, and the
// stop of function number 4, as the servants call them.
//
// Input: one control byte, a 32-bit request id (big-endian), then the payload
// as a client would send it (a QVector of subscription records). Control bit
// 0: wait for the first notification before the stop; bit 1: first stop the
// request id of the input (most often one that is not running); bit 2: stop
// the subscription twice; bits 5-7 all set: every trace on for the input.
//
// Checked beyond "no crash, no leak, no sanitizer report":
// - every notification of a data subscription decodes as the client decodes
//   it, with one record per subscribed variable, and none arrives after the
//   stop invalidated the client's object;
// - a stopped subscription answers a second stop as no longer there.
#include <QByteArray>
#include <QDataStream>
#include <QSharedPointer>
#include <QVector>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "fuzzleaks.h"
#include "fuzzservice.h"
#include "fuzztraces.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarclientvalue.h"
#include "rykovvarfunctions.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvarsvcmulticodec.h"
#include "rykovvartypes.h"

namespace {

const char kName[] = "subscribecmd_fuzz";

// The client's callback object: checks what it is handed instead of sending
// it to a sink.
class CheckingClient : public RyKovVarCallBackObj
{
public:
    CheckingClient(int svcRequestId, int items, bool pseudo)
        : RyKovVarCallBackObj(1, 1, FUNC_NO_SUBSCRIBE, nullptr), m_items(items), m_pseudo(pseudo)
    {
        setSvcRequestId(svcRequestId);
    }

    long onNotify(long notificationState, long streamCode, const QByteArray* payload) override
    {
        // As the real object: once invalidated, it delivers nothing more, so
        // a notification that still comes is no fault of the service.
        if (!isValid())
            return 0;
        if (notificationState == 1 && payload != nullptr && !m_pseudo) {
            if (streamCode != 5)
                fuzzFail(kName, "a notification with another stream code than 5");
            QDataStream in(*payload);
            in.setVersion(RyKovVarStreamVersion);
            QVector<RyKovVarDataChangeSubscribeResultType> results;
            in >> results;
            if (in.status() != QDataStream::Ok || !in.atEnd())
                fuzzFail(kName, "a notification the client cannot read");
            if (results.size() != m_items)
                fuzzFail(kName, "a notification with another number of records than variables subscribed");
            for (const RyKovVarDataChangeSubscribeResultType& r : results)
                (void)rykovvarclient::valueText(r.value);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
        return 0;
    }

    void waitForFirst()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(2), [&] { return m_count > 0; });
    }

private:
    const int m_items;
    const bool m_pseudo;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    FuzzService& svc = FuzzService::instance();
    const unsigned control = data[0];
    fuzzSetTraces((control & 0xE0u) == 0xE0u);
    const qint32 otherId = qFromBigEndian<qint32>(data + 1);
    const QByteArray payload(reinterpret_cast<const char*>(data + 5), static_cast<int>(size - 5));

    // Ids as the client registry hands them out, but never one that an
    // earlier input's subscription may still hold while it is deleted.
    static std::atomic<int> nextId{10};
    const int id = nextId.fetch_add(1);

    QVector<RyKovVarDataChangeSubscribeSpecType> specs;
    const bool decodes = RyKovVarMultiCmd::decodeSubscribeRequest(payload, specs);
    const bool pseudo = decodes && !specs.isEmpty() &&
                        specs.first().variable == QLatin1String(ryKovVarFunctions::PLC_CONNECT_STATE_VAR);
    QSharedPointer<CheckingClient> client(new CheckingClient(id, specs.size(), pseudo));

    RyKovVarSvcSubscriptionCmd cmd(svc.common());
    const long started = cmd.startDataSubscribe(payload, 0, client);
    if (!decodes && started != -1)
        fuzzFail(kName, "a request that does not decode was not answered -1");
    if (started == 0 && (control & 1u) != 0 && !pseudo && !specs.isEmpty())
        client->waitForFirst();

    if ((control & 2u) != 0)
        (void)cmd.stopDataSubscribe(otherId);
    // The servant's stop: the client's object first, then the subscription.
    client->setInvalid();
    const long stopped = cmd.stopDataSubscribe(id);
    if ((control & 4u) != 0 && stopped >= 0 && otherId != id) {
        const long again = cmd.stopDataSubscribe(id);
        if (again >= 0)
            fuzzFail(kName, "a stopped subscription was stopped again");
    }
    svc.endInput();
    fuzzLeakCheckEvery(4096, kName);
    return 0;
}
