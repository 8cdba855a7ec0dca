// Subscriptions, notices and type infos, driven the way the service module drives them.
//
// Threads: the simulated PLC's callback thread calls the test's callbacks; each
// callback object guards the events it records with its own mutex, and the
// test reads them through it. The PLC's notice count is read under the PLC's
// mutex.

#include "kovtesthelpers.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kovtest;
using namespace std::chrono_literals;

namespace {

// What one notice carried, read the way the module reads it.
struct SeenRef
{
    bool intact = false;
    void* userData = nullptr;
    uint32_t handle = 0;
    KOV::Result valueResult = 0;
    // Filled inside the callback while the cursor stands on the reference, so tests can compare it
    // later without going back to the notice.
    KOV::Value value;
};

// Which fields are filled depends on the kind: a download sets object and rid, a notice sets
// object and refs, a deletion sets rid alone. The error is copied from the callback data in all
// three.
struct Event
{
    enum Kind
    {
        Download,
        Notice,
        Delete,
    } kind = Download;
    KOV::Result error = 0;
    // Not owned. Once the subscription is deleted this address is good for comparison at most; the
    // rid is kept separately for that reason.
    KOV::Object* object = nullptr;
    uint32_t rid = 0;
    std::vector<SeenRef> refs;
    std::thread::id thread;
    std::chrono::steady_clock::time_point when;
};

// Turns the three callbacks into a list of events in arrival order. Tests index that list, so a
// confirmation followed by the first full notice gives events 0 and 1, and whatever happens next
// is event 2.
class Callback : public KOV::IServiceCallback
{
public:
    void callback_download_object(const KOV::ServiceCBData& cb, KOV::Object* o, uint32_t, uint32_t) override
    {
        Event e;
        e.kind = Event::Download;
        e.error = cb.error;
        e.object = o;
        // Read now, while the object is at hand, because tests still need the RID after the object
        // has been freed. A null object is recorded as RID 0.
        e.rid = o ? uint32_t(o->get_rid()) : 0;
        add(std::move(e));
    }
    void callback_notice(const KOV::ServiceCBData& cb, KOV::Object* o, uint32_t) override
    {
        Event e;
        e.kind = Event::Notice;
        e.error = cb.error;
        e.object = o;
        // The class check must come before the static_cast, which verifies nothing itself. If the
        // object is of another class or the cursor can't be had, the event is still recorded, with
        // empty refs.
        if (o && o->get_class() && o->get_class()->is_class(1001)) {
            KOV::NoticeCursor cursor;
            if (static_cast<KOV::Subscription*>(o)->get_notice_cursor(cursor) == 0) {
                // Visits the current reference first and then advances, so a cursor without a
                // current reference gives no entries. The loop ends when next() reports false or
                // the current reference is null.
                for (KOV::AttributeReference* r = cursor.get_current(); r != nullptr;
                     r = cursor.next() ? cursor.get_current() : nullptr) {
                    SeenRef s;
                    // The outcome of test() is recorded and the rest is read regardless, so a
                    // failing reference still takes its place in refs.
                    // AbnormalNoticesAsTheModuleMustSurviveThem counts on that when it expects two
                    // entries.
                    s.intact = r->test();
                    s.userData = r->get_user_data();
                    r->get_handle(s.handle);
                    s.valueResult = r->get_value(s.value);
                    e.refs.push_back(std::move(s));
                }
                cursor.end();
            }
        }
        // Added after the last reference is read, so a thread woken by this event finds it
        // complete.
        add(std::move(e));
    }
    void callback_delete_object_remote(const KOV::ServiceCBData& cb, KOV::Rid rid) override
    {
        Event e;
        e.kind = Event::Delete;
        e.error = cb.error;
        e.rid = rid;
        add(std::move(e));
    }

    // Waits for n events in total since the object was created, not for n more. It returns at once
    // if they have already arrived and false on timeout; more than n may be present when it
    // returns.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= n; });
    }
    // Returns a copy, so a test can index it freely while the callback thread goes on appending.
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }

