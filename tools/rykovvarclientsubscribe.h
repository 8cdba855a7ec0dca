#pragma once

// The subscribe command: one data-change subscription through the client's
// sink, its notifications printed as they come, and its stop.
//
// Threads and ownership. The sink's notifyAllAsync runs on ORB threads; its
// handler only copies each notification into the Inbox (its mutex guards the
// queue and nothing else; no CORBA call and no output under it) and wakes the
// main thread through the Inbox's pipe. The main thread alone decodes, prints,
// and calls the service (start, stop). The handler holds the Inbox by shared
// pointer, so a notification still being handed over when the run ends finds
// the queue and the pipe alive; the Inbox closes its pipe when the last holder
// lets go. SIGINT and SIGTERM only set a flag and write one byte to the same
// pipe; everything else happens on the main thread.

#include "rykovvarclientargs.h"
#include "rykovvarclientconnection.h"
#include "rykovvarclientoutput.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

namespace rykovvarclient {

// One notifyAllAsync as the sink received it.
struct Notification
{
    int cmdState = 0;
    int funcNo = 0;
    int streamCode = 0;
    QByteArray data;
    int cmdId = 0;
    qint64 receivedMs = 0; // milliseconds since the epoch
};

// What one notification means for the run.
struct NotificationOutcome
{
    QString text;    // for standard output (empty: nothing to print)
    QString failure; // the line for standard error when it ends the subscription
    bool ends = false;
};

// What the client makes of the events of one subscription: which items of a
// notification are printed, which notifications end it, which are damaged.
// No service call; the run below feeds it.
class SubscriptionView
{
public:
    SubscriptionView(const ClientOptions& options, int cmdId);

    QString startText(qint32 code, int svcRequestId, qint64 whenMs) const;
    // The line for standard error of a refused start.
    QString startFailure(qint32 code) const;

    // A notification with command state 1 and stream code 5 carries one result
    // per variable; its elements with the updated flag set are printed (which
    // in the first notification also holds the variables that failed at the
    // start). Command state 4 (ended) and 3 (failed) end the subscription. Any
    // other notification, or one whose bytes fail the walk or do not fit the
    // variables, is one "damaged" line and is skipped. Every notification
    // counts towards --count except one that ends the subscription.
    NotificationOutcome take(const Notification& notification);

    QString stopText(qint32 code, qint64 whenMs) const;
    QString stopFailure(qint32 code) const;

    int notifications() const { return m_notifications; }
    // --count notifications have come.
    bool countReached() const { return m_count > 0 && m_notifications >= m_count; }

private:
    NotificationOutcome damaged(const QString& reason, qint64 whenMs) const;

    QString m_target;
    QStringList m_addresses;
    quint32 m_updateRate;
    int m_count;
    bool m_json;
    int m_cmdId;
    int m_addressWidth = 0;
    int m_notifications = 0;
};

// Where the run prints: <out> writes to standard output and answers false
// when it could not (a closed pipe), <error> writes a line to standard error.
struct SubscribeOutput
{
    std::function<bool(const QString&)> out;
    std::function<void(const QString&)> error;
};

// Registers the sink (the connection is open), starts the subscription,
// prints until Ctrl-C, SIGTERM, --count notifications, an ending notification
// or a closed standard output, then stops it. The sink stays registered; the
// connection unregisters it when it goes. Returns the exit status; throws
// ClientFailure when the service cannot be reached.
int runSubscription(ServiceConnection& connection, const ClientOptions& options,
                    const SubscribeOutput& output);

} // namespace rykovvarclient
