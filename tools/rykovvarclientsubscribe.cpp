#include "rykovvarclientsubscribe.h"

#include "rykovvarclientcodes.h"
#include "rykovvarclientpayload.h"
#include "rykovvarclientvalue.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace rykovvarclient {

namespace {

// The client's command id of its one subscription.
constexpr int kSubscribeCmdId = 1;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Written by the signal handler only; read by the main thread.
volatile std::sig_atomic_t g_stopSignal = 0;
volatile std::sig_atomic_t g_wakeFd = -1;

extern "C" void onStopSignal(int)
{
    g_stopSignal = 1;
    const int fd = g_wakeFd;
    if (fd >= 0) {
        const char byte = 's';
        const ssize_t written = ::write(fd, &byte, 1);
        (void)written; // a full pipe already wakes the main thread
    }
}

// The notifications between the ORB threads and the main thread, and the pipe
// that wakes the main thread.
class Inbox
{
public:
    Inbox() = default;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    ~Inbox()
    {
        for (int fd : m_pipe) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    bool open() { return ::pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) == 0; }
    int wakeFd() const { return m_pipe[1]; }

    void push(Notification notification)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(notification));
        }
        wake();
    }

    std::deque<Notification> takeAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::deque<Notification> all;
        all.swap(m_queue);
        return all;
    }

    // Blocks until a notification or a signal may have come.
    void wait()
    {
        pollfd p{};
        p.fd = m_pipe[0];
        p.events = POLLIN;
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            return;
        }
        char buf[256];
        while (::read(m_pipe[0], buf, sizeof buf) > 0) {
        }
    }

private:
    void wake()
    {
        const char byte = 'n';
        const ssize_t written = ::write(m_pipe[1], &byte, 1);
        (void)written; // a full pipe already wakes the main thread
    }

    std::mutex m_mutex;
    std::deque<Notification> m_queue;
    int m_pipe[2] = {-1, -1};
};

// SIGINT and SIGTERM ask for the stop while the subscription runs; a second
// one finds the default action again (SA_RESETHAND) and ends the client at
// once. A closed standard output is an error of the write, not SIGPIPE, so
// that the subscription is still stopped.
class SignalGuard
{
public:
    explicit SignalGuard(int wakeFd)
    {
        g_stopSignal = 0;
        g_wakeFd = wakeFd;
        struct sigaction stop = {};
        stop.sa_handler = onStopSignal;
        sigemptyset(&stop.sa_mask);
        stop.sa_flags = SA_RESETHAND | SA_RESTART;
        sigaction(SIGINT, &stop, &m_oldInt);
        sigaction(SIGTERM, &stop, &m_oldTerm);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &m_oldPipe);
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
    ~SignalGuard()
    {
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
        sigaction(SIGPIPE, &m_oldPipe, nullptr);
        g_wakeFd = -1;
    }

private:
    struct sigaction m_oldInt = {};
    struct sigaction m_oldTerm = {};
    struct sigaction m_oldPipe = {};
};

// The sink hands notifications to the inbox while the run lasts.
class HandlerGuard
{
public:
    HandlerGuard(RyKovVarClientSink* sink, const std::shared_ptr<Inbox>& inbox) : m_sink(sink)
    {
        m_sink->setHandler(
            [inbox](int cmdState, int funcNo, int streamCode, const QByteArray& data, int cmdId) {
                Notification n;
                n.cmdState = cmdState;
                n.funcNo = funcNo;
                n.streamCode = streamCode;
                n.data = data;
                n.cmdId = cmdId;
                n.receivedMs = nowMs();
                inbox->push(std::move(n));
            });
    }
    HandlerGuard(const HandlerGuard&) = delete;
    HandlerGuard& operator=(const HandlerGuard&) = delete;
    ~HandlerGuard() { m_sink->setHandler(nullptr); }

private:
    RyKovVarClientSink* m_sink;
};

} // namespace

SubscriptionView::SubscriptionView(const ClientOptions& options, int cmdId)
    : m_target(options.target), m_addresses(options.addresses), m_updateRate(options.updateRate),
      m_count(options.count), m_json(options.json), m_cmdId(cmdId)
{
    for (const QString& a : m_addresses) {
        m_addressWidth = std::max(m_addressWidth, static_cast<int>(shownText(a, ShownTextLength).size()));
    }
}

QString SubscriptionView::startText(qint32 code, int svcRequestId, qint64 whenMs) const
{
    SubscriptionStart start;
    start.target = m_target;
    start.addresses = m_addresses;
    start.updateRate = m_updateRate;
    start.cmdId = m_cmdId;
    start.code = code;
    start.svcRequestId = svcRequestId;
    return subscriptionStartText(start, whenMs, m_json);
}

QString SubscriptionView::startFailure(qint32 code) const
{
    return QStringLiteral("subscribe on %1 failed: %2 %3")
        .arg(shownText(m_target, ShownTextLength), resultCodeHex(code), resultCodeMeaning(code));
}

NotificationOutcome SubscriptionView::damaged(const QString& reason, qint64 whenMs) const
{
    NotificationOutcome o;
    o.text = damagedNotificationText(reason, m_notifications, whenMs, m_json);
    return o;
}