private:
    void add(Event e)
    {
        // Thread and time are taken before locking: the thread is the one that made the callback,
        // and waiting for the mutex doesn't distort the intervals measured in
        // AtMostOneNoticePerUpdatePeriod.
        e.thread = std::this_thread::get_id();
        e.when = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Gives each test its own demo PLC and a connected session. Subscriptions come from subscribe(),
// which leaves the download to the test so that confirmations, faults and anomalies can be
// arranged first.
class SubscriptionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        plc = loadDemo();
        ASSERT_TRUE(plc);
        session.reset(plc->connect(KOV::LoginData(), nullptr, nullptr));
        ASSERT_TRUE(session);
    }
    void TearDown() override
    {
        // The session goes first, while the PLC it was connected to is still held.
        session.reset();
        plc.reset();
    }

    // Creates a subscription with the given members of the demo program; user data = index.
    KOV::Subscription* subscribe(const std::vector<const char*>& paths, uint32_t rate, Callback& cb)
    {
        KOV::Subscription* sub = nullptr;
        EXPECT_EQ(0, session->create_subscription(&sub, 0x35, &cb, 0, 0));
        EXPECT_NE(nullptr, sub);
        // EXPECT_NE records the failure but doesn't leave the function, so the null pointer has to
        // be caught here before it is used.
        if (!sub)
            return nullptr;
        sub->set_update_rate(rate);
        for (size_t i = 0; i < paths.size(); ++i) {
            const KOV::_LIDAddress a = resolveOne(*session, paths[i]);
            uint32_t h = 0;
            // The user data passed is the address of userIds[i], so tests compare pointers, not
            // the numbers 10 to 17. The array has eight entries, which limits paths to eight.
            EXPECT_EQ(0,
                      sub->add_subscription_item(&h, a.rid(), a.lid_count(), a.lids(), 0, 5, &userIds[i], 0))
                << paths[i];
            // Pushed even if adding failed, then as 0 unless the call set it, to keep handles[i]
            // in step with paths[i]. A second subscribe() in the same test appends after the first
            // one's handles.
            handles.push_back(h);
        }
        return sub;
    }

    KOVSim::PlcPtr plc;
    std::unique_ptr<KOV::ClientSession> session;
    // A fixture member rather than a local of subscribe(), because the notices hand these
    // addresses back long after that function has returned.
    int32_t userIds[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    std::vector<uint32_t> handles;
};

