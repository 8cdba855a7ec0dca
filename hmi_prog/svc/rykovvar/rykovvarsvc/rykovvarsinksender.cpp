// The deliveries to one client sink, on a thread of their own (see the header
// for ownership, locking and what a client that does not keep up gets).
#include "rykovvarsinksender.h"

#include "rykovvarstreamers.h"
#include "rykovvartrace.h"

#include <omniORB4/minorCode.h>

#include <exception>
#include <system_error>

RYKOVVAR_TRACE_FILE("rykovvarsinksender");

namespace {

// Level 2, "Service" and "request admin".
constexpr unsigned int kTrcSender = 0x20800001;
// Level 0, "Service Adapter", tested against the library's default object:
// the first failed delivery of an episode, as a failed oneway call always was.
constexpr unsigned int kTrcDeliveryError = 0x2;
// Level 0 of the module: what an operator must see about a client in trouble.
constexpr unsigned int kTrcClientTrouble = 0x00000401;

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

} // namespace

std::atomic<qint64> RyKovVarSinkSender::s_allQueuedBytes{0};

void RyKovVarSinkSender::addQueuedBytesLocked(qint64 delta)
{
    m_queuedBytes += delta;
    s_allQueuedBytes += delta;
}

RyKovVarSinkSender::RyKovVarSinkSender(int svcSinkId, RyKovVarISvcAsyncSink_ptr sink,
                                       std::chrono::milliseconds failurePeriod, FailingHandler onFailing)
    : m_svcSinkId(svcSinkId), m_sink(RyKovVarISvcAsyncSink::_duplicate(sink)), m_failurePeriod(failurePeriod),
      m_onFailing(std::move(onFailing))
{
}

RyKovVarSinkSender::~RyKovVarSinkSender()
{
    close();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

const char* RyKovVarSinkSender::probeName(Probe probe)
{
    switch (probe) {
    case Probe::None:
        return "not probed";
    case Probe::Alive:
        return "alive";
    case Probe::Unknown:
        return "no answer";
    case Probe::Gone:
        return "gone";
    }
    return "?";
}

void RyKovVarSinkSender::startLocked()
{
    if (m_started)
        return;
    m_started = true;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Without a thread nothing can be delivered; the sender behaves as
        // closed and its client as one that is not reached.
        m_closed = true;
        m_finished = true;
    }
}

int RyKovVarSinkSender::post(long cmdState, long funcNo, long streamCode, const QByteArray& payload,
                             long cmdId, bool finalNotification)
{
    bool episodeStarts = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return -1;
        const qint64 size = payload.size();
        const qint64 before = m_dropped;
        while (!m_queue.empty() &&
               (static_cast<int>(m_queue.size()) >= kMaxQueued || m_queuedBytes + size > kMaxQueuedBytes ||
                s_allQueuedBytes.load() + size > kMaxAllQueuedBytes)) {
            const qint64 count = m_dropped;
            dropOldestLocked();
            if (count == m_dropped)
                break; // only final notifications left: those stay
        }
        if (m_dropped != before && !m_dropEpisode) {
            m_dropEpisode = true;
            episodeStarts = true;
        }
        m_queue.push_back(
            Delivery{++m_lastSeq, cmdState, funcNo, streamCode, payload, cmdId, finalNotification});
        addQueuedBytesLocked(size);
        startLocked();
        if (m_closed)
            return -1;
    }
    m_wake.notify_one();
    if (episodeStarts)
        RYKOVVAR_TRACE(kTrcClientTrouble,
                       "%s RyKovVarSinkSender::post(): svcSinkId = %d does not keep up: more than %d "
                       "notifications or %lld bytes wait for it, the oldest with new values are dropped",
                       m_svcSinkId, kMaxQueued, static_cast<long long>(kMaxQueuedBytes));
    return 0;
}

void RyKovVarSinkSender::dropOldestLocked()
{
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        // The one on its way is not waiting: dropping it would save nothing.
        if (!it->final && it->seq != m_inFlightSeq) {
            addQueuedBytesLocked(-it->payload.size());
            m_queue.erase(it);
            ++m_dropped;
            return;
        }
    }
}

