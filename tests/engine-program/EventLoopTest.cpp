#include "engine-program/EventLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>

namespace qm::engine {
namespace {

// "At once" fires in the turn that armed it, after that turn's events and before its hooks, and once
// however often it was armed; disarmed or gone, it never fires; armed again as it fires, it waits for
// the next turn, which then does not wait for events.
TEST(EventLoopTest, ATimerArmedAtOnceFiresWithinTheTurnOnce)
{
    EventLoop loop;
    std::string order;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    LoopTimer once(loop, [&] { order += "t"; });
    LoopTimer again(loop, [&] { order += "a"; });
    auto gone = std::make_unique<LoopTimer>(loop, [&] { order += "g"; });
    LoopTimer quiet(loop, [&] { order += "q"; });
    bool rearm = true;
    LoopTimer self(loop, [&] {
        order += "s";
        if (rearm) {
            rearm = false;
            self.Arm(0);
        }
    });
    loop.AddAfterTurn([&] { order += "|"; });
    ASSERT_TRUE(loop.Add(pipeFds[0], EPOLLIN, [&](uint32_t) {
        char c;
        (void)!::read(pipeFds[0], &c, 1);
        order += "e";
        once.Arm(0);
        once.Arm(0);
        again.Arm(0);
        gone->Arm(0);
        gone.reset();
        quiet.Arm(0);
        quiet.Disarm();
        self.Arm(0);
    }));
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    loop.RunOnce(1000);
    EXPECT_EQ(order, "etas|");
    loop.RunOnce(-1); // would wait for ever if the re-armed timer did not make the turn return at once
    EXPECT_EQ(order, "etas|s|");
    // A delay replaces "at once" and goes through the timerfd.
    once.Arm(0);
    once.Arm(20);
    loop.RunOnce(0);
    EXPECT_EQ(order, "etas|s||");
    loop.RunOnce(1000);
    EXPECT_EQ(order, "etas|s||t|");
    loop.Remove(pipeFds[0]);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

} // namespace
} // namespace qm::engine