TEST_F(SubscriptionTest, ADownloadIsConfirmedOnTheLibraryThreadThenAllItemsAreNoticed)
{
    Callback cb;
    // Counted before the subscription exists, so reaching the same number at the end shows that
    // the object is gone.
    const int liveBefore = KOVSim::liveObjectCount();
    KOV::Subscription* sub =
        subscribe({"ASRoot.PLCProgram.Line:ValueActual.speed", "ASRoot.PLCProgram.Line:ValueActual.recipe",
                   "ASRoot.PLCProgram.MArea:ValueActual.\"Setpoint\""},
                  100, cb);
    ASSERT_NE(nullptr, sub);
    // The result 6 goes with a confirmation that arrives later through the callback.
    // ARefusedOrNeverDownloadedSubscriptionGetsNoCallback sets the answer to 5 and expects none.
    ASSERT_EQ(6, session->download_subscription_cb(sub, 1, &cb, 0));
    ASSERT_TRUE(cb.waitFor(2));
    const std::vector<Event> ev = cb.events();
    EXPECT_EQ(Event::Download, ev[0].kind);
    EXPECT_EQ(sub, ev[0].object);
    ASSERT_TRUE(sub->get_class()->is_class(1001));
    EXPECT_EQ(uint32_t(sub->get_rid()), ev[0].rid);
    EXPECT_NE(0u, ev[0].rid);
    EXPECT_NE(std::this_thread::get_id(), ev[0].thread);
    EXPECT_EQ(ev[0].thread, ev[1].thread);
    ASSERT_EQ(Event::Notice, ev[1].kind);
    EXPECT_EQ(0, ev[1].error);
    // The first notice carries all three items, in the order they were added, which lets index i
    // be matched against userIds[i] and handles[i].
    ASSERT_EQ(3u, ev[1].refs.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(ev[1].refs[i].intact);
        EXPECT_EQ(&userIds[i], ev[1].refs[i].userData);
        EXPECT_EQ(handles[i], ev[1].refs[i].handle);
        EXPECT_EQ(0, ev[1].refs[i].valueResult);
    }
    int16_t speed = 0;
    ASSERT_EQ(0, ev[1].refs[0].value.get_value(speed));
    EXPECT_EQ(1500, speed);
    EXPECT_EQ(0x10000002u, ev[1].refs[1].value.complete_vt());
    EXPECT_EQ((std::vector<uint8_t>{0x05, 0xDC}), blobBytes(ev[1].refs[2].value))
        << "raw bytes of an area tag";

    // The downloaded subscription hangs below the proxy root under its RID.
    KOV::Object* found = nullptr;
    ASSERT_EQ(0, session->get_proxy_object_root()->get_object_from_id(sub->get_rid(), found, 0, 3, false));
    EXPECT_EQ(sub, found);

    // Disabling first stops further notices, so that the third event is the deletion and not
    // another notice.
    ASSERT_EQ(0, sub->set_disabled_remote(1));
    ASSERT_EQ(0, session->delete_subscription_cb(sub->get_rid(), 0));
    ASSERT_TRUE(cb.waitFor(3));
    EXPECT_EQ(Event::Delete, cb.events()[2].kind);
    EXPECT_EQ(ev[0].rid, cb.events()[2].rid);
    // The third event shows that the deletion callback was recorded, not that the library has
    // finished with the object. Draining closes that gap before live objects are counted.
    ASSERT_TRUE(KOVSim::drainCallbacks(session.get()));
    EXPECT_EQ(liveBefore, KOVSim::liveObjectCount())
        << "the subscription object is freed after its confirmation";
    // Uses the RID saved in the event, since sub points to a freed object by now.
    EXPECT_NE(0, session->get_proxy_object_root()->get_object_from_id(ev[0].rid, found, 0, 3, false));
}

TEST_F(SubscriptionTest, LaterNoticesCarryOnlyTheChangedItems)
{
    Callback cb;
    KOV::Subscription* sub =
        subscribe({"ASRoot.PLCProgram.Line:ValueActual.speed", "ASRoot.PLCProgram.Line:ValueActual.total",
                   "ASRoot.PLCProgram.Motors:ValueActual.mode"},
                  20, cb);
    ASSERT_EQ(6, session->download_subscription_cb(sub, 1, &cb, 0));
    // The full first notice must be in before the value changes; otherwise the change could be
    // part of it and no separate third event would follow.
    ASSERT_TRUE(cb.waitFor(2));
    KOV::Value total;
    total.set_value(int32_t(7));
    // The PLC side names the tag without the program root and block prefix used in the
    // subscription path.
    ASSERT_EQ(0, plc->setValue("Line.total", total));
    ASSERT_TRUE(cb.waitFor(3));
    const Event e = cb.events()[2];
    ASSERT_EQ(Event::Notice, e.kind);
    ASSERT_EQ(1u, e.refs.size());
    // Index 1 is "total" in the path list above. The other two items didn't change and so are
    // absent from this notice.
    EXPECT_EQ(&userIds[1], e.refs[0].userData);
    EXPECT_EQ(total, e.refs[0].value);
}

