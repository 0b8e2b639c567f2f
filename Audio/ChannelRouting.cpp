/*
 * Keeps, per input channel, a feed plus one chain per output bus (bus input, source node,
 * equaliser) attached to that bus's graph, stored in chains_ by channel id. chainsOf creates an
 * entry on first use and subscribes it to the channel's bus assignments. Each change to a
 * channel's chains or assignments ends in publishRoutes, which hands the feed a fresh snapshot of
 * assigned buses and bus rings. Teardown detaches the nodes and publishes an empty ring set but
 * keeps the entry. The entry is erased only when the channel leaves the mixer's channel list.
 */
#include "Audio/ChannelRouting.h"

#include <algorithm>

#include "Audio/BusGraphs.h"
#include "Audio/EQLayout.h"
#include "Audio/EngineDiagnostics.h"
#include "Foundation/Log.h"

namespace qv {
namespace {

// Removes the node from the graph it is attached to; a node with no engine is left as it is, so
// releasing an already detached chain does nothing.
void detach(const std::shared_ptr<AudioNode>& node) {
    if (auto* graph = node->engine()) {
        graph->detach(node);
    }
}

}  // namespace

// One channel's nodes in the bus graphs, by bus id.
struct ChannelRouting::Chains {
    // The nodes for one channel on one bus. graph records the bus graph they were attached to,
    // which lets buildChain tell a chain still in the bus's current graph from one left in a
    // replaced graph.
    struct Chain {
        std::shared_ptr<ChannelBusInput> input;
        std::shared_ptr<SourceNode> source;
        std::shared_ptr<EQNode> eq;
        const AudioGraph* graph = nullptr;
        // What the log has told of its hand-over.
        std::uint64_t reportedUnderruns = 0;
        std::uint64_t reportedOverruns = 0;
        // Starts far in the past so that the first change in the counts is logged at once, without
        // waiting out the one-second gap in reportHandOvers.
        Seconds reportedAt = -1e9;
    };
    std::shared_ptr<ChannelFeed> feed;
    // Ordered by bus id, so publishRoutes and describe list rings and diagnostics in bus id order.
    std::map<int, Chain> buses;
    // Where the channel's equalisers on the buses share their work, when the buses render
    // one after the other.
    std::shared_ptr<EQRenderMemo> eqMemo;
    // Set by enterLowLatencyPath and cleared by leaveLowLatencyPath and teardownChannelAudio;
    // attachChannels reads it to choose the path.
    bool useLowLatencyPath = false;
    // Its callback captures a raw pointer to this Chains; being a member, the subscription ends
    // together with the object it points to.
    Subscription assignmentsChanged;

