// Subscriptions, notices and the per-session callback thread.
//
// Every callback of a session runs on that session's dispatcher thread, one at a time and in the
// order it was queued: a download confirmation before any notice of that subscription, a delete
// confirmation last. No lock of the library is held while a callback runs. Objects of downloaded
// subscriptions are freed on the dispatcher thread, so that no callback in progress loses its
// object. The dispatcher may take the PLC's mutex while it holds the session's, never the session's
// while it holds the PLC's.
//
// The change index (PlcShared::watchers, under the PLC's mutex) holds weak references to the
// confirmed subscriptions by the 8-byte pieces of memory their items read. A write or a generator
// step marks the subscriptions of what it changed into their session's `changed` list (PLC's
// mutex); the dispatcher moves them into the session's `pending` map (session's mutex, changed by
// the dispatcher thread only) and reads only those, each at its update rate. Writes of other
// threads wake no dispatcher: each looks for marks at least once per its shortest update rate and
// at each generator step.

#include "kovsim_p.h"
#include "kovtrace_p.h"

#include <algorithm>

namespace KOV {
namespace detail {

// Carries a subscription from creation to its last callback. Client calls change its SubState
// under the session's mutex and queue tasks; dispatcherLoop runs those tasks and, between them,
// scans the active subscriptions. For each due one, buildNotice reads the items from the PLC and
// collects the changed values in a NoticePrivate, which the receiver walks with a NoticeCursor and
// its AttributeReference. The Plc methods steer when downloads are confirmed and how notices are
// distorted. At session end the dispatcher has to stop before freeSubscriptions runs.
struct NoticePrivate
{
    struct Ref
    {
        void* userData = nullptr;
        uint32_t handle = 0;
        Value value;
        bool intact = true;
        bool readable = true;
    };
    std::vector<Ref> refs;
};

} // namespace detail
} // namespace KOV

