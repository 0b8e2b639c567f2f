#pragma once

#include <functional>
#include <memory>

#include "Audio/EQSettings.h"
#include "Audio/InputChannel.h"
#include "Audio/OutputBus.h"

namespace qv {

class MultiOutputEngine;

// The equaliser an editor changes: the owner's settings and how the owner's equaliser is
// refreshed after each change (a channel: the engine's channel EQ update; a bus: its bus EQ
// update, which shapes the bus's node when it has a graph and otherwise leaves the settings for
// when the graph is built). Keeps the owner alive. Main thread.
struct EQTarget {
    std::shared_ptr<EQSettings> settings;
    std::function<void()> refresh;

    static EQTarget channel(MultiOutputEngine& engine,
                            const std::shared_ptr<InputChannel>& channel);
    static EQTarget bus(MultiOutputEngine& engine, const std::shared_ptr<OutputBus>& bus);
};

}  // namespace qv
