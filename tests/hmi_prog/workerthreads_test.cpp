// The worker thread: one thread for the process, tasks in priority order,
// null tasks skipped, each task deleted after it ran, the thread joined when
// the worker goes; and the deletion task, which does nothing once its
// database has gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <QDeadlineTimer>

#include <ace/Message_Block.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

#include "rykovvarlockers.h"
#include "rykovvarsubscriptiondb.h"
#include "rykovvarsubscriptionobj.h"
#include "rykovvarworkerthreads.h"
#include "rytrc.h"
#include "subscriptiontestsupport.h"

namespace {

// What ran, in order, and a gate that holds the worker inside a task.
struct Journal
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ran;
    int created = 0;
    int deleted = 0;
    bool gateOpen = true;
    bool insideGate = false;

    void add(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(name);
        changed.notify_all();
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return ran.size() >= n; });
    }
};

class NamedTask : public RyKovVarTask
{
public:
    NamedTask(Journal& j, std::string name, bool gate = false) : m_j(j), m_name(std::move(name)), m_gate(gate)
    {
        std::lock_guard<std::mutex> lock(m_j.mutex);
        ++m_j.created;
    }
    ~NamedTask() override
    {
        std::lock_guard<std::mutex> lock(m_j.mutex);
        ++m_j.deleted;
        m_j.changed.notify_all();
    }
    qint32 execute() override
    {
        if (m_gate) {
            std::unique_lock<std::mutex> lock(m_j.mutex);
            m_j.insideGate = true;
            m_j.changed.notify_all();
            m_j.changed.wait(lock, [&] { return m_j.gateOpen; });
        }
        m_j.add(m_name);
        return 0;
    }
    qint32 getTaskType() override { return 7; }

private:
    Journal& m_j;
    std::string m_name;
    bool m_gate;
};

class WorkerThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        worker = RyKovVarWorkerThreadSingleton::instance();
        ASSERT_EQ(0, worker->initialize());
    }
    // Every task of the test is gone before its journal.
    void TearDown() override
    {
        open();
        std::unique_lock<std::mutex> lock(j.mutex);
        ASSERT_TRUE(
            j.changed.wait_for(lock, std::chrono::seconds(20), [&] { return j.deleted == j.created; }));
    }

    // Queues a task that holds the worker until open() and waits until it does.
    void holdWorker()
    {
        {
            std::lock_guard<std::mutex> lock(j.mutex);
            j.gateOpen = false;
            j.insideGate = false;
        }
        ASSERT_GE(worker->queueTask(new NamedTask(j, "gate", true), false), 1);
        std::unique_lock<std::mutex> lock(j.mutex);
        ASSERT_TRUE(j.changed.wait_for(lock, std::chrono::seconds(20), [&] { return j.insideGate; }));
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(j.mutex);
        j.gateOpen = true;
        j.changed.notify_all();
    }

    RyKovVarWorkerThread* worker = nullptr;
    Journal j;
};

TEST_F(WorkerThreadTest, HighPriorityGoesFirstEqualPrioritiesKeepTheirOrder)
{
    holdWorker();
    EXPECT_EQ(1, worker->queueTask(new NamedTask(j, "a1"), false)) << "the first task on an empty queue";
    EXPECT_EQ(2, worker->queueTask(new NamedTask(j, "a2"), false));
    EXPECT_EQ(3, worker->queueTask(new NamedTask(j, "b1"), true));
    EXPECT_EQ(4, worker->queueTask(new NamedTask(j, "b2"), true));
    open();
    ASSERT_TRUE(j.waitFor(5));
    EXPECT_EQ((std::vector<std::string>{"gate", "b1", "b2", "a1", "a2"}), j.ran);
    std::unique_lock<std::mutex> lock(j.mutex);
    EXPECT_TRUE(j.changed.wait_for(lock, std::chrono::seconds(20), [&] { return j.deleted == 5; }))
        << "the worker deletes every task it ran";
    EXPECT_EQ(5, j.created);
}