namespace KOVSim {
namespace detail {

using namespace KOV;
using Clock = std::chrono::steady_clock;

// One subscribed address with the value last put in a notice. Items are added only in phase
// Created and scanned only in phase Active, so their number and order are fixed while the
// dispatcher uses them.
struct SubItem
{
    uint32_t handle = 0;
    uint32_t oid = 0;
    uint32_t lidCount = 0;
    // Holds at most 32 LIDs; add_subscription_item refuses longer addresses before it copies into
    // this array.
    uint32_t lids[32] = {};
    void* userData = nullptr;
    Value last;
    // False until the first successful read, so an item that could not be read at first is
    // reported as soon as it can be.
    bool haveLast = false;
};

struct SubState
{
    enum Phase
    {
        Created,     // items may be added
        Downloading, // downloaded, confirmation pending
        Active,      // confirmed: notices
        Deleted,     // delete requested; the object goes with the delete confirmation
        Dead,        // PLC stopped or session lost: nothing more
    };
    std::weak_ptr<SessionState> session;
    Subscription* object = nullptr;
    IServiceCallback* callback = nullptr;
    uint32_t rid = 0;
    uint32_t rateMs = 100;
    bool disabled = false;
    bool inTree = false;
    bool initialSent = false;
    Phase phase = Created;
    uint32_t nextHandle = 1;
    std::vector<SubItem> items;
    Clock::time_point nextScan;
    KOV::detail::NoticePrivate* currentNotice = nullptr; // while callback_notice runs
    // The change index's marks (guarded by the PLC's mutex): queued while it waits in its
    // session's `changed`. An item that no piece of memory stands for (an attribute, the clock)
    // has the subscription read every period, as if it always changed.
    bool queued = false;
    std::atomic<bool> everyPeriod{false};
};

namespace {

constexpr uint32_t kPieceBits = 64; // the change index's pieces: 8 bytes

uint64_t changeKey(int image, uint32_t piece)
{
    return (uint64_t(uint32_t(image + AreaCount)) << 32) | piece;
}

// Puts a marked subscription into its session's changed list once (PLC mutex held).
void queueChangedLocked(const std::shared_ptr<SubState>& sub)
{
    if (sub->queued)
        return;
    if (std::shared_ptr<SessionState> s = sub->session.lock()) {
        sub->queued = true;
        s->changed.push_back(sub);
    }
}

} // namespace

void PlcShared::markChangedLocked(int image, uint32_t bitOffset, uint32_t bits)
{
    if (watchers.empty() || bits == 0)
        return;
    const uint32_t last = (bitOffset + bits - 1) / kPieceBits;
    for (uint32_t piece = bitOffset / kPieceBits; piece <= last; ++piece) {
        auto it = watchers.find(changeKey(image, piece));
        if (it == watchers.end())
            continue;
        bool expired = false;
        for (const std::weak_ptr<SubState>& w : it->second) {
            if (std::shared_ptr<SubState> sub = w.lock())
                queueChangedLocked(sub);
            else
                expired = true;
        }
        if (expired) {
            auto& v = it->second;
            v.erase(std::remove_if(v.begin(), v.end(),
                                   [](const std::weak_ptr<SubState>& w) { return w.expired(); }),
                    v.end());
            if (v.empty())
                watchers.erase(it);
        }
    }
}

void PlcShared::markAllChangedLocked()
{
    if (watchers.empty())
        return;
    std::vector<std::shared_ptr<SubState>> subs;
    std::set<SubState*> seen;
    for (const auto& entry : watchers) {
        for (const std::weak_ptr<SubState>& w : entry.second) {
            std::shared_ptr<SubState> sub = w.lock();
            if (sub && seen.insert(sub.get()).second)
                subs.push_back(sub);
        }
    }
    watchers.clear();
    for (const auto& sub : subs) {
        watchLocked(sub);
        queueChangedLocked(sub);
    }
}

void PlcShared::watchLocked(const std::shared_ptr<SubState>& sub)
{
    for (const SubItem& item : sub->items) {
        Located where;
        if (locateLocked(item.oid, item.lidCount, item.lids, where) != 0 ||
            where.kind == Located::Attribute) {
            sub->everyPeriod = true;
            continue;
        }
        int image = where.loc.image;
        uint32_t first = where.loc.bitOffset;
        uint32_t bits = 0;
        if (where.kind == Located::Absolute) {
            bits = where.bit >= 0 ? 1 : where.bytes * 8;
            if (where.bit >= 0)
                first += uint32_t(where.bit);
        } else {
            image = where.target.loc.image;
            first = where.target.loc.bitOffset;
            bits = targetBits(where.target);
        }
        const uint32_t last = (first + bits - 1) / kPieceBits;
        for (uint32_t piece = first / kPieceBits; piece <= last; ++piece) {
            std::vector<std::weak_ptr<SubState>>& v = watchers[changeKey(image, piece)];
            // Subscriptions come and go: the ended ones leave when the list would grow.
            if (v.size() == v.capacity())
                v.erase(std::remove_if(v.begin(), v.end(),
                                       [](const std::weak_ptr<SubState>& w) { return w.expired(); }),
                        v.end());
            if (v.empty() || v.back().lock() != sub)
                v.push_back(sub);
        }
    }
}

namespace {

// Valid only for objects made by create_subscription, which stores the SubState in extra; the cast
// itself checks nothing.
SubState* subOf(const Object* o)
{
    return static_cast<SubState*>(KOV::detail::ObjectAccess::data(o)->extra.get());
}

Result disconnected()
{
    return make_error(genericErr_Disconnected, kovCode_Disconnected);
}

Result notConnected()
{
    return make_error(genericErr_ServiceNotConnected, kovCode_ServiceNotConnected);
}

// The caller holds s.mutex. Tasks keep their queue order whatever their due time: the dispatcher
// looks only at the front, so a task due now waits behind one due in 500 ms.
void pushTaskLocked(SessionState& s, Task t)
{
    s.tasks.push_back(std::move(t));
    s.wake.notify_all();
}

// Frees a downloaded subscription's object on the dispatcher thread.
void queueFreeLocked(SessionState& s, const std::shared_ptr<SubState>& sub)
{
    // Entries whose object is already gone are dropped here, so the list does not grow with every
    // deletion of a long session.
    s.freeing.erase(std::remove_if(s.freeing.begin(), s.freeing.end(),
                                   [](const std::shared_ptr<SubState>& x) { return x->object == nullptr; }),
                    s.freeing.end());
    s.freeing.push_back(sub);
    // The task runs without the session's mutex; the pointer that the list
    // above prunes by is cleared under it, so the prune never reads it while
    // the task writes it.
    pushTaskLocked(s, Task{Clock::now(), [&s, sub] {
                               KOV::Object* object = nullptr;
                               {
                                   std::lock_guard<std::mutex> lock(s.mutex);
                                   object = sub->object;
                               }
                               KOV::detail::ObjectAccess::unlinkFromParent(object);
                               KOV::detail::ObjectAccess::destroy(object);
                               std::lock_guard<std::mutex> lock(s.mutex);
                               sub->object = nullptr;
                           }});
}

std::shared_ptr<SubState> findByRidLocked(SessionState& s, uint32_t rid)
{
    for (const auto& sub : s.subscriptions) {
        if (sub->rid == rid)
            return sub;
    }
    return nullptr;
}

void removeLocked(SessionState& s, const std::shared_ptr<SubState>& sub)
{
    s.subscriptions.erase(std::remove(s.subscriptions.begin(), s.subscriptions.end(), sub),
                          s.subscriptions.end());
}

// Reads the items of one subscription and builds its notice (null: nothing to tell).
std::unique_ptr<KOV::detail::NoticePrivate>
buildNotice(SessionState& s, SubState& sub, std::unique_lock<std::mutex>& sessionLock, Result& cbError)
{
    // Copied because the session's mutex is about to be released.
    std::vector<SubItem> items = sub.items;
    const bool initial = !sub.initialSent;
    sessionLock.unlock();
    std::vector<Value> values(items.size());
    std::vector<bool> ok(items.size(), false);
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(s.plc->mutex);
        running = s.plc->running;
        if (running) {
            // Generated values are brought up to date first, and all items are read under one hold
            // of the PLC's mutex, so a notice shows them at a single moment.
            s.plc->applyGeneratorsLocked();
            for (size_t i = 0; i < items.size(); ++i)
                ok[i] = s.plc->readLocked(items[i].oid, items[i].lidCount, items[i].lids, values[i]) == 0;
        }
    }
    // Taken back only after the PLC's mutex is released: the session's mutex comes first.
    sessionLock.lock();
    // The subscription may have been deleted, discarded or disabled while the mutex was free.
    // Leaving before any last value is stored means a dropped scan does not hide a change from a
    // later one.
    if (!running || sub.phase != SubState::Active || sub.disabled)
        return nullptr;
    auto notice = std::make_unique<KOV::detail::NoticePrivate>();
    for (size_t i = 0; i < items.size(); ++i) {
        if (!ok[i])
            continue;
        // The same index fits both lists, since no item is added after the download.
        SubItem& stored = sub.items[i];
        if (!initial && stored.haveLast && stored.last == values[i])
            continue;
        stored.last = values[i];
        stored.haveLast = true;
        KOV::detail::NoticePrivate::Ref ref;
        ref.userData = items[i].userData;
        ref.handle = items[i].handle;
        ref.value = values[i];
        notice->refs.push_back(std::move(ref));
    }
    sub.initialSent = true;
    if (notice->refs.empty())
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(s.plc->mutex);
        // Anomalies are taken only when there is a notice to distort, so scans without changes do
        // not use them up. The queue belongs to the PLC, so notices of all its sessions share it.
        auto& q = s.plc->anomalies;
        if (!q.empty()) {
            const NoticeAnomaly kind = q.front().kind;
            // An anomaly injected with count 2 goes from 2 to 1 and stays, then from 1 to 0 and is
            // removed; the next notice meets the next kind in the queue.
            if (--q.front().remaining <= 0)
                q.pop_front();
            switch (kind) {
            case NoticeAnomaly::CallbackError:
                cbError = make_error(genericErr_InvalidArgument, kovCode_Injected);
                break;
            case NoticeAnomaly::FailingFirstReference: {
                // An extra reference is put in front, so the real ones move back by one and stay
                // complete for a receiver that goes on after the failure.
                KOV::detail::NoticePrivate::Ref bad;
                bad.intact = false;
                notice->refs.insert(notice->refs.begin(), std::move(bad));
                break;
            }
            case NoticeAnomaly::UnknownHandle:
                // Takes the second reference if there is one, so that a good one comes before it;
                // a notice with a single reference has that one changed.
                notice->refs[notice->refs.size() > 1 ? 1 : 0].handle = 0xDEAD0000u;
                break;
            case NoticeAnomaly::UnreadableValue:
                // Only the value becomes unreadable; test(), the handle and the user data of this
                // reference still work.
                notice->refs[0].readable = false;
                break;
            }
        }
    }
    return notice;
}

void dispatcherLoop(std::shared_ptr<SessionState> sp)
{
    SessionState& s = *sp;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.stopping) {
        const Clock::time_point now = Clock::now();
        if (!s.tasks.empty() && s.tasks.front().due <= now) {
            Task t = std::move(s.tasks.front());
            s.tasks.pop_front();
            s.busy = true;
            lock.unlock();
            t.run();
            lock.lock();
            s.busy = false;
            s.idle.notify_all();
            continue;
        }
        // Notices of the subscriptions that are due. Only those the change
        // index marked (or that read every period) are looked at: the work
        // follows what changed, not how many subscriptions there are.
        Clock::time_point next = Clock::time_point::max();
        if (!s.tasks.empty())
            next = s.tasks.front().due;
        bool delivered = false;
        if (!s.lost) {
            std::vector<std::shared_ptr<SubState>> changed;
            int64_t untilStep = -1;
            {
                std::lock_guard<std::mutex> plcLock(s.plc->mutex);
                if (s.plc->running && !s.subscriptions.empty())
                    s.plc->applyGeneratorsLocked();
                changed.swap(s.changed);
                for (const auto& sub : changed)
                    sub->queued = false;
                const int64_t step = s.plc->nextGeneratorMsLocked();
                if (step >= 0 && s.pollMs > 0)
                    untilStep = std::max<int64_t>(0, step - s.plc->runningMsLocked());
            }
            for (const auto& sub : changed) {
                if (sub->phase == SubState::Active)
                    s.pending.emplace(sub->rid, sub);
            }
            for (auto it = s.pending.begin(); it != s.pending.end();) {
                const std::shared_ptr<SubState> sub = it->second;
                if (sub->phase != SubState::Active) {
                    it = s.pending.erase(it);
                    continue;
                }
                if (sub->disabled) {
                    ++it; // read once it is enabled again
                    continue;
                }
                if (sub->nextScan > now) {
                    next = std::min(next, sub->nextScan);
                    ++it;
                    continue;
                }
                sub->nextScan = now + std::chrono::milliseconds(std::max<uint32_t>(1, sub->rateMs));
                // Only this thread changes the pending list: the iterator
                // stays valid while buildNotice lets the session's mutex go.
                const auto current = it++;
                if (sub->everyPeriod)
                    next = std::min(next, sub->nextScan);
                else
                    s.pending.erase(current);
                Result cbError = 0;
                std::unique_ptr<KOV::detail::NoticePrivate> notice = buildNotice(s, *sub, lock, cbError);
                if (s.stopping || s.lost)
                    break;
                if (!notice || sub->phase != SubState::Active)
                    continue;
                ServiceCBData cb;
                cb.error = cbError;
                IServiceCallback* callback = sub->callback;
                Subscription* object = sub->object;
                sub->currentNotice = notice.get();
                s.busy = true;
                lock.unlock();
                callback->callback_notice(cb, object, 0);
                lock.lock();
                sub->currentNotice = nullptr;
                s.busy = false;
                s.idle.notify_all();
                {
                    std::lock_guard<std::mutex> plcLock(s.plc->mutex);
                    ++s.plc->noticesDelivered;
                    s.plc->noticeDelivered.notify_all();
                }
                delivered = true;
                break; // look at the task queue again first
            }
            if (!delivered && s.pollMs > 0) {
                // Writes of other threads and clock steps wake no one: look
                // again within the shortest update rate, and at the next step
                // of a generator.
                next = std::min(next, Clock::now() + std::chrono::milliseconds(s.pollMs));
                if (untilStep >= 0)
                    next = std::min(next, Clock::now() + std::chrono::milliseconds(untilStep));
            }
        }
        if (delivered)
            continue;
        if (next == Clock::time_point::max())
            s.wake.wait(lock);
        else
            s.wake.wait_until(lock, next);
    }
}

} // namespace

