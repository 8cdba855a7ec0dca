#pragma once

// The deliveries to one client sink. Whoever produces a notification (the
// library's session callback thread, the communication base's report thread,
// the clean-up, the worker) only queues it here and never waits on the client;
// the sender's own thread alone makes the oneway calls, so a client that is
// stopped, stuck or gone holds up nothing but its own deliveries.
//
// Ownership: the client registry (RyKovVarCallBackAdmin) owns one sender per
// registered sink and keeps a sender it has let go until its thread has ended
// and been joined. A sender owns its duplicate of the sink reference, its queue
// and its thread. Its queue, state and counters are guarded by its own mutex
// (m_mutex), which is never held while the client is called, while a trace is
// written, or while another lock is taken.
//
// What a client that does not keep up gets: every notification in order while
// the queue holds at most kMaxQueued notifications and kMaxQueuedBytes bytes,
// and while all the senders of the process together hold at most
// kMaxAllQueuedBytes. Beyond that a sender that has notifications waiting (not
// counting the one on its way) drops its oldest with new values (traced at
// level 0, once per episode); one whose client keeps up has none waiting and
// drops nothing. Final notifications (a
// subscription's end) are never dropped. A failed delivery is repeated after kRetryMs until it
// succeeds or the sink has failed every delivery for the failure period; then
// the registry decides (see RyKovVarCallBackAdmin::onSinkFailing).

#include "rykovvarsvc.hh"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class RyKovVarSinkSender
{
public:
    static constexpr int kMaxQueued = 1000;
    static constexpr qint64 kMaxQueuedBytes = 64 * 1024 * 1024;
    // So that many clients in trouble at once cannot take the host's memory.
    static constexpr qint64 kMaxAllQueuedBytes = 256 * 1024 * 1024;
    static constexpr int kRetryMs = 500;

    // What a probe of the sink found.
    enum class Probe
    {
        None,    // not probed (or not yet)
        Alive,   // the sink answered
        Unknown, // no answer within the ORB's timeouts: stopped, slow or cut off
        Gone     // its object does not exist or nobody listens at its address
    };

    // Called on the sender's thread, with no lock held, when the sink has
    // failed every delivery for <failurePeriod>; <probe> is what a probe
    // made right then found.
    using FailingHandler = std::function<void(int svcSinkId, RyKovVarSinkSender* sender, Probe probe)>;

    RyKovVarSinkSender(int svcSinkId, RyKovVarISvcAsyncSink_ptr sink, std::chrono::milliseconds failurePeriod,
                       FailingHandler onFailing);
    // Closes and joins (bounded by the ORB's call timeouts).
    ~RyKovVarSinkSender();

    RyKovVarSinkSender(const RyKovVarSinkSender&) = delete;
    RyKovVarSinkSender& operator=(const RyKovVarSinkSender&) = delete;

    // Queues one notifyAllAsync. Never waits on the client. 0 queued; -1 the
    // sender is closed. <finalNotification> is never dropped.
    int post(long cmdState, long funcNo, long streamCode, const QByteArray& payload, long cmdId,
             bool finalNotification);

    // No more deliveries: the queue is dropped and the thread ends after the
    // call in progress, if any. Never waits.
    void close();
    bool isClosed() const;
    // The thread has ended (or never started); join() then returns at once.
    bool isFinished() const;
    // Waits for the thread; not from the sender's own thread.
    void join();

    // Asks the sender's thread for a probe of the sink (after the delivery in
    // progress); probeResult() answers None until it is done.
    void requestProbe();
    Probe probeResult() const;

    // Forgets the failures so far: a new failure period starts with the next
    // failed delivery. Also drops the queued notifications.
    void resetAfterFailing();

    // The sink's reference, the sender's own for its whole life.
    RyKovVarISvcAsyncSink_ptr sink() const { return m_sink.in(); }

    static const char* probeName(Probe probe);

private:
    struct Delivery
    {
        quint64 seq;
        long cmdState;
        long funcNo;
        long streamCode;
        QByteArray payload;
        long cmdId;
        bool final;
    };

    void startLocked();
    void run();
    // <quiet>: an episode of failures is traced once, at its start.
    bool deliver(const Delivery& d, bool quiet, bool& refused, bool& timedOut);
    Probe probe();
    void dropOldestLocked();
    // m_queuedBytes and the process's sum together.
    void addQueuedBytesLocked(qint64 delta);

    const int m_svcSinkId;
    const RyKovVarISvcAsyncSink_var m_sink;
    const std::chrono::milliseconds m_failurePeriod;
    const FailingHandler m_onFailing;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Delivery> m_queue;
    qint64 m_queuedBytes = 0;
    // What every sender of the process holds; changed under each sender's
    // own mutex, read without a lock (a bound, not an exact count).
    static std::atomic<qint64> s_allQueuedBytes;
    quint64 m_lastSeq = 0;
    // The delivery on its way (0: none); it stays queued but is not waiting.
    quint64 m_inFlightSeq = 0;
    bool m_closed = false;
    bool m_started = false;
    bool m_finished = false;
    bool m_probeWanted = false;
    Probe m_probe = Probe::None;
    bool m_failing = false;
    std::chrono::steady_clock::time_point m_failingSince;
    qint64 m_dropped = 0;
    bool m_dropEpisode = false;
    std::thread m_thread;
};
