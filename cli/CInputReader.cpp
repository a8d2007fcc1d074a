/*
 * One thread waits in poll on a wake counter, a signal descriptor and standard input, and posts
 * what it reads to the window as messages. The owner's calls change flags under mutex_ and then
 * write to the wake counter, so the thread leaves poll and looks at them again. Signals must be
 * blocked before Start, and a stopped reader can't be started again because stop_ stays set.
 */
#include "cli/CInputReader.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Blocking and signalfd share this one set: a signal that was read but not blocked would still
// take its default action.
sigset_t TerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGWINCH); // a resized terminal: the status line is drawn again
    return set;
}

} // namespace

bool CInputReader::BlockSignals()
{
    sigset_t set = TerminationSignals();
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

CInputReader::~CInputReader()
{
    Stop();
}

bool CInputReader::Start(qm::platform::WindowHandle window)
{
    window_ = window;
    sigset_t set = TerminationSignals();
    // Non-blocking, so the loop in Run that drains the signals ends when none is left instead of
    // hanging there.
    signals_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signals_.Valid() || !wake_.Valid())
        return false;
    return thread_.Start([this] { Run(); });
}

void CInputReader::StopInput()
{
    std::unique_lock<std::mutex> hold(mutex_);
    stopInput_ = true;
    if (thread_.Id() == 0 || stop_)
        return;
    Wake();
    // The wait releases mutex_, which Run needs to set inputStopped_. Run does so only at the top
    // of a round, after a read in progress is over, so no read of standard input can follow this
    // return.
    changed_.wait(hold, [this] { return inputStopped_ || stop_; });
}

void CInputReader::Stop()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stop_)
            return;
        stop_ = true;
        // Frees a StopInput that is still waiting for its confirmation.
        changed_.notify_all();
    }
    if (thread_.Id() == 0)
        return;
    Wake();
    // Waits until the thread has really ended, since it uses the descriptors and the mutex of this
    // object.
    while (!thread_.JoinFor(60000)) {}
}

void CInputReader::Wake()
{
    uint64_t one = 1;
    // The counter stays readable until it is read, so a wake written just before the thread enters
    // poll isn't lost.
    ssize_t written = ::write(wake_.Get(), &one, sizeof one);
    (void)written; // a full counter wakes the reader just as well
}

void CInputReader::Run()
{
    bool inputOpen = true;
    for (;;) {
        bool readInput;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stop_)
                return;
            if (stopInput_ && !inputStopped_) {
                inputStopped_ = true;
                changed_.notify_all();
            }
            // Once input has ended it must be left out: poll would report the end again at once,
            // and the loop would spin.
            readInput = inputOpen && !inputStopped_;
        }
        pollfd fds[3] = {{wake_.Get(), POLLIN, 0}, {signals_.Get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Standard input stands last in the array so that a count of 2 drops it.
        int ready = ::poll(fds, readInput ? 3 : 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0) {
            uint64_t count;
            ssize_t drained = ::read(wake_.Get(), &count, sizeof count);
            (void)drained;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(signals_.Get(), &info, sizeof info) == ssize_t(sizeof info))
                qm::platform::PostWindowMessage(window_, kSignalMessage, info.ssi_signo, 0);
        }
        // Any event counts, not just POLLIN: a hang-up or an error has to reach read, which tells
        // the end from data.
        if (readInput && fds[2].revents != 0) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                // StopInput may have come while poll was waiting; the keys are then left unread
                // for the next program.
                if (stopInput_)
                    continue;
            }
            char bytes[256];
            ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (got > 0) {
                // Each byte is its own message, so a three-byte UTF-8 character arrives as three.
                // The cast keeps bytes from 0x80 up from turning negative.
                for (ssize_t i = 0; i < got; ++i)
                    qm::platform::PostWindowMessage(window_, kKeyMessage, static_cast<unsigned char>(bytes[i]), 0);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                inputOpen = false;
                qm::platform::PostWindowMessage(window_, kInputClosedMessage, 0, 0);
            }
        }
    }
}