void startDispatcher(const std::shared_ptr<SessionState>& s)
{
    s->dispatcher = std::thread(dispatcherLoop, s);
}

// Lets a running callback finish, but tasks still queued are not run; freeSubscriptions clears
// them afterwards.
void stopDispatcher(SessionState& s)
{
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
        s.wake.notify_all();
    }
    if (!s.dispatcher.joinable())
        return;
    // A thread cannot join itself. Once detached, the loop ends when the current callback returns
    // and it sees the stopping flag.
    if (s.dispatcher.get_id() == std::this_thread::get_id())
        s.dispatcher.detach(); // a session deleted from its own callback
    else
        s.dispatcher.join();
}

// Subscriptions stay in the list as Dead, so that delete_subscription_cb can still find and free
// their objects. A second call sends nothing more, since Dead does not count as downloaded.
void discardSubscriptions(SessionState& s, uint32_t category)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& sub : s.subscriptions) {
        // Must be read before the phase is overwritten below. A subscription that was only created
        // becomes Dead without a callback.
        const bool downloaded = sub->phase == SubState::Downloading || sub->phase == SubState::Active;
        if (sub->phase != SubState::Deleted)
            sub->phase = SubState::Dead;
        if (!downloaded)
            continue;
        // The receiver's last callback: queued behind whatever is still due to it, so that
        // nothing reaches the receiver after it.
        const Result error =
            make_error(category, category == genericErr_Disconnected ? kovCode_Disconnected
                                                                     : kovCode_ServiceNotConnected);
        pushTaskLocked(s, Task{Clock::now(), [sub, error] {
                                   ServiceCBData cb;
                                   cb.error = error;
                                   sub->callback->callback_delete_object_remote(cb, Rid(sub->rid));
                               }});
    }
    // These confirmations would find their subscription Dead and do nothing. One already in the
    // task queue stays there and returns early for the same reason.
    s.heldConfirmations.clear();
}

