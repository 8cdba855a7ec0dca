// Qt's locks guard plain data across threads, in every build. In the thread
// sanitizer build these are the checks that the sanitizer sees those locks
// (tests/support/tsan/rykovvartsanqtlocks.cpp): a section guarded by one of
// them that the sanitizer took for unguarded would end the test with its
// report. The death tests there show that it still reports a real race.
//
// Threads: each test starts its threads itself and joins them before it
// checks; the data they share is guarded as each test says.

#include <QMutex>
#include <QReadWriteLock>
#include <QRecursiveMutex>
#include <QSemaphore>
#include <QThreadPool>
#include <QWaitCondition>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 2000;

void runThreads(int count, const std::function<void(int)>& body)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(body, i);
    for (std::thread& t : threads)
        t.join();
}

TEST(QtLocks, RecursiveMutexGuardsNestedSections)
{
    QRecursiveMutex mutex;
    long counter = 0;
    runThreads(kThreads, [&](int) {
        for (int i = 0; i < kRounds; ++i) {
            QMutexLocker outer(&mutex);
            QMutexLocker inner(&mutex);
            ++counter;
        }
    });
    EXPECT_EQ(kThreads * kRounds, counter);
}

TEST(QtLocks, RecursiveMutexTryLockWithAndWithoutTimeout)
{
    QRecursiveMutex mutex;
    long counter = 0;
    runThreads(kThreads, [&](int n) {
        for (int i = 0; i < kRounds; ++i) {
            if (n % 2 == 0) {
                while (!mutex.tryLock(0)) {
                }
            } else {
                ASSERT_TRUE(mutex.tryLock(60000));
            }
            ++counter;
            mutex.unlock();
        }
    });
    EXPECT_EQ(kThreads * kRounds, counter);
}

TEST(QtLocks, ReadWriteLockGuardsWritersAgainstReaders)
{
    QReadWriteLock lock;
    std::vector<int> values(16, 0);
    long sums = 0;
    QMutex sumsMutex;
    runThreads(kThreads, [&](int n) {
        for (int i = 0; i < kRounds; ++i) {
            if (n == 0) {
                QWriteLocker write(&lock);
                for (int& v : values)
                    ++v;
            } else {
                long sum = 0;
                {
                    QReadLocker read(&lock);
                    for (int v : values)
                        sum += v;
                }
                QMutexLocker guard(&sumsMutex);
                sums += sum % 16;
            }
        }
    });
    // Every reader saw all sixteen values at the same count.
    EXPECT_EQ(0, sums);
    EXPECT_EQ(kRounds, values[15]);
}

TEST(QtLocks, RecursiveReadWriteLockNestsReadsAndWrites)
{
    QReadWriteLock lock(QReadWriteLock::Recursive);
    long counter = 0;
    runThreads(kThreads, [&](int n) {
        long seen = 0;
        for (int i = 0; i < kRounds; ++i) {
            if (n % 2 == 0) {
                QWriteLocker outer(&lock);
                QWriteLocker inner(&lock);
                ++counter;
            } else {
                QReadLocker outer(&lock);
                QReadLocker inner(&lock);
                // The count only grows.
                EXPECT_GE(counter, seen);
                seen = counter;
            }
        }
    });
    EXPECT_EQ(kThreads / 2 * kRounds, counter);
}

TEST(QtLocks, ReadWriteLockTryLocks)
{
    QReadWriteLock lock;
    long counter = 0;
    runThreads(kThreads, [&](int n) {
        for (int i = 0; i < kRounds; ++i) {
            if (n % 2 == 0) {
                while (!lock.tryLockForWrite()) {
                }
            } else {
                ASSERT_TRUE(lock.tryLockForWrite(60000));
            }
            ++counter;
            lock.unlock();
            ASSERT_TRUE(n % 2 == 0 ? lock.tryLockForRead(60000)
                                   : lock.tryLockForRead() || lock.tryLockForRead(60000));
            EXPECT_GT(counter, 0);
            lock.unlock();
        }
    });
    EXPECT_EQ(kThreads * kRounds, counter);
}

// A wait releases the mutex and takes it again: what the other side wrote
// under the mutex before waking is seen after the wait, and the waiter's own
// writes before the wait are seen by the other side.
TEST(QtLocks, WaitConditionHandsOverUnderAMutex)
{
    QMutex mutex;
    QWaitCondition changed;
    int turn = 0; // even: the first thread's turn, odd: the second's
    std::vector<int> log;
    runThreads(2, [&](int n) {
        for (int i = 0; i < kRounds / 4; ++i) {
            QMutexLocker locker(&mutex);
            while (turn % 2 != n)
                changed.wait(&mutex);
            log.push_back(n);
            ++turn;
            changed.wakeAll();
        }
    });
    ASSERT_EQ(kRounds / 2, static_cast<int>(log.size()));
    for (size_t i = 0; i < log.size(); ++i)
        EXPECT_EQ(static_cast<int>(i % 2), log[i]);
}