TEST_F(WorkerThreadTest, ANullTaskIsTracedAndSkipped)
{
    RyTrc::setModuleConfig("RyKovVarService", 0x0FFFFFFFu);
    RyTrcCapture capture;
    holdWorker();
    errno = 0;
    EXPECT_EQ(1, ryKovVarQueueTaskOrDelete(nullptr));
    EXPECT_EQ(ENOMEM, errno) << "a null task stands for a failed allocation";
    worker->queueTask(new NamedTask(j, "after"), false);
    open();
    ASSERT_TRUE(j.waitFor(2));
    EXPECT_EQ((std::vector<std::string>{"gate", "after"}), j.ran);
    EXPECT_EQ(1, capture.count("RyKovVarWorkerThread::svc invalid task "));
    EXPECT_TRUE(capture.contains("   Queue task 7 with priority 0"));
    RyTrc::clearModuleConfig("RyKovVarService");
}

TEST_F(WorkerThreadTest, ASecondInitializeStartsNoSecondThread)
{
    EXPECT_EQ(0, worker->initialize());
    EXPECT_EQ(0, worker->initialize());
    EXPECT_EQ(1u, worker->thr_count());
    EXPECT_EQ(worker, RyKovVarWorkerThreadSingleton::instance());
}

// Tells on which thread it ran.
struct ThreadSeen
{
    std::mutex mutex;
    std::condition_variable changed;
    bool seen = false;
    ACE_thread_t id{};
};

class ThreadIdTask : public RyKovVarTask
{
public:
    explicit ThreadIdTask(ThreadSeen& s) : m_s(s) {}
    qint32 execute() override
    {
        std::lock_guard<std::mutex> lock(m_s.mutex);
        m_s.id = ACE_Thread::self();
        m_s.seen = true;
        m_s.changed.notify_all();
        return 0;
    }
    qint32 getTaskType() override { return 8; }

private:
    ThreadSeen& m_s;
};

// A worker whose thread has left its loop (its task count is 0 already) is
// still joined by its destructor: left to ACE's thread manager, the thread's
// entry would be destroyed at process end while the thread may still be
// leaving.
TEST(WorkerThreadLifetime, TheDestructorJoinsAThreadThatHasLeftItsLoop)
{
    auto* own = new RyKovVarWorkerThread;
    ASSERT_EQ(0, own->initialize());
    ThreadSeen seen;
    ASSERT_GE(own->queueTask(new ThreadIdTask(seen), false), 1);
    ACE_thread_t id{};
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.seen; }));
        id = seen.id;
    }
    ASSERT_NE(-1, own->putq(new ACE_Message_Block(0, ACE_Message_Block::MB_STOP)));
    // The count falls in the thread's exit hooks, which give no signal.
    QDeadlineTimer deadline(std::chrono::seconds(20));
    while (own->thr_count() > 0 && !deadline.hasExpired())
        ACE_Thread::yield();
    ASSERT_EQ(0u, own->thr_count());
    delete own;
    EXPECT_EQ(-1, ACE_Thread_Manager::instance()->join(id)) << "the destructor has joined the thread";
}

// The task keeps the database's link, not the database: once the database is
// gone, a task still queued finds it gone and touches nothing.
TEST_F(WorkerThreadTest, ADeletionTaskOfAGoneDatabaseDoesNothing)
{
    holdWorker();
    auto* db = new RyKovVarSubscriptionDB(nullptr);
    auto* obj =
        new RyKovVarSubscriptionObj(nullptr, subtest::RecordingClient::make(12), {}, {}, {}, nullptr, db);
    RyKovVarDeleteSubscriptionTask* task = nullptr;
    {
        RyKovVarQMutexLocker locker(db->rSubObjMapRMutex(), QStringLiteral("test"));
        ASSERT_EQ(0, db->addObj(obj));
        ASSERT_TRUE(obj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_ONLY_DEREF));
        task = new RyKovVarDeleteSubscriptionTask(obj);
    }
    ASSERT_GE(worker->queueTask(task, false), 1);
    worker->queueTask(new NamedTask(j, "after"), false);
    delete db; // frees the registered object
    open();
    ASSERT_TRUE(j.waitFor(2));
    EXPECT_EQ((std::vector<std::string>{"gate", "after"}), j.ran);
}

} // namespace