void RyKovVarSinkSender::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_queue.clear();
        addQueuedBytesLocked(-m_queuedBytes);
    }
    m_wake.notify_all();
}

bool RyKovVarSinkSender::isClosed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

bool RyKovVarSinkSender::isFinished() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_started || m_finished;
}

void RyKovVarSinkSender::join()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void RyKovVarSinkSender::requestProbe()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        m_probe = Probe::None;
        m_probeWanted = true;
        startLocked();
    }
    m_wake.notify_one();
}

RyKovVarSinkSender::Probe RyKovVarSinkSender::probeResult() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_probe;
}

void RyKovVarSinkSender::resetAfterFailing()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failing = false;
    m_queue.clear();
    addQueuedBytesLocked(-m_queuedBytes);
}

RyKovVarSinkSender::Probe RyKovVarSinkSender::probe()
{
    const Clock::time_point start = Clock::now();
    Probe result = Probe::Unknown;
    try {
        result = m_sink->_non_existent() ? Probe::Gone : Probe::Alive;
    } catch (const CORBA::OBJECT_NOT_EXIST&) {
        result = Probe::Gone;
    } catch (const CORBA::TRANSIENT& ex) {
        // A refused connect: nobody listens at the sink's address any more.
        // A connect or call that timed out (TIMEOUT) proves nothing.
        if (ex.minor() == omni::TRANSIENT_ConnectFailed)
            result = Probe::Gone;
    } catch (...) {
        // Anything else (a timeout, a broken connection) is no proof that the
        // client is gone.
    }
    RYKOVVAR_TRACE(kTrcSender, "%s RyKovVarSinkSender::probe(): svcSinkId = %d is %s (%lld ms)", m_svcSinkId,
                   probeName(result), msSince(start));
    return result;
}

bool RyKovVarSinkSender::deliver(const Delivery& d, bool quiet, bool& refused, bool& timedOut)
{
    refused = false;
    timedOut = false;
    try {
        RyKovVarCorbaBinarySeq data;
        if (RyKovVarCorbaConv::convertToCorbaSeq(d.payload, data) != 0) {
            // It could never be delivered: it goes, and the next one follows.
            RYKOVVAR_TRACE_DEFAULT(kTrcDeliveryError,
                                   "%s RyKovVarSinkSender::deliver() <<<<< ERROR: svcSinkId = %d, payload of "
                                   "%lld bytes not converted, dropped",
                                   m_svcSinkId, static_cast<long long>(d.payload.size()));
            return true;
        }
        m_sink->notifyAllAsync(static_cast<CORBA::Long>(d.cmdState), static_cast<CORBA::Long>(d.funcNo),
                               static_cast<CORBA::Long>(d.streamCode), data,
                               static_cast<CORBA::Long>(d.cmdId));
        RYKOVVAR_TRACE(kTrcSender,
                       "%s RyKovVarSinkSender::deliver(): svcSinkId = %d, notifyAllAsync(cmdState=%ld, "
                       "funcNo=%ld, cmdId=%ld) sent",
                       m_svcSinkId, d.cmdState, d.funcNo, d.cmdId);
        return true;
    } catch (const CORBA::SystemException& ex) {
        refused = dynamic_cast<const CORBA::TRANSIENT*>(&ex) != nullptr &&
                  ex.minor() == omni::TRANSIENT_ConnectFailed;
        timedOut =
            dynamic_cast<const CORBA::TIMEOUT*>(&ex) != nullptr || ex.minor() == omni::TRANSIENT_CallTimedout;
        RYKOVVAR_TRACE(kTrcSender,
                       "%s RyKovVarSinkSender::deliver(): svcSinkId = %d, CORBA::SystemException %s %s",
                       m_svcSinkId, ex._name(), ex.NP_minorString() ? ex.NP_minorString() : "");
        if (!quiet)
            RYKOVVAR_TRACE_DEFAULT(
                kTrcDeliveryError,
                "%s RyKovVarSinkSender::deliver() <<<<< ERROR: CORBA::SystemException %s %s, "
                "svcSinkId = %d",
                ex._name(), ex.NP_minorString() ? ex.NP_minorString() : "", m_svcSinkId);
    } catch (const CORBA::Exception& ex) {
        if (!quiet)
            RYKOVVAR_TRACE_DEFAULT(kTrcDeliveryError,
                                   "%s RyKovVarSinkSender::deliver() <<<<< ERROR: CORBA::Exception %s, "
                                   "svcSinkId = %d",
                                   ex._name(), m_svcSinkId);
    } catch (const std::exception& ex) {
        if (!quiet)
            RYKOVVAR_TRACE_DEFAULT(
                kTrcDeliveryError,
                "%s RyKovVarSinkSender::deliver() <<<<< ERROR: exception %s, svcSinkId = %d", ex.what(),
                m_svcSinkId);
    } catch (...) {
        if (!quiet)
            RYKOVVAR_TRACE_DEFAULT(kTrcDeliveryError,
                                   "%s RyKovVarSinkSender::deliver() <<<<< ERROR: Unknown Exception, "
                                   "svcSinkId = %d",
                                   m_svcSinkId);
    }
    return false;
}