void freeSubscriptions(SessionState& s)
{
    std::vector<std::shared_ptr<SubState>> subs;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The lists are emptied under the mutex and the objects destroyed after it is released.
        subs.swap(s.subscriptions);
        subs.insert(subs.end(), s.freeing.begin(), s.freeing.end());
        s.freeing.clear();
        s.tasks.clear();
        s.heldConfirmations.clear();
    }
    for (const auto& sub : subs) {
        // Covers subscriptions never downloaded and deleted ones whose freeing task did not get
        // its turn; where the task has run, the object is null.
        if (sub->object != nullptr && !sub->inTree) {
            KOV::detail::ObjectAccess::destroy(sub->object);
            sub->object = nullptr;
        }
    }
}

} // namespace detail

// Returns false if the time runs out first. A confirmation with a delay counts as pending from the
// moment it is queued, a held one does not. Called from within a callback it can only time out,
// because busy stays set until that callback returns.
bool drainCallbacks(KOV::ClientSession* session, int timeoutMilliseconds)
{
    if (session == nullptr)
        return false;
    detail::SessionState& s = *KOV::detail::SessionAccess::state(session);
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.idle.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                           [&] { return s.tasks.empty() && !s.busy; });
}

void Plc::setDownloadAnswer(KOV::Result answer)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->downloadAnswer = answer;
}