// Scans that find nothing new keep the subscription scanned: a change after
// many quiet periods still comes.
TEST_F(SubscriptionTest, AChangeAfterQuietPeriodsIsStillNoticed)
{
    Callback cb;
    KOV::Subscription* sub = subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 5, cb);
    ASSERT_EQ(6, session->download_subscription_cb(sub, 1, &cb, 0));
    ASSERT_TRUE(cb.waitFor(2));
    std::this_thread::sleep_for(60ms); // a dozen update periods without a change
    KOV::Value total;
    total.set_value(int32_t(42));
    ASSERT_EQ(0, plc->setValue("Line.total", total));
    ASSERT_TRUE(cb.waitFor(3));
    ASSERT_EQ(1u, cb.events()[2].refs.size());
    EXPECT_EQ(total, cb.events()[2].refs[0].value);
}

TEST_F(SubscriptionTest, AtMostOneNoticePerUpdatePeriod)
{
    KOVSim::LoadError err;
    // Replaces the demo with a program whose counter runs with period 1 against an update rate of
    // 100, so there is a new value at every scan and the rate alone limits the notices.
    plc = KOVSim::loadProgramText(R"({"blocks": [{"number": 1, "name": "F", "members": [
        {"name": "n", "type": "UDINT", "generator": {"kind": "counter", "period": 1}}]}]})",
                                  "fast", &err);
    ASSERT_TRUE(plc);
    session.reset(plc->connect(KOV::LoginData(), nullptr, nullptr));
    Callback cb;
    KOV::Subscription* sub = subscribe({"ASRoot.PLCProgram.F:ValueActual.n"}, 100, cb);
    ASSERT_EQ(6, session->download_subscription_cb(sub, 1, &cb, 0));
    ASSERT_TRUE(cb.waitFor(5));
    const std::vector<Event> ev = cb.events();
    // Event 0 is the confirmation and event 1 the first notice, so the first gap between notices
    // ends at event 2. With five events, i runs from 2 to 4 and three gaps are checked.
    for (size_t i = 2; i < ev.size(); ++i)
        EXPECT_GE(ev[i].when - ev[i - 1].when, 95ms) << "notice " << i;
}

TEST_F(SubscriptionTest, ADisabledSubscriptionSendsNoNotices)
{
    Callback cb;
    KOV::Subscription* sub = subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 10, cb);
    ASSERT_EQ(6, session->download_subscription_cb(sub, 1, &cb, 0));
    // Confirmation and first notice are both in before disabling, which makes the expected count
    // exactly 2 if the later change stays silent.
    ASSERT_TRUE(cb.waitFor(2));
    ASSERT_EQ(0, sub->set_disabled_remote(1));
    KOV::Value total;
    total.set_value(int32_t(8));
    ASSERT_EQ(0, plc->setValue("Line.total", total));
    std::this_thread::sleep_for(150ms); // fifteen update periods in which nothing may come
    EXPECT_EQ(2u, cb.count());
}

TEST_F(SubscriptionTest, ARefusedOrNeverDownloadedSubscriptionGetsNoCallback)
{
    const int liveBefore = KOVSim::liveObjectCount();
    Callback cb;
    KOV::Subscription* never = subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 10, cb);
    // Saved before the deletion because the RID is used again at the end, when the object no
    // longer exists.
    const uint32_t neverRid = never->get_rid();
    ASSERT_EQ(0, session->delete_subscription_cb(neverRid, 0));
    plc->setDownloadAnswer(5);
    KOV::Subscription* refused = subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 10, cb);
    EXPECT_EQ(5, session->download_subscription_cb(refused, 1, &cb, 0));
    ASSERT_EQ(0, session->delete_subscription_cb(refused->get_rid(), 0));
    // Back to the answer that would be confirmed, so that the failure of the third download comes
    // from the injected fault alone.
    plc->setDownloadAnswer(6);
    plc->injectFault(KOVSim::Op::DownloadSubscription, 0x15, 1);
    KOV::Subscription* failed = subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 10, cb);
    EXPECT_TRUE(isProperFailure(session->download_subscription_cb(failed, 1, &cb, 0)));
    ASSERT_EQ(0, session->delete_subscription_cb(failed->get_rid(), 0));
    // Without draining, a count of 0 could just mean that a callback was still on its way.
    ASSERT_TRUE(KOVSim::drainCallbacks(session.get()));
    EXPECT_EQ(0u, cb.count());
    EXPECT_EQ(liveBefore, KOVSim::liveObjectCount());
    EXPECT_TRUE(isProperFailure(session->delete_subscription_cb(neverRid, 0))) << "deleted already";
}