TEST(QtLocks, WaitConditionHandsOverUnderAReadWriteLock)
{
    QReadWriteLock lock;
    QWaitCondition changed;
    int turn = 0;
    std::vector<int> log;
    runThreads(2, [&](int n) {
        for (int i = 0; i < kRounds / 4; ++i) {
            QWriteLocker locker(&lock);
            while (turn % 2 != n)
                changed.wait(&lock, 60000);
            log.push_back(n);
            ++turn;
            changed.wakeAll();
        }
    });
    ASSERT_EQ(kRounds / 2, static_cast<int>(log.size()));
    for (size_t i = 0; i < log.size(); ++i)
        EXPECT_EQ(static_cast<int>(i % 2), log[i]);
}

// What a producer wrote before releasing is the consumer's after acquiring.
TEST(QtLocks, SemaphoreHandsOverSlots)
{
    constexpr int kSlots = 8;
    int buffer[kSlots] = {};
    QSemaphore freeSlots(kSlots);
    QSemaphore usedSlots;
    long sum = 0;
    std::thread producer([&] {
        for (int i = 1; i <= kRounds; ++i) {
            if (i % 2 == 0)
                freeSlots.acquire();
            else
                ASSERT_TRUE(freeSlots.tryAcquire(1, 60000));
            buffer[i % kSlots] = i;
            usedSlots.release();
        }
    });
    std::thread consumer([&] {
        for (int i = 1; i <= kRounds; ++i) {
            while (!usedSlots.tryAcquire()) {
            }
            sum += buffer[i % kSlots];
            freeSlots.release();
        }
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(static_cast<long>(kRounds) * (kRounds + 1) / 2, sum);
}

// More jobs than the pool has threads, so that most of them wait in its
// queue: each reads what was prepared for it before it was started and writes
// its own result, which is read once its future has finished.
TEST(QtLocks, ThreadPoolJobsSeeTheirInputsAndTheirResultsAreSeen)
{
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    constexpr int kJobs = 64;
    std::vector<std::vector<int>> inputs(kJobs);
    std::vector<long> results(kJobs, 0);
    std::vector<QFuture<void>> futures;
    for (int j = 0; j < kJobs; ++j) {
        inputs[j].assign(100, j);
        futures.push_back(QtConcurrent::run(&pool, [&inputs, &results, j] {
            long sum = 0;
            for (int v : inputs[j])
                sum += v;
            results[j] = sum;
        }));
    }
    for (QFuture<void>& f : futures)
        f.waitForFinished();
    for (int j = 0; j < kJobs; ++j)
        EXPECT_EQ(100L * j, results[j]);
}

TEST(QtLocks, ThreadPoolJobResultsThroughTheFuture)
{
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    constexpr int kJobs = 64;
    std::vector<QFuture<std::vector<int>>> futures;
    for (int j = 0; j < kJobs; ++j)
        futures.push_back(QtConcurrent::run(&pool, [j] { return std::vector<int>(100, j); }));
    for (int j = 0; j < kJobs; ++j) {
        const std::vector<int> v = futures[j].result();
        ASSERT_EQ(100u, v.size());
        EXPECT_EQ(j, v[99]);
    }
}

// A function handed to the pool reads what was prepared for it and writes
// what the starter reads once the pool is done.
TEST(QtLocks, ThreadPoolFunctionsSeeTheirInputsAndTheirResultsAreSeen)
{
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    constexpr int kJobs = 64;
    std::vector<std::vector<int>> inputs(kJobs);
    std::vector<long> results(kJobs, 0);
    for (int j = 0; j < kJobs; ++j) {
        inputs[j].assign(100, j);
        auto job = [&inputs, &results, j] {
            long sum = 0;
            for (int v : inputs[j])
                sum += v;
            results[j] = sum;
        };
        if (j % 2 == 0 || !pool.tryStart(job))
            pool.start(job);
    }
    ASSERT_TRUE(pool.waitForDone(120000));
    for (int j = 0; j < kJobs; ++j)
        EXPECT_EQ(100L * j, results[j]);
}

#if defined(__SANITIZE_THREAD__)
#define RYKOVVAR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RYKOVVAR_THREAD_SANITIZER 1
#endif
#endif

#ifdef RYKOVVAR_THREAD_SANITIZER
// The sanitizer still sees a section as unguarded when two threads guard it
// with two different locks: the annotations do not hide real races.
TEST(QtLocksDeathTest, TwoDifferentRecursiveMutexesDoNotGuardOneCounter)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QRecursiveMutex first;
            QRecursiveMutex second;
            long counter = 0;
            runThreads(2, [&](int n) {
                for (int i = 0; i < kRounds; ++i) {
                    QMutexLocker locker(n == 0 ? &first : &second);
                    ++counter;
                }
            });
            std::exit(counter > 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(66), "ThreadSanitizer: data race");
}

TEST(QtLocksDeathTest, AReadLockDoesNotGuardAWrite)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QReadWriteLock lock;
            long counter = 0;
            runThreads(2, [&](int) {
                for (int i = 0; i < kRounds; ++i) {
                    QReadLocker locker(&lock);
                    ++counter;
                }
            });
            std::exit(counter > 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(66), "ThreadSanitizer: data race");
}
#endif

} // namespace
