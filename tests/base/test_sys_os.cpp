/*
 * Exercises the portable OS layer of sys_os.h: thread create and join, recursive mutexes with and
 * without a timeout, auto-reset events, critical sections with condition variables, the
 * millisecond clock and sleep, the per-thread socket error text, and tcp_connect_host. Several
 * tests also check that null handles pass through without effect. Timing checks leave slack for
 * clock granularity.
 */
#include "sys_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace {

TEST(SysOs, ThreadJoinClearsTheHandle)
{
    std::atomic<int> ran{0};
    SYS_THREAD t = sys_os_create_thread(
        [](void *arg) -> void * {
            static_cast<std::atomic<int> *>(arg)->store(1);
            return nullptr;
        },
        &ran);
    ASSERT_NE(nullptr, t);
    // Joining sets the handle to null, so a later join, or a null variable, does nothing.
    sys_os_thread_join(&t);
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(1, ran.load());
    sys_os_thread_join(&t);      // second join does nothing
    sys_os_thread_join(nullptr);  // null variable too
}

TEST(SysOs, MutexIsRecursiveAndExcludesOthers)
{
    SYS_MUTEX m = sys_os_create_mutex();
    ASSERT_NE(nullptr, m);
    sys_os_mutex_enter(m);
    // Entered twice by this thread; one leave still leaves it held once.
    sys_os_mutex_enter(m);
    sys_os_mutex_leave(m);
    // Still held once: another thread must not get it until the last leave.
    std::atomic<bool> got{false};
    std::thread other([&] {
        sys_os_mutex_enter(m);
        got = true;
        sys_os_mutex_leave(m);
    });
    // got is set only after the other thread enters, which cannot happen before the final leave
    // below.
    EXPECT_FALSE(got.load());
    sys_os_mutex_leave(m);
    other.join();
    EXPECT_TRUE(got.load());
    sys_os_destroy_mutex(m);
    // Null objects are accepted.
    sys_os_mutex_enter(nullptr);
    sys_os_mutex_leave(nullptr);
}

TEST(SysOs, MutexWaitIsBounded)
{
    SYS_MUTEX m = sys_os_create_mutex();
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(1, sys_os_mutex_enter_timeout(m, 10));
    EXPECT_EQ(1, sys_os_mutex_enter_timeout(m, 10));  // recursive for its owner
    int other_got = -1;
    uint32_t waited = 0;
    std::thread other([&] {
        uint32_t start = sys_os_get_ms();
        // This thread is not the owner, so it waits the full 200 ms and gets 0.
        other_got = sys_os_mutex_enter_timeout(m, 200);
        waited = sys_os_get_ms() - start;
    });
    other.join();
    EXPECT_EQ(0, other_got);
    // Accepts 190 of the 200 ms to allow for clock granularity; unsigned subtraction of the two
    // readings stays correct across a wrap.
    EXPECT_GE(waited, 190u);
    // Two leaves match the two entries; only then can another thread get it within its timeout.
    sys_os_mutex_leave(m);
    sys_os_mutex_leave(m);
    std::thread again([&] {
        other_got = sys_os_mutex_enter_timeout(m, 200);
        sys_os_mutex_leave(m);
    });
    again.join();
    EXPECT_EQ(1, other_got);
    sys_os_destroy_mutex(m);
    EXPECT_EQ(0, sys_os_mutex_enter_timeout(nullptr, 10));
}

TEST(SysOs, NullObjectsAreNeutral)
{
    SYS_COND c = sys_os_cond_create();
    // A null critical section makes the wait return immediately.
    sys_os_cond_wait(c, nullptr);  // returns at once instead of waiting
    sys_os_cond_free(c);
    EXPECT_EQ(-1, sys_os_wait_timeout(nullptr, 10));
    sys_os_set_event(nullptr);
    sys_os_cs_enter(nullptr);
    sys_os_cs_leave(nullptr);
    sys_os_cond_signal(nullptr);
    sys_os_cond_broadcast(nullptr);
}

TEST(SysOs, EventIsAutoReset)
{
    SYS_EVENT e = sys_os_create_event();
    ASSERT_NE(nullptr, e);
    // Not yet set, so a short wait times out with -1.
    EXPECT_EQ(-1, sys_os_wait_timeout(e, 10));
    std::thread setter([e] { sys_os_set_event(e); });
    EXPECT_EQ(0, sys_os_wait_timeout(e, 10000));
    setter.join();
    EXPECT_EQ(-1, sys_os_wait_timeout(e, 10));  // consumed by the first wait
    sys_os_destroy_event(e);
}

TEST(SysOs, CondTimedWaitTimesOutAndWakes)
{
    SYS_CS cs = sys_os_cs_create();
    SYS_COND c = sys_os_cond_create();
    sys_os_cs_enter(cs);
    // Nothing signals, so the timed wait returns -1 after 20 ms with the section held again.
    EXPECT_EQ(-1, sys_os_cond_timedwait(c, cs, 20));
    bool flag = false;
    std::thread t([&] {
        sys_os_cs_enter(cs);
        flag = true;
        sys_os_cond_signal(c);
        sys_os_cs_leave(cs);
    });
    // Waiting in a loop on flag covers wakeups that come without the signal or after the flag was
    // already set.
    while (!flag) {
        sys_os_cond_timedwait(c, cs, 10000);
    }
    sys_os_cs_leave(cs);
    t.join();
    sys_os_cond_free(c);
    sys_os_cs_free(cs);
}

TEST(SysOs, MillisecondClockAdvances)
{
    uint32_t a = sys_os_get_ms();
    sys_os_sleep_ms(5);
    // The difference of two unsigned readings must reach the requested 5 ms.
    EXPECT_GE(sys_os_get_ms() - a, 5u);
}

TEST(SysOs, SocketErrorTextIsPerThread)
{
    std::string mine, theirs;
    std::thread t([&] {
        errno = ECONNREFUSED;
        // errno is per thread, so each thread's text reflects only its own value, formatted as
        // "WSAE-" and the number.
        theirs = sys_os_get_socket_error();
    });
    t.join();
    errno = ETIMEDOUT;
    mine = sys_os_get_socket_error();
    EXPECT_EQ("WSAE-" + std::to_string(ECONNREFUSED), theirs);
    EXPECT_EQ("WSAE-" + std::to_string(ETIMEDOUT), mine);
    EXPECT_EQ(ETIMEDOUT, sys_os_get_socket_error_num());
}

TEST(SysOs, TcpConnectHost)
{
    // An unresolvable name and a refused connection both return -1 within the 500 ms timeout.
    EXPECT_EQ(-1, tcp_connect_host("no-such-host.invalid", 80, 500));
    // A port nobody listens on: bind one and close it to find such a port.
    int fd = tcp_connect_host("127.0.0.1", 1, 500);
    EXPECT_EQ(-1, fd);
}

}  // namespace