// Read once per download, so a change affects later downloads only. Negative delays count as 0.
void Plc::setDownloadConfirmDelay(int64_t milliseconds)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->confirmDelayMs = std::max<int64_t>(0, milliseconds);
}

// Holding affects downloads made from now on; confirmations already queued still run. Releasing
// queues the held ones of every live session in their old order.
void Plc::holdDownloadConfirmations(bool hold)
{
    {
        // Released before any session's mutex is taken, as the lock order demands.
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        d->shared->holdConfirmations = hold;
    }
    if (hold)
        return;
    for (const auto& s : d->shared->liveSessions()) {
        std::lock_guard<std::mutex> lock(s->mutex);
        for (detail::Task& t : s->heldConfirmations) {
            // A delay set for the download is dropped here: a released confirmation is due at
            // once.
            t.due = std::chrono::steady_clock::now();
            s->tasks.push_back(std::move(t));
        }
        s->heldConfirmations.clear();
        s->wake.notify_all();
    }
}

// Affects the next `count` notices, after those claimed by earlier calls; a count of 0 or less is
// ignored. Two of one kind followed by one of another distort notices 1 and 2, then 3.
void Plc::injectNoticeAnomaly(NoticeAnomaly kind, int count)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    if (count > 0)
        d->shared->anomalies.push_back(detail::PlcShared::Anomaly{kind, count});
}

