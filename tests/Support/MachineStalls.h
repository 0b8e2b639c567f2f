#pragma once

// Watches the machine itself: on every processor a thread at real-time priority (where the
// system grants it), bound to that processor, wakes every millisecond and notes each time it
// woke much later than asked. A virtual machine whose host takes its processors away for tens
// of milliseconds, all of them or only one, stalls whatever runs there, the sound server and
// the test's own recorders included; what a listener hears then says nothing of the mixer.
// Tests that judge long recordings set the audio beside these stalls.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::testing {

class MachineStalls {
  public:
    using Clock = std::chrono::steady_clock;
    struct Stall {
        Clock::time_point at;  // when the thread woke
        double seconds = 0;    // how much later than asked
    };

    // Stalls shorter than `shortest` (seconds) are not noted.
    explicit MachineStalls(double shortest = 0.008) : shortest_(shortest) {
        const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned cpu = 0; cpu < processors; ++cpu) {
            threads_.emplace_back([this, cpu] { watch(cpu); });
        }
    }
    ~MachineStalls() {
        isRunning_ = false;
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    MachineStalls(const MachineStalls&) = delete;
    MachineStalls& operator=(const MachineStalls&) = delete;

    std::vector<Stall> stalls() const {
        std::lock_guard lock(mutex_);
        return stalls_;
    }

    // Whether what is heard `at` seconds into a recording `length` seconds long, which ended at
    // `end`, may be the machine's doing: from 0.2 s before a stall (a recorder writes in pieces,
    // so a recording's timeline is known to about 0.1 s) to 1 s after it (the sound server's
    // main loop, which is not real-time on PipeWire, and the hand-overs catch up over several
    // periods once the machine runs again).
    bool explains(double at, double length, Clock::time_point end) const {
        const auto all = stalls();
        return std::any_of(all.begin(), all.end(), [&](const Stall& stall) {
            const double stalledAt = length - std::chrono::duration<double>(end - stall.at).count();
            return at > stalledAt - 0.2 && at < stalledAt + 1.0;
        });
    }

  private:
    void watch(unsigned cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        sched_param param{};
        param.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        auto last = Clock::now();
        while (isRunning_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto now = Clock::now();
            const double late = std::chrono::duration<double>(now - last).count() - 0.001;
            if (late >= shortest_) {
                std::lock_guard lock(mutex_);
                stalls_.push_back({now, late});
            }
            last = now;
        }
    }

    const double shortest_;
    std::atomic<bool> isRunning_{true};
    mutable std::mutex mutex_;
    std::vector<Stall> stalls_;
    std::vector<std::thread> threads_;
};

}  // namespace qv::testing
