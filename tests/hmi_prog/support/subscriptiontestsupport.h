#pragma once

// Helpers of the subscription tests: a client callback object that records
// every notification it is handed (no ORB needed), address data made and
// analysed as the subscribe command makes them, and a wait for the callback
// services of a test to be gone.
//
//   auto client = RecordingClient::make(42);               // svcRequestId 42
//   QVector<ryKOVVarAccessData*> items = analysedItems(f, {"Data5.d4", "nope"});
//   ASSERT_EQ(0, f.startSubscription(items, client, 10));
//   ASSERT_TRUE(client->waitForCount(1));
//   client->notes()[0].results[1].retVal ...

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDataStream>
#include <QSharedPointer>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "rykovvaraccessdata.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarcallbackservice.h"
#include "rykovvarfunctions.h"
#include "rykovvarstreamers.h"
#include "rykovvartypes.h"
#include "testhelpers.h"

namespace subtest {

using Results = QVector<RyKovVarDataChangeSubscribeResultType>;

// A notification as the client's callback object receives it, with the
// payload decoded the way a client decodes it.
struct Note
{
    long state = 0;
    long streamCode = 0;
    bool hasPayload = false;
    bool decoded = false;
    Results results;
    std::chrono::steady_clock::time_point when;
};

class RecordingClient : public RyKovVarCallBackObj
{
public:
    static QSharedPointer<RecordingClient> make(int svcRequestId)
    {
        QSharedPointer<RecordingClient> client(new RecordingClient);
        client->setSvcRequestId(svcRequestId);
        return client;
    }

    long onNotify(long notificationState, long streamCode, const QByteArray* payload) override
    {
        // As the real object: once the client's stop invalidated it, it
        // delivers nothing more.
        if (!isValid())
            return 0;
        if (!m_keepNotes) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_dropped;
            m_changed.notify_all();
            return m_answer;
        }
        Note n;
        n.when = std::chrono::steady_clock::now();
        n.state = notificationState;
        n.streamCode = streamCode;
        n.hasPayload = payload != nullptr;
        if (payload != nullptr) {
            QDataStream in(*payload);
            in.setVersion(RyKovVarStreamVersion);
            in >> n.results;
            n.decoded = in.status() == QDataStream::Ok && in.atEnd();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notes.push_back(std::move(n));
        m_changed.notify_all();
        return m_answer;
    }

    std::vector<Note> notes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notes;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notes.size() + m_dropped;
    }
    bool waitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_notes.size() + m_dropped >= n; });
    }
    // Off: notifications are only counted (for load).
    void setKeepNotes(bool keep) { m_keepNotes = keep; }
    // What onNotify answers (0: delivered).
    void setAnswer(long answer) { m_answer = answer; }

private:
    RecordingClient() : RyKovVarCallBackObj(1, 1, FUNC_NO_SUBSCRIBE, nullptr) {}

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Note> m_notes;
    size_t m_dropped = 0;
    bool m_keepNotes = true;
    long m_answer = 0;
};

// One address-data object per name, tagged with its index and analysed; a
// failed analysis is stored as its per-item result, as the command does.
inline QVector<ryKOVVarAccessData*> analysedItems(ryKovVarFunctions& f, const QStringList& names)
{
    QVector<ryKOVVarAccessData*> items;
    for (int i = 0; i < names.size(); ++i) {
        auto* pVarData = new ryKOVVarAccessData();
        pVarData->setVarName(names[i]);
        pVarData->setItemTag(i);
        const qint32 r = f.analyseAddress(pVarData);
        if (r != 0)
            pVarData->setItemResult(r);
        items.append(pVarData);
    }
    return items;
}

// Waits until the process holds no callback service any more (their
// deletion runs a second after they may go).
inline bool waitForNoServices(std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    return rykovvartest::waitUntil([] { return ryKOVVarCallbackService::s_lInstanceCounter.load() == 0; },
                                   timeout, std::chrono::milliseconds(5));
}

} // namespace subtest
