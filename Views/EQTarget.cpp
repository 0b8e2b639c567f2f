/*
 * Builds EQTargets for a channel or a bus. Each one holds an aliasing shared_ptr to the owner's
 * EQSettings base, which shares ownership of the whole owner, and a refresh that calls the
 * engine's matching EQ update.
 */
#include "Views/EQTarget.h"

#include "Audio/MultiOutputEngine.h"

namespace qv {

EQTarget EQTarget::channel(MultiOutputEngine& engine,
                           const std::shared_ptr<InputChannel>& channel) {
    std::shared_ptr<EQSettings> settings(channel, static_cast<EQSettings*>(channel.get()));
    return {settings, [&engine, channel] { engine.updateChannelEQ(channel); }};
}

EQTarget EQTarget::bus(MultiOutputEngine& engine, const std::shared_ptr<OutputBus>& bus) {
    std::shared_ptr<EQSettings> settings(bus, static_cast<EQSettings*>(bus.get()));
    return {settings, [&engine, bus] { engine.updateBusEQ(bus); }};
}

}  // namespace qv