int Plc::noticeCount() const
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    return d->shared->noticesDelivered;
}

// `total` is compared with the running count over all sessions, not with notices from now on: to
// wait for the next one, pass noticeCount() + 1. False means the time ran out.
bool Plc::waitForNotices(int total, int timeoutMilliseconds) const
{
    std::unique_lock<std::mutex> lock(d->shared->mutex);
    return d->shared->noticeDelivered.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                                               [&] { return d->shared->noticesDelivered >= total; });
}

} // namespace KOVSim

// ---------------------------------------------------------------------------------------------

namespace KOV {

using KOVSim::Op;
using KOVSim::detail::SessionState;
using KOVSim::detail::SubState;

namespace {

Result invalidArgument()
{
    return make_error(genericErr_InvalidArgument, kovCode_InvalidArgument);
}

// Takes and releases the session's mutex before enterCall goes for the PLC's, so the two are not
// nested.
bool lostNow(SessionState& s)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lost;
}

bool endedByLibrary(SessionState& s, Rid rid)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::shared_ptr<SubState> sub = KOVSim::detail::findByRidLocked(s, static_cast<uint32_t>(rid));
    return sub && sub->phase == SubState::Dead;
}

} // namespace

Result ClientSession::create_subscription(Subscription** subscription, uint32_t, IServiceCallback* callback,
                                          uint32_t, uint32_t)
{
    SessionState& s = *d->state;
    if (subscription != nullptr)
        *subscription = nullptr;
    s.plc->runCallHook(Op::CreateSubscription);
    if (const Result r = s.plc->enterCall(Op::CreateSubscription, lostNow(s)))
        return r;
    if (subscription == nullptr || callback == nullptr)
        return invalidArgument();
    auto sub = std::make_shared<SubState>();
    sub->session = d->state;
    sub->callback = callback;
    std::lock_guard<std::mutex> lock(s.mutex);
    sub->rid = 0x70000000u | s.nextSubscriptionRid++;
    sub->object = detail::ObjectAccess::newSubscription(sub->rid);
    detail::ObjectAccess::data(sub->object)->extra = sub;
    s.subscriptions.push_back(sub);
    *subscription = sub->object;
    return 0;
}

Result ClientSession::download_subscription_cb(Subscription* subscription, uint32_t,
                                               IServiceCallback* callback, uint32_t)
{
    SessionState& s = *d->state;
    s.plc->runCallHook(Op::DownloadSubscription);
    if (const Result r = s.plc->enterCall(Op::DownloadSubscription, lostNow(s)))
        return r;
    if (subscription == nullptr)
        return invalidArgument();
    Result answer = 0;
    int64_t delay = 0;
    bool hold = false;
    {
        std::lock_guard<std::mutex> lock(s.plc->mutex);
        answer = s.plc->downloadAnswer;
        delay = s.plc->confirmDelayMs;
        hold = s.plc->holdConfirmations;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    std::shared_ptr<SubState> sub;
    for (const auto& x : s.subscriptions) {
        if (x->object == subscription)
            sub = x;
    }
    if (!sub || sub->phase != SubState::Created)
        return make_error(genericErr_NotFound, kovCode_NotFound);
    if (answer != kovDownloadAccepted)
        return answer; // refused: no callback follows
    if (callback != nullptr)
        sub->callback = callback;
    sub->phase = SubState::Downloading;
    sub->inTree = true;
    detail::ObjectAccess::appendChild(s.proxyRoot, sub->object);
    std::weak_ptr<SessionState> weak = d->state;
    KOVSim::detail::Task confirm{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay),
                                 [weak, sub] {
                                     std::shared_ptr<SessionState> st = weak.lock();
                                     if (!st)
                                         return;
                                     {
                                         std::lock_guard<std::mutex> l(st->mutex);
                                         if (sub->phase != SubState::Downloading)
                                             return;
                                         sub->phase = SubState::Active;
                                         sub->nextScan = std::chrono::steady_clock::now();
                                         // The first notice reads every item; from then on the
                                         // change index tells when to read again.
                                         st->pending.emplace(sub->rid, sub);
                                         const uint32_t rate = std::max<uint32_t>(1, sub->rateMs);
                                         st->pollMs = st->pollMs == 0 ? rate : std::min(st->pollMs, rate);
                                         std::lock_guard<std::mutex> plcLock(st->plc->mutex);
                                         st->plc->watchLocked(sub);
                                     }
                                     ServiceCBData cb;
                                     sub->callback->callback_download_object(cb, sub->object, 0, 0);
                                     st->wake.notify_all();
                                 }};
    if (hold)
        s.heldConfirmations.push_back(std::move(confirm));
    else
        KOVSim::detail::pushTaskLocked(s, std::move(confirm));
    return kovDownloadAccepted;
}