void RyKovVarSinkSender::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_closed) {
        m_wake.wait(lock, [this] { return m_closed || m_probeWanted || !m_queue.empty(); });
        if (m_closed)
            break;
        if (m_probeWanted) {
            m_probeWanted = false;
            lock.unlock();
            const Probe found = probe();
            lock.lock();
            m_probe = found;
            continue;
        }

        // The head stays queued while it is on its way: a failed delivery is
        // repeated, so that a client back after a short trouble misses nothing.
        const Delivery head = m_queue.front();
        const bool wasFailing = m_failing;
        m_inFlightSeq = head.seq;
        lock.unlock();
        bool refused = false, timedOut = false;
        const bool delivered = deliver(head, wasFailing, refused, timedOut);
        lock.lock();
        m_inFlightSeq = 0;
        if (m_closed)
            break;

        if (delivered) {
            // Unless a close or reset emptied the queue meanwhile, it is
            // still the head.
            if (!m_queue.empty() && m_queue.front().seq == head.seq) {
                addQueuedBytesLocked(-m_queue.front().payload.size());
                m_queue.pop_front();
            }
            if (wasFailing) {
                m_failing = false;
                const qint64 dropped = m_dropped;
                m_dropEpisode = false;
                lock.unlock();
                RYKOVVAR_TRACE(kTrcClientTrouble,
                               "%s RyKovVarSinkSender::run(): svcSinkId = %d is reached again, %lld "
                               "notifications dropped for it so far",
                               m_svcSinkId, static_cast<long long>(dropped));
                lock.lock();
            } else if (m_queue.empty()) {
                m_dropEpisode = false;
            }
            continue;
        }

        if (!m_failing) {
            m_failing = true;
            m_failingSince = Clock::now();
        }
        if (Clock::now() - m_failingSince >= m_failurePeriod) {
            lock.unlock();
            const Probe found = probe();
            RYKOVVAR_TRACE(
                kTrcClientTrouble,
                "%s RyKovVarSinkSender::run(): svcSinkId = %d has failed every delivery for %lld s "
                "(last: %s), its sink is %s",
                m_svcSinkId, static_cast<long long>(m_failurePeriod.count() / 1000),
                refused ? "refused" : (timedOut ? "timed out" : "failed"), probeName(found));
            if (m_onFailing)
                m_onFailing(m_svcSinkId, this, found);
            lock.lock();
            // The handler has closed the sender or reset its failures; should
            // it have done neither, a new period begins.
            if (m_failing)
                m_failingSince = Clock::now();
            continue;
        }
        m_wake.wait_for(lock, std::chrono::milliseconds(kRetryMs),
                        [this] { return m_closed || m_probeWanted; });
    }
    // The sink reference goes with the sender; nothing here touches the ORB
    // any more.
    m_finished = true;
}
