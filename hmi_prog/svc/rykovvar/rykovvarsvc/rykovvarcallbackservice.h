// The callback service of one data-change subscription: the library calls it
// on its own thread with the download confirmation, every data-change notice
// and, last, the confirmation that the remote subscription is gone (after a
// delete, or because the PLC stopped or the session was lost). A notice
// becomes the subscription's result vector, streamed (stream code 5) and
// handed to the client's callback object after the map mutex is released.
//
// Ownership: ryKovVarFunctions::startSubscription creates it and deletes it
// at once when the library never took the subscription. Otherwise its
// subscription database decides (see rykovvarsubscriptiondb.h): it is deleted
// by handle_timeout on the database's timer thread, once its subscription
// object has handed it over and its last library callback has come; by the
// database's destructor; or, when it outlives its database, by itself at the
// end of its last callback.
//
// Threads: the library's callback thread (the callback operations, one at a
// time for one subscription), the timer thread (handle_timeout). m_value and
// m_error are used only on the library's thread; the database is reached
// through its link, read-locked, and the subscription object only under the
// map mutex and only when its callback service is this one.
#pragma once

#include <QtGlobal>

#include <atomic>

#include <ace/Event_Handler.h>

#include "kov.h"
#include "rykovvarsubscriptiondb.h"

class RyKovVarDataChangeSubscribeResultType;
class ryKOVVarAccessData;
class ryKovVarFunctions;

class ryKOVVarCallbackService : public KOV::IServiceCallback, public ACE_Event_Handler
{
public:
    ryKOVVarCallbackService(RyKovVarSubscriptionDB* pSubDB, ryKovVarFunctions* pKovVarFunctions);
    ~ryKOVVarCallbackService() override;

    ryKOVVarCallbackService(const ryKOVVarCallbackService&) = delete;
    ryKOVVarCallbackService& operator=(const ryKOVVarCallbackService&) = delete;

    void callback_download_object(const KOV::ServiceCBData& cbData, KOV::Object* object, uint32_t reserved1,
                                  uint32_t reserved2) override;
    void callback_delete_object_remote(const KOV::ServiceCBData& cbData, KOV::Rid rid) override;
    void callback_notice(const KOV::ServiceCBData& cbData, KOV::Object* object, uint32_t reserved) override;
    void callback_set_variables_remote(const KOV::ServiceCBData& cbData, uint32_t count,
                                       KOV::MultiItem* items) override;

    // Timer thread: takes the timer id off the database's list and deletes
    // the service. 0.
    int handle_timeout(const ACE_Time_Value& currentTime, const void* act) override;

    void setUserId(qint32 svcRequestId) { m_userId = svcRequestId; }
    qint32 getUserId() const { return m_userId; }
    // The user data of every item of the subscription.
    qint32* getUserIdPtr() { return &m_userId; }
    void setTimerId(long timerId) { m_timerId.store(timerId); }

    // Services alive in the process (tests count them back to 0).
    static std::atomic<long> s_lInstanceCounter;

private:
    // The steps of callback_notice (the library's thread).
    bool takeNotice(RyKovVarSubscriptionDBLink& link, KOV::NoticeCursor& cursor,
                    KOV::AttributeReference* pRef, QVector<RyKovVarDataChangeSubscribeResultType>& results,
                    QSharedPointer<RyKovVarCallBackObj>& client);
    void walkNoticeItems(KOV::NoticeCursor& cursor, KOV::AttributeReference* pRef,
                         const QMap<quint32, ryKOVVarAccessData*>& itemMap,
                         QVector<RyKovVarDataChangeSubscribeResultType>& results);
    bool takeNoticeItem(KOV::AttributeReference* pRef, const QMap<quint32, ryKOVVarAccessData*>& itemMap,
                        QVector<RyKovVarDataChangeSubscribeResultType>& results);
    RyKovVarDataChangeSubscribeResultType noticeBytesResult(ryKOVVarAccessData& varData);
    RyKovVarDataChangeSubscribeResultType noticeValueResult(ryKOVVarAccessData& varData);

    qint32 m_userId;
    KOV::Value m_value;
    qint64 m_error;
    RyKovVarSubscriptionDB* m_pSubDB;
    ryKovVarFunctions* m_pKovVarFunctions;
    std::atomic<long> m_timerId;
    RyKovVarSubscriptionDBLinkPtr m_link;
};