TEST_F(SubscriptionTest, HeldConfirmationsComeOnReleaseAndBeforeAnyNotice)
{
    plc->holdDownloadConfirmations(true);
    Callback cb;
    KOV::Subscription* sub = subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 10, cb);
    ASSERT_EQ(6, session->download_subscription_cb(sub, 1, &cb, 0));
    // Draining succeeds although a confirmation is held back, so held confirmations don't count as
    // outstanding callbacks. The zero count also shows that no notice overtakes the confirmation,
    // despite the update rate of 10.
    ASSERT_TRUE(KOVSim::drainCallbacks(session.get()));
    EXPECT_EQ(0u, cb.count());
    plc->holdDownloadConfirmations(false);
    ASSERT_TRUE(cb.waitFor(2));
    EXPECT_EQ(Event::Download, cb.events()[0].kind);
    EXPECT_EQ(Event::Notice, cb.events()[1].kind);
}

TEST_F(SubscriptionTest, ASubscriptionDeletedBeforeItsConfirmationHearsOnlyTheDeletion)
{
    plc->holdDownloadConfirmations(true);
    Callback cb;
    KOV::Subscription* sub = subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 10, cb);
    ASSERT_EQ(6, session->download_subscription_cb(sub, 1, &cb, 0));
    // Read before the delete call, after which sub may no longer be used.
    const uint32_t rid = sub->get_rid();
    ASSERT_EQ(0, session->delete_subscription_cb(rid, 0));
    plc->holdDownloadConfirmations(false);
    ASSERT_TRUE(cb.waitFor(1));
    // One event is enough for waitFor(1), so the drain gives a stray confirmation or notice the
    // chance to show up before the exact count is checked.
    ASSERT_TRUE(KOVSim::drainCallbacks(session.get()));
    ASSERT_EQ(1u, cb.count());
    EXPECT_EQ(Event::Delete, cb.events()[0].kind);
    EXPECT_EQ(rid, cb.events()[0].rid);
}

TEST_F(SubscriptionTest, AStoppedPlcOrALostSessionEndsTheSubscriptions)
{
    Callback cb;
    KOV::Subscription* sub = subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 10, cb);
    ASSERT_EQ(6, session->download_subscription_cb(sub, 1, &cb, 0));
    ASSERT_TRUE(cb.waitFor(2));
    const uint32_t rid = sub->get_rid();
    // Taken with the subscription still alive, hence the expected liveBefore - 1 further down.
    const int liveBefore = KOVSim::liveObjectCount();
    plc->stop();
    EXPECT_EQ(0x15u, KOV::error_category(sub->set_disabled_remote(1)));
    // The stop ends the subscription with a deletion callback that nobody asked for. It arrives as
    // the third event, and its error, checked below, tells it from a requested deletion.
    ASSERT_TRUE(cb.waitFor(3));
    // Ended by the library, it is only the caller's object now: deleting it
    // needs no PLC, frees it and confirms nothing.
    EXPECT_EQ(0, session->delete_subscription_cb(rid, 0));
    EXPECT_NE(0, session->delete_subscription_cb(rid, 0)) << "deleted once";
    // Restarting and changing the value shows that an ended subscription doesn't come back to life
    // with the PLC.
    plc->start();
    KOV::Value total;
    total.set_value(int32_t(9));
    ASSERT_EQ(0, plc->setValue("Line.total", total));
    std::this_thread::sleep_for(100ms); // ten update periods in which nothing may come
    ASSERT_TRUE(KOVSim::drainCallbacks(session.get()));
    EXPECT_EQ(liveBefore - 1, KOVSim::liveObjectCount()) << "the subscription object is freed";
    ASSERT_EQ(3u, cb.count()) << "the stop's last callback, and nothing after it";
    EXPECT_EQ(Event::Delete, cb.events()[2].kind);
    EXPECT_EQ(rid, cb.events()[2].rid);
    EXPECT_TRUE(isProperFailure(cb.events()[2].error));
    EXPECT_EQ(0x15u, KOV::error_category(cb.events()[2].error));

    Callback cb2;
    KOV::Subscription* sub2 = subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 10, cb2);
    ASSERT_EQ(6, session->download_subscription_cb(sub2, 1, &cb2, 0));
    ASSERT_TRUE(cb2.waitFor(2));
    KOVSim::dropSession(session.get());
    // Here the delete call itself fails, with category 0x11, whereas after the stop the same call
    // returned 0. The last callback carries the same category as the call.
    EXPECT_EQ(0x11u, KOV::error_category(session->delete_subscription_cb(sub2->get_rid(), 0)));
    total.set_value(int32_t(10));
    ASSERT_EQ(0, plc->setValue("Line.total", total));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(KOVSim::drainCallbacks(session.get()));
    ASSERT_EQ(3u, cb2.count());
    EXPECT_EQ(Event::Delete, cb2.events()[2].kind);
    EXPECT_EQ(0x11u, KOV::error_category(cb2.events()[2].error));
}