NotificationOutcome SubscriptionView::take(const Notification& n)
{
    if (n.cmdId != m_cmdId || n.funcNo != FuncSubscribe) {
        ++m_notifications;
        return damaged(QStringLiteral("it is for command %1 of function %2, not for this subscription")
                           .arg(QString::number(n.cmdId), QString::number(n.funcNo)),
                       n.receivedMs);
    }
    if (n.cmdState == 3 || n.cmdState == 4) {
        NotificationOutcome o;
        o.text = subscriptionEndText(m_target, n.cmdState, m_notifications + 1, n.receivedMs, m_json);
        o.failure = subscriptionEndLine(m_target, n.cmdState);
        o.ends = true;
        return o;
    }
    ++m_notifications;
    if (n.cmdState != 1) {
        return damaged(QStringLiteral("command state %1 is none of 1 (new values), 3 (failed), 4 (ended)")
                           .arg(n.cmdState),
                       n.receivedMs);
    }
    if (n.streamCode != StreamSubscribeResults) {
        return damaged(QStringLiteral("stream code %1 instead of %2")
                           .arg(QString::number(n.streamCode), QString::number(int(StreamSubscribeResults))),
                       n.receivedMs);
    }
    QVector<RyKovVarDataChangeSubscribeResultType> results;
    if (!decodeSubscribeNotification(n.data, n.streamCode, &results)) {
        return damaged(QStringLiteral("malformed result vector (%1 bytes)").arg(n.data.size()), n.receivedMs);
    }
    if (results.size() != m_addresses.size()) {
        return damaged(QStringLiteral("%1 results for %2 variables")
                           .arg(QString::number(results.size()), QString::number(m_addresses.size())),
                       n.receivedMs);
    }
    QVector<SubscribedItem> items;
    for (int i = 0; i < results.size(); ++i) {
        if (results[i].updated) {
            SubscribedItem item;
            item.index = i;
            item.address = m_addresses[i];
            item.result = results[i];
            items.append(item);
        }
    }
    NotificationOutcome o;
    // The readable form has no line for a notification without a carried
    // item; JSON keeps one object per notification.
    if (m_json || !items.isEmpty()) {
        o.text = notificationText(items, m_notifications, n.receivedMs, m_addressWidth, m_json);
    }
    return o;
}

QString SubscriptionView::stopText(qint32 code, qint64 whenMs) const
{
    return subscriptionStopText(m_target, code, m_notifications, whenMs, m_json);
}

QString SubscriptionView::stopFailure(qint32 code) const
{
    return QStringLiteral("stopping the subscription on %1 failed: %2 %3")
        .arg(shownText(m_target, ShownTextLength), resultCodeHex(code), resultCodeMeaning(code));
}

int runSubscription(ServiceConnection& connection, const ClientOptions& options,
                    const SubscribeOutput& output)
{
    SubscriptionView view(options, kSubscribeCmdId);
    QByteArray request;
    if (!encodeSubscribeRequest(options.target, options.addresses, options.updateRate, &request)) {
        throw ClientFailure(QStringLiteral("the subscription request could not be encoded"), ExitFailed);
    }
    const qint32 registered = connection.registerSink();
    if (registered != 0 || connection.svcSinkId() <= 0) {
        throw ClientFailure(QStringLiteral("the service did not register the client's sink: %1 %2")
                                .arg(resultCodeHex(registered), resultCodeMeaning(registered)),
                            ExitFailed);
    }

    auto inbox = std::make_shared<Inbox>();
    if (!inbox->open()) {
        throw ClientFailure(QStringLiteral("the client could not set up its notification pipe"), ExitFailed);
    }
    const SignalGuard signalGuard(inbox->wakeFd());
    const HandlerGuard handlerGuard(connection.sink(), inbox);

    int svcRequestId = 0;
    const qint32 started = connection.allAsync(FuncSubscribe, 0, request, kSubscribeCmdId, &svcRequestId);
    bool outputOk = output.out(view.startText(started, svcRequestId, nowMs()));
    if (!resultSucceeded(started)) {
        output.error(view.startFailure(started));
        return ExitFailed;
    }

    // Notifications that came before the start's answer wait in the inbox.
    while (outputOk && g_stopSignal == 0 && !view.countReached()) {
        for (const Notification& n : inbox->takeAll()) {
            const NotificationOutcome o = view.take(n);
            if (!o.text.isEmpty()) {
                outputOk = output.out(o.text);
            }
            if (o.ends) {
                // The service has taken the request away: there is nothing to stop.
                output.error(o.failure);
                return ExitFailed;
            }
            if (!outputOk || view.countReached()) {
                break;
            }
        }
        if (outputOk && g_stopSignal == 0 && !view.countReached()) {
            inbox->wait();
        }
    }

    int streamCodeOut = -1;
    QByteArray reply;
    const qint32 stopped = connection.allSync(FuncStopSubscription, 0, QByteArray(), &streamCodeOut, &reply,
                                              kSubscribeCmdId, svcRequestId);
    if (outputOk) {
        outputOk = output.out(view.stopText(stopped, nowMs()));
    }
    if (!resultSucceeded(stopped)) {
        output.error(view.stopFailure(stopped));
        return ExitFailed;
    }
    if (!outputOk) {
        output.error(QStringLiteral("standard output could not be written; the subscription was stopped"));
        return ExitFailed;
    }
    return ExitSuccess;
}

} // namespace rykovvarclient