Result ClientSession::delete_subscription_cb(Rid rid, uint32_t)
{
    SessionState& s = *d->state;
    s.plc->runCallHook(Op::DeleteSubscription);
    if (const Result r = s.plc->enterCall(Op::DeleteSubscription, lostNow(s))) {
        // A subscription the library has ended itself (the PLC stopped) lives
        // on only as the caller's object: deleting it needs no PLC, and a
        // refusal would leave it below the proxy root for the session's life.
        if (r != make_error(genericErr_ServiceNotConnected, kovCode_ServiceNotConnected) ||
            !endedByLibrary(s, rid))
            return r;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    std::shared_ptr<SubState> sub = KOVSim::detail::findByRidLocked(s, rid);
    if (!sub || sub->phase == SubState::Deleted)
        return make_error(genericErr_NotFound, kovCode_NotFound);
    KOVSim::detail::removeLocked(s, sub);
    if (sub->phase == SubState::Created) {
        // Never downloaded: no callback ever refers to it.
        detail::ObjectAccess::destroy(sub->object);
        sub->object = nullptr;
        sub->phase = SubState::Deleted;
        return 0;
    }
    const bool confirm = sub->phase != SubState::Dead;
    sub->phase = SubState::Deleted;
    detail::ObjectAccess::unlinkFromParent(sub->object);
    sub->inTree = false;
    if (confirm) {
        KOVSim::detail::pushTaskLocked(
            s, KOVSim::detail::Task{std::chrono::steady_clock::now(), [sub] {
                                        ServiceCBData cb;
                                        sub->callback->callback_delete_object_remote(cb, Rid(sub->rid));
                                    }});
    }
    KOVSim::detail::queueFreeLocked(s, sub);
    return 0;
}

Result Subscription::set_update_rate(uint32_t milliseconds)
{
    SubState* sub = KOVSim::detail::subOf(this);
    std::shared_ptr<SessionState> s = sub->session.lock();
    if (!s)
        return KOVSim::detail::disconnected();
    std::lock_guard<std::mutex> lock(s->mutex);
    sub->rateMs = milliseconds == 0 ? 1 : milliseconds;
    if (sub->phase == SubState::Active)
        s->pollMs = s->pollMs == 0 ? sub->rateMs : std::min(s->pollMs, sub->rateMs);
    return 0;
}

// Checks the address against the PLC first, then the phase under the session's mutex. The same
// address may be added twice and gives two items with their own handles. `handle` is written only
// on success.
Result Subscription::add_subscription_item(uint32_t* handle, Rid oid, uint32_t lidCount, const uint32_t* lids,
                                           uint32_t, uint32_t, void* userData, uint32_t)
{
    SubState* sub = KOVSim::detail::subOf(this);
    std::shared_ptr<SessionState> s = sub->session.lock();
    if (!s)
        return KOVSim::detail::disconnected();
    if (handle == nullptr || lidCount > 32 || (lidCount > 0 && lids == nullptr))
        return invalidArgument();
    {
        // Only addresses that name something can be subscribed.
        std::lock_guard<std::mutex> lock(s->plc->mutex);
        KOVSim::detail::Located where;
        const Result r = s->plc->locateLocked(oid, lidCount, lids, where);
        if (r != 0)
            return r;
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->lost)
        return KOVSim::detail::disconnected();
    // After the download the list must not change, because buildNotice matches its copy to it by
    // index.
    if (sub->phase != SubState::Created)
        return make_error(genericErr_Refused, kovCode_Refused);
    KOVSim::detail::SubItem item;
    // Handles count from 1 within each subscription, so two subscriptions can use the same
    // numbers.
    item.handle = sub->nextHandle++;
    item.oid = oid;
    item.lidCount = lidCount;
    std::copy(lids, lids + lidCount, item.lids);
    item.userData = userData;
    sub->items.push_back(item);
    *handle = item.handle;
    return 0;
}

Result Subscription::set_disabled_remote(uint32_t disabled)
{
    SubState* sub = KOVSim::detail::subOf(this);
    std::shared_ptr<SessionState> s = sub->session.lock();
    if (!s)
        return KOVSim::detail::disconnected();
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->lost)
            return KOVSim::detail::disconnected();
    }
    {
        std::lock_guard<std::mutex> lock(s->plc->mutex);
        if (!s->plc->running)
            return KOVSim::detail::notConnected();
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    if (sub->phase == SubState::Dead || sub->phase == SubState::Deleted)
        return make_error(genericErr_NotFound, kovCode_NotFound);
    sub->disabled = disabled != 0;
    // Enabled again: what changed meanwhile is due now.
    s->wake.notify_all();
    return 0;
}