TEST_F(SubscriptionTest, AStopWhileTheDownloadIsPendingEndsItWithTheLastCallbackOnly)
{
    plc->holdDownloadConfirmations(true);
    // Two callback objects keep the cases apart: cb belongs to the pending download, while the
    // subscription with never isn't downloaded and must hear nothing of the stop.
    Callback cb, never;
    KOV::Subscription* sub = subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 10, cb);
    ASSERT_EQ(6, session->download_subscription_cb(sub, 1, &cb, 0));
    subscribe({"ASRoot.PLCProgram.Line:ValueActual.total"}, 10, never); // not downloaded
    plc->stop();
    // Released after the stop, the held confirmation must not be delivered any more; the single
    // event has to be the deletion with the stop's category 0x15.
    plc->holdDownloadConfirmations(false);
    ASSERT_TRUE(cb.waitFor(1));
    ASSERT_TRUE(KOVSim::drainCallbacks(session.get()));
    ASSERT_EQ(1u, cb.count());
    EXPECT_EQ(Event::Delete, cb.events()[0].kind);
    EXPECT_EQ(0x15u, KOV::error_category(cb.events()[0].error));
    EXPECT_EQ(0u, never.count());
}

TEST_F(SubscriptionTest, AbnormalNoticesAsTheModuleMustSurviveThem)
{
    Callback cb;
    KOV::Subscription* sub = subscribe(
        {"ASRoot.PLCProgram.Line:ValueActual.total", "ASRoot.PLCProgram.Line:ValueActual.speed"}, 10, cb);
    // One anomaly is used up per notice, in the order injected. They are set before the download
    // so that the first notice, event 1, takes CallbackError and events 2 to 4 take the others.
    plc->injectNoticeAnomaly(KOVSim::NoticeAnomaly::CallbackError);
    plc->injectNoticeAnomaly(KOVSim::NoticeAnomaly::FailingFirstReference);
    plc->injectNoticeAnomaly(KOVSim::NoticeAnomaly::UnknownHandle);
    plc->injectNoticeAnomaly(KOVSim::NoticeAnomaly::UnreadableValue);
    ASSERT_EQ(6, session->download_subscription_cb(sub, 1, &cb, 0));
    ASSERT_TRUE(cb.waitFor(2));
    KOV::Value v;
    for (int i = 0; i < 3; ++i) {
        v.set_value(int32_t(100 + i)); // one change per notice
        ASSERT_EQ(0, plc->setValue("Line.total", v));
        // Waiting for each notice keeps two changes from merging into one. The values 100, 101 and
        // 102 lead to events 2, 3 and 4, so the waits are for 3, 4 and 5 events.
        ASSERT_TRUE(cb.waitFor(size_t(3 + i)));
    }
    const std::vector<Event> ev = cb.events();
    ASSERT_EQ(5u, ev.size());
    EXPECT_TRUE(isProperFailure(ev[1].error));
    // Only "total" changed, yet there are two references: the failing one comes first and the real
    // one follows. A reader that stops at the first bad reference would lose the change.
    ASSERT_EQ(2u, ev[2].refs.size());
    EXPECT_FALSE(ev[2].refs[0].intact);
    EXPECT_TRUE(ev[2].refs[1].intact);
    EXPECT_EQ(&userIds[0], ev[2].refs[1].userData);
    ASSERT_EQ(1u, ev[3].refs.size());
    EXPECT_EQ(0xDEAD0000u, ev[3].refs[0].handle);
    ASSERT_EQ(1u, ev[4].refs.size());
    EXPECT_TRUE(isProperFailure(ev[4].refs[0].valueResult));
    // The counter rises only once callback_notice has returned, which may be
    // after the callback above recorded its event.
    EXPECT_TRUE(plc->waitForNotices(4));
    // Five events less the download confirmation leave four notices.
    EXPECT_EQ(4, plc->noticeCount());
}