    // Only detaches the nodes from their graph; the Chain's pointers stay, so the caller decides
    // when the input and nodes are dropped.
    void release(Chain& chain) {
        detach(chain.source);
        detach(chain.eq);
    }
};

ChannelRouting::ChannelRouting(MixerState& state, BusGraphs& buses,
                               std::shared_ptr<EngineAudioState> audio, const AudioHardware& clock)
    : state_(state), buses_(buses), audio_(std::move(audio)), clock_(clock) {
    // The callback captures this, which is why the destructor resets this subscription before
    // anything else.
    channelsChanged_ =
        state_.inputChannels.observeDidSet([this](const auto&) { forgetRemovedChannels(); });
}

ChannelRouting::~ChannelRouting() {
    // Stops list changes from calling forgetRemovedChannels while the routing is being destroyed.
    channelsChanged_.reset();
    // Render blocks hold what they play; dropping the chains lets them go.
    for (auto& [id, chains] : chains_) {
        // Detaches every chain and publishes empty rings for each channel; the entries themselves
        // go with chains_.
        teardownChannelAudio(chains->feed->channel());
    }
}

ChannelRouting::Chains* ChannelRouting::find(const Uuid& id) {
    auto it = chains_.find(id);
    return it == chains_.end() ? nullptr : it->second.get();
}

const ChannelRouting::Chains* ChannelRouting::find(const Uuid& id) const {
    auto it = chains_.find(id);
    return it == chains_.end() ? nullptr : it->second.get();
}

ChannelRouting::Chains& ChannelRouting::chainsOf(const std::shared_ptr<InputChannel>& channel) {
    // operator[] inserts an empty slot for an unknown id; the check below fills it.
    auto& slot = chains_[channel->id];
    if (!slot) {
        slot = std::make_unique<Chains>();
        slot->feed = std::make_shared<ChannelFeed>(channel, audio_, clock_);
        // Without rendering outputs together, eqMemo stays null and buildChain passes null to
        // shareWork.
        if (clock_.rendersOutputsTogether()) {
            slot->eqMemo = std::make_shared<EQRenderMemo>();
        }
        Chains* chains = slot.get();
        // The Chains is heap-held by the slot, so the captured pointer keeps its address for as
        // long as the entry exists.
        chains->assignmentsChanged = channel->busAssignments.observeDidSet(
            [this, chains](const auto&) { publishRoutes(*chains); });
        // Publishes at once, so the feed has its assigned buses (and no rings yet) before any
        // chain is built.
        publishRoutes(*chains);
    }
    return *slot;
}

std::shared_ptr<ChannelFeed> ChannelRouting::feed(const std::shared_ptr<InputChannel>& channel) {
    return chainsOf(channel).feed;
}

// Each entry is looked up in the whole channel list, so n entries and m channels take up to n×m id
// comparisons.
void ChannelRouting::forgetRemovedChannels() {
    const auto& channels = state_.inputChannels.get();
    for (auto it = chains_.begin(); it != chains_.end();) {
        const bool listed = std::any_of(channels.begin(), channels.end(),
                                        [&](const auto& c) { return c->id == it->first; });
        if (listed) {
            ++it;
            continue;
        }
        // A channel leaves the list after its chains are gone; whatever is left goes now.
        teardownChannelAudio(it->second->feed->channel());
        // erase returns the following iterator, which keeps the loop valid while removing.
        it = chains_.erase(it);
    }
}

// Builds a whole new snapshot rather than editing the published one; snapshots it replaces are
// freed only when collectRetired calls routes_.collect(). Rings follow built chains, not
// assignments: assignments {1, 3} with chains on buses 1 and 2 give assignedBuses [1, 3] and rings
// for 1 and 2.
void ChannelRouting::publishRoutes(Chains& chains) {
    auto next = std::make_unique<ChannelRoutes>();
    const auto& assigned = chains.feed->channel().busAssignments.get();
    next->assignedBuses.assign(assigned.begin(), assigned.end());
    for (const auto& [busId, chain] : chains.buses) {
        next->rings.emplace_back(busId, chain.input->ring());
    }
    chains.feed->routes_.publish(std::move(next));
}

// Returns true only when it attached a new chain; false when the bus has no graph or the existing
// chain already sits in the bus's current graph.
bool ChannelRouting::buildChain(const std::shared_ptr<InputChannel>& channel,
                                const OutputBus& bus) {
    const BusGraph* target = buses_.find(bus.id);
    if (!target) {
        return false;
    }
    Chains& chains = chainsOf(channel);
    auto existing = chains.buses.find(bus.id);
    // The chain is kept only if both the recorded graph and the graph the source is attached to
    // are the bus's current one; a source left outside that graph forces a rebuild.
    if (existing != chains.buses.end() && existing->second.graph == target->graph.get() &&
        existing->second.source->engine() == target->graph.get()) {
        return false;
    }
    // The new chain is built and connected before the old one is released, so the channel's old
    // nodes stay on the bus until the new ones are wired in.
    Chains::Chain chain;
    chain.input = std::make_shared<ChannelBusInput>(chains.feed, bus.id);
    // The render block keeps what it plays alive; it never frees, allocates or logs.
    chain.source = std::make_shared<SourceNode>(
        [input = chain.input](float* const* out, int channels, int frames) {
            if (channels >= 2 && out[0] && out[1]) {
                input->render(out[0], out[1], frames);
            }
        });
    chain.eq = std::make_shared<EQNode>();
    // eqMemo may be null (see chainsOf).
    chain.eq->shareWork(chains.eqMemo);
    chain.graph = target->graph.get();
    auto& graph = *target->graph;
    graph.attach(chain.source);
    graph.attach(chain.eq);
    // The channel's equaliser settings are applied before the node is connected into the mixer.
    shapeEQ(*chain.eq, *channel);
    graph.connect(chain.source, *chain.eq, internalFormat());
    graph.connect(chain.eq, *target->mixer, internalFormat());
    // Replacing: the old nodes are detached here, after the new ones are connected.
    if (existing != chains.buses.end()) {
        chains.release(existing->second);
        existing->second = std::move(chain);
    } else {
        chains.buses.emplace(bus.id, std::move(chain));
    }
    // Republishes so the feed's rings include the new bus input.
    publishRoutes(chains);
    return true;
}

// buildChain skips buses without a graph and chains already current, so a repeated call only fills
// gaps; the logged count is all chains of the channel, not only new ones.
void ChannelRouting::setupChannelAudio(const std::shared_ptr<InputChannel>& channel) {
    Chains& chains = chainsOf(channel);
    for (const auto& bus : state_.outputBusses.get()) {
        buildChain(channel, *bus);
    }
    Log::line("✅ Audio chain setup for " + channel->name.get() + " (" +
              std::to_string(chains.buses.size()) + " buses)");
}

// Keeps the Chains entry and its feed, so the channel can be set up again later with the same
// feed.
void ChannelRouting::teardownChannelAudio(const InputChannel& channel) {
    Chains* chains = find(channel.id);
    if (!chains) {
        return;
    }
    for (auto& [busId, chain] : chains->buses) {
        chains->release(chain);
    }
    chains->buses.clear();
    // Publishes the now empty ring list so the feed drops the released buses.
    publishRoutes(*chains);
    chains->useLowLatencyPath = false;
}

void ChannelRouting::setupChannelSourceInBus(const std::shared_ptr<InputChannel>& channel,
                                             const OutputBus& bus) {
    // With no graph for the bus, neither a chain nor the log line.
    if (!buses_.find(bus.id)) {
        return;
    }
    buildChain(channel, bus);
    // Logged whenever the bus has a graph, even if buildChain found the chain current and built
    // nothing.
    Log::line("🚀 Low-latency source node created for " + channel->name.get() + " → Bus " +
              std::to_string(bus.id));
}

// Both branches end in buildChain; the low-latency branch differs only by its log line.
void ChannelRouting::attachChannels(const OutputBus& bus) {
    for (const auto& channel : state_.inputChannels.get()) {
        if (isLowLatency(*channel)) {
            setupChannelSourceInBus(channel, bus);
        } else {
            buildChain(channel, bus);
        }
    }
}

void ChannelRouting::releaseBus(int busId) {
    for (auto& [id, chains] : chains_) {
        if (auto it = chains->buses.find(busId); it != chains->buses.end()) {
            // The chain is moved out and routes republished before its nodes are detached, so the
            // feed no longer lists the ring when the nodes leave the graph.
            Chains::Chain chain = std::move(it->second);
            chains->buses.erase(it);
            publishRoutes(*chains);
            chains->release(chain);
        }
    }
}

// Creates the channel's chains if missing, then marks it and builds or logs for every bus with a
// graph.
void ChannelRouting::enterLowLatencyPath(const std::shared_ptr<InputChannel>& channel) {
    Chains& chains = chainsOf(channel);
    chains.useLowLatencyPath = true;
    for (const auto& bus : state_.outputBusses.get()) {
        setupChannelSourceInBus(channel, *bus);
    }
}

// Only clears the flag; chains built so far stay as they are.
void ChannelRouting::leaveLowLatencyPath(const InputChannel& channel) {
    if (Chains* chains = find(channel.id)) {
        chains->useLowLatencyPath = false;
    }
}

bool ChannelRouting::isLowLatency(const InputChannel& channel) const {
    const Chains* chains = find(channel.id);
    return chains && chains->useLowLatencyPath;
}

// Ends the feed's session and resets every bus ring of the channel; an unknown channel is ignored.
void ChannelRouting::sourceStopped(const InputChannel& channel) {
    if (Chains* chains = find(channel.id)) {
        chains->feed->endSession();
        for (auto& [busId, chain] : chains->buses) {
            chain.input->ring()->reset();
        }
    }
}

void ChannelRouting::updateChannelEQ(const InputChannel& channel) {
    if (Chains* chains = find(channel.id)) {
        for (auto& [busId, chain] : chains->buses) {
            shapeEQ(*chain.eq, channel);
        }
    }
}

// Frees route snapshots replaced by publishRoutes, for every channel.
void ChannelRouting::collectRetired() {
    for (auto& [id, chains] : chains_) {
        chains->feed->routes_.collect();
    }
}

// Logs a chain at most once a second and only when its counts moved. Example: 100 underrun frames
// reported at t=10; at t=10.5 the count is 140 and is skipped; at t=11.2 it logs +40 and records
// 140 at 11.2.
void ChannelRouting::reportHandOvers(Seconds now) {
    for (auto& [id, chains] : chains_) {
        for (auto& [busId, chain] : chains->buses) {
            const AudioRingBuffer& ring = chain.input->bridge().ring();
            const std::uint64_t under = ring.underrunFrames();
            const std::uint64_t over = ring.overrunFrames();
            if ((under == chain.reportedUnderruns && over == chain.reportedOverruns) ||
                now - chain.reportedAt < 1.0) {
                continue;
            }
            Log::line("⚠️ Hand-over " + chains->feed->channel().name.get() + " → Bus " +
                      std::to_string(busId) + ": +" +
                      std::to_string(under - chain.reportedUnderruns) + " underrun frames, +" +
                      std::to_string(over - chain.reportedOverruns) + " overrun frames");
            chain.reportedUnderruns = under;
            chain.reportedOverruns = over;
            chain.reportedAt = now;
        }
    }
}

// Walks the mixer's channel list, not chains_: a listed channel without chains gets an entry with
// defaults and no buses.
void ChannelRouting::describe(EngineDiagnostics& diagnostics) const {
    for (const auto& channel : state_.inputChannels.get()) {
        ChannelDiagnostics d;
        d.channelId = channel->id;
        if (const Chains* chains = find(channel->id)) {
            d.isLowLatency = chains->useLowLatencyPath;
            for (const auto& [busId, chain] : chains->buses) {
                ChannelBusDiagnostics b;
                b.busId = busId;
                const ClockBridge& bridge = chain.input->bridge();
                b.isFlowing = bridge.isFlowing();
                b.latencyFrames = bridge.delayFrames();
                b.settledLatencyFrames = bridge.settledDelayFrames();
                b.ratio = bridge.ratio();
                b.dropouts = bridge.dropouts();
                b.underrunFrames = bridge.ring().underrunFrames();
                b.overrunFrames = bridge.ring().overrunFrames();
                EQDiagnostics e;
                e.bypass = chain.eq->bypass();
                for (int i = 0; i < EQNode::kBandCount; ++i) {
                    e.bands[static_cast<std::size_t>(i)] = chain.eq->band(i);
                }
                b.eq = e;
                d.buses.push_back(b);
            }
        }
        diagnostics.channels.push_back(std::move(d));
    }
}

}  // namespace qv