// Works only while callback_notice runs for this subscription and answers NotFound otherwise. The
// cursor starts on the first reference, so read get_current() before calling next().
Result Subscription::get_notice_cursor(NoticeCursor& cursor)
{
    SubState* sub = KOVSim::detail::subOf(this);
    if (sub->currentNotice == nullptr)
        return make_error(genericErr_NotFound, kovCode_NotFound);
    cursor.m_notice = sub->currentNotice;
    cursor.m_ref.m_notice = sub->currentNotice;
    cursor.m_ref.m_index = 0;
    return 0;
}

NoticeCursor::NoticeCursor() = default;
NoticeCursor::~NoticeCursor() = default;

AttributeReference* NoticeCursor::get_current()
{
    if (m_notice == nullptr || m_ref.m_index >= m_notice->refs.size())
        return nullptr;
    // Points into the cursor itself: next() moves this same reference on, and it must not outlive
    // the cursor.
    return &m_ref;
}

bool NoticeCursor::next()
{
    if (m_notice == nullptr)
        return false;
    // The index stops at the number of references. With two of them, next() goes from 0 to 1 and
    // returns true, then to 2 and returns false, and further calls stay there.
    if (m_ref.m_index < m_notice->refs.size())
        ++m_ref.m_index;
    return m_ref.m_index < m_notice->refs.size();
}

// Detaches the inner reference as well, so a pointer obtained from get_current() fails test()
// afterwards.
void NoticeCursor::end()
{
    m_notice = nullptr;
    m_ref.m_notice = nullptr;
}

bool AttributeReference::test() const
{
    return m_notice != nullptr && m_index < m_notice->refs.size() && m_notice->refs[m_index].intact;
}

// Changes nothing and ignores its argument; the answer only tells whether the reference passes
// test().
Result AttributeReference::reset(uint32_t)
{
    return test() ? 0 : make_error(genericErr_InvalidArgument, kovCode_InvalidArgument);
}

// Does not ask for an intact reference, unlike get_handle(); the failing one that an anomaly
// inserts has null user data.
void* AttributeReference::get_user_data() const
{
    return m_notice != nullptr && m_index < m_notice->refs.size() ? m_notice->refs[m_index].userData
                                                                  : nullptr;
}

Result AttributeReference::get_handle(uint32_t& handle) const
{
    if (!test())
        return make_error(genericErr_InvalidArgument, kovCode_InvalidArgument);
    handle = m_notice->refs[m_index].handle;
    return 0;
}

Result AttributeReference::get_value(Value& value) const
{
    // A reference can pass test() and still fail here, when only its value is marked unreadable.
    // Both cases answer NotFound and leave `value` alone.
    if (!test() || !m_notice->refs[m_index].readable)
        return make_error(genericErr_NotFound, kovCode_NotFound);
    return value.copy_value(m_notice->refs[m_index].value, false);
}

} // namespace KOV