TEST_F(SubscriptionTest, ItemsMustNameSomething)
{
    Callback cb;
    KOV::Subscription* sub = nullptr;
    ASSERT_EQ(0, session->create_subscription(&sub, 0x35, &cb, 0, 0));
    const uint32_t lids[] = {0xA, 99};
    uint32_t h = 0;
    // Fails because of the path of lids, not the RID: the same RID is accepted below with another
    // path.
    EXPECT_TRUE(isProperFailure(sub->add_subscription_item(&h, 0x8A0E000A, 2, lids, 0, 5, &userIds[0], 0)));
    const uint32_t abs[] = {0x9F6, 3, 0, 2};
    EXPECT_EQ(0, sub->add_subscription_item(&h, 0x8A0E000A, 4, abs, 0, 5, &userIds[0], 0));
    EXPECT_NE(0u, h);
    plc->stop();
    KOV::Subscription* none = nullptr;
    // Creating a subscription already needs a running PLC. On failure the caller's pointer is left
    // null.
    EXPECT_EQ(0x15u, KOV::error_category(session->create_subscription(&none, 0x35, &cb, 0, 0)));
    EXPECT_EQ(nullptr, none);
}

// ---------------------------------------------------------------------------------------------
// Type infos

TEST_F(SubscriptionTest, TypeInfosOfBlocksAndStructsLoadBelowTheConfiguredTypes)
{
    const int liveBefore = KOVSim::liveObjectCount();
    int io = -1;
    KOV::Object* obj = nullptr;
    ASSERT_EQ(0, session->explore(KOV::Rid(0x92000014), &obj, &io, 0x40, 0, 0, 0, 0, 0, 0)); // Motors
    ASSERT_NE(nullptr, obj);
    ASSERT_TRUE(obj->get_class()->is_class(511));
    const KOV::TypeInfo* ti = static_cast<const KOV::TypeInfo*>(obj);
    // Starts at 1 so that the expected 0 proves the call wrote it.
    uint32_t a = 1, b = 0, c = 0;
    ASSERT_EQ(0, ti->get_size_with_reserve(a, b, c));
    EXPECT_EQ(0u, a) << "optimized";
    EXPECT_EQ(9u, c);
    KOV::Object* container = nullptr;
    KOV::Object* root = session->get_proxy_object_root();
    ASSERT_EQ(0, root->get_object_from_id(0x219, container, 0, 3, false));
    // The explored type info hangs below the container with RID 0x219, which the proxy root finds
    // by id. The cleanup at the end relies on this parent.
    EXPECT_EQ(container, obj->get_parent_Object());

    std::vector<std::string> names;
    KOV::Rid motorType = 0;
    for (KOV::VT_micro_description_iteration m = ti->get_first_member(); m.is_valid(); m.get_next()) {
        names.push_back(m.get_name());
        if (names.back() == "main") {
            EXPECT_EQ(0x17u, m.get_cvt());
            motorType = m.get_typeinfo_rid();
            // The member knows the RID of its type, but there is no object for it until that RID
            // is explored. The same call succeeds further down, once it has been.
            EXPECT_EQ(nullptr, m.get_typeinfo_ptr(ti)) << "not explored yet";
        }
        if (names.back() == "aux") {
            EXPECT_EQ(1u, m.get_array_vt());
            // Three elements starting at 1 give the indexes 1 to 3.
            EXPECT_EQ(3u, m.get_count(0));
            EXPECT_EQ(1, m.get_lower_bound(0));
            EXPECT_EQ(0x10000017u, m.get_cvt());
        }
        // A member that isn't accessible or visible to the HMI is still listed, but with 0 as the
        // RID of its type.
        if (names.back() == "internal") {
            EXPECT_FALSE(m.get_Flag_HmiAccessible());
            EXPECT_FALSE(m.get_Flag_HmiVisible());
            EXPECT_EQ(0u, uint32_t(m.get_typeinfo_rid()));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"main", "aux", "mode", "setpoint", "started", "runtime", "mask",
                                        "pieces", "internal"}),
              names);
    // Guards the next explore: motorType stays 0 if the loop met no "main".
    ASSERT_NE(0u, uint32_t(motorType));
    KOV::Object* motor = nullptr;
    ASSERT_EQ(0, session->explore(motorType, &motor, &io, 0x40, 0, 0, 0, 0, 0, 0));
    KOV::Object* again = nullptr;
    ASSERT_EQ(0, session->explore(motorType, &again, &io, 0x40, 0, 0, 0, 0, 0, 0));
    // Exploring a RID twice gives the same object, not a second copy, so the repeat adds nothing
    // to the container.
    EXPECT_EQ(motor, again);
    // "main" is the first member, as the list of names confirmed, so this looks up the type
    // explored just above.
    const KOV::TypeInfo* motorTi = ti->get_first_member().get_typeinfo_ptr(ti);
    EXPECT_EQ(motor, motorTi);
    std::vector<std::pair<std::string, uint32_t>> members;
    for (auto m = motorTi->get_first_member(); m.is_valid(); m.get_next())
        members.emplace_back(m.get_name(), m.get_sdt());
    ASSERT_EQ(5u, members.size());
    EXPECT_EQ("name", members[3].first);
    EXPECT_EQ(0x13u, members[3].second);

    // Classic blocks report their size; unknown RIDs fail.
    KOV::Object* line = nullptr;
    ASSERT_EQ(0, session->explore(KOV::Rid(0x9200000A), &line, &io, 0x40, 0, 0, 0, 0, 0, 0));
    ASSERT_EQ(0, static_cast<KOV::TypeInfo*>(line)->get_size_with_reserve(a, b, c));
    EXPECT_EQ(92u, a);
    EXPECT_TRUE(isProperFailure(session->explore(KOV::Rid(0x93000014), &obj, &io, 0x40, 0, 0, 0, 0, 0, 0)));

    int deleted = 0;
    // Takes the first child afresh on each round because the previous one has been deleted. The
    // ASSERT leaves the test if a deletion fails, where the loop would otherwise meet the same
    // child forever.
    while (KOV::Object* child = container->get_firstchild_Object()) {
        ASSERT_EQ(0, container->delete_child_object(child, nullptr, nullptr, 0));
        ++deleted;
    }
    // Motors, the type of its "main" member and Line. The repeated explore and the failed one left
    // no further child.
    EXPECT_EQ(3, deleted);
    EXPECT_EQ(liveBefore, KOVSim::liveObjectCount());
}

} // namespace
