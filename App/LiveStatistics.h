#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "Foundation/MainQueue.h"
#include "Foundation/TaskScope.h"
#include "Foundation/Uuid.h"

namespace qv {

class MultiOutputEngine;

// What the running mixer's audio went through, for soak runs and for users who want to know:
// per bus, how often the server ran out of its audio and the latency the server told; per
// hand-over from a channel to a bus, the frames it ran short or overran and the range of its
// resampling ratio and delay. Looks at the engine once a second on the main thread, from when
// it is made. Answers the remote command "stats".
class LiveStatistics {
  public:
    LiveStatistics(MultiOutputEngine& engine, MainQueue& queue);

    // One line: every bus, then every hand-over.
    std::string report() const;

  private:
    struct Range {
        double low = 0;
        double high = 0;
        bool isSet = false;
        void note(double value);
        std::string text(int decimals) const;
    };
    struct Bus {
        std::uint64_t underflows = 0;  // over every stream the bus had
        std::uint64_t earlyUnderflows = 0;
        std::uint64_t seenUnderflows = 0;  // of the current stream
        std::uint64_t seenEarlyUnderflows = 0;
        Range latencyMs;
    };
    struct HandOver {
        std::uint64_t underrunFrames = 0;
        std::uint64_t overrunFrames = 0;
        Range ratio;
        Range delayMs;
    };
    void sample();

    MultiOutputEngine& engine_;
    TaskScope tasks_;
    TaskHandle timer_;
    std::map<int, Bus> buses_;
    std::map<std::pair<Uuid, int>, HandOver> handOvers_;
};

}  // namespace qv
