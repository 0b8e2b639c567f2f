/*
 * Runs an audio graph. Nodes attached and connected on the main thread are compiled by rebuildPlan
 * into a RenderPlan: a post-order list of steps rooted at the main mixer. renderStereo executes
 * that list on the output stream's thread, in chunks of at most kMaxRenderFrames. Plans reach the
 * render thread through pendingPlan_ and come back through retiredPlans_, to be freed at the next
 * edit or in the destructor. prepare, which start calls, opens the output and input device streams
 * and adds a resampler when the output rate differs from kGraphRate. Captured audio is copied into
 * tapBuffer_ for InputNode's tap, and configuration changes mark the graph broken and notify
 * observers.
 */
#include "Audio/Platform/AudioGraph.h"

#include "Foundation/RealtimeScope.h"
#include "Foundation/ScopedNoDenormals.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace qv {

// Built entirely by rebuildPlan; after publication only its scratch is written, by renderStereo.
// keepAlive holds shared_ptrs to the plan's nodes, so a detached node outlives every render that
// still uses it.
struct AudioGraph::RenderPlan {
    struct Step {
        AudioNode* node = nullptr;
        std::vector<int> inputs;  // step indices whose output feeds this node
    };
    std::vector<std::shared_ptr<AudioNode>> keepAlive;
    std::vector<Step> steps;  // dependency order; the main mixer comes last
    // Holds steps.size() + 1 stereo slots laid end to end; the extra slot holds per-channel input
    // sums.
    std::vector<float> scratch;

    // Output slot of step i (two channels of kMaxRenderFrames); slot steps.size() sums inputs.
    float* slot(std::size_t i, int channel) {
        // For example, step 1 channel 1 starts at (1*2+1)*kMaxRenderFrames = 3*kMaxRenderFrames.
        return scratch.data() + (i * 2 + static_cast<std::size_t>(channel)) * kMaxRenderFrames;
    }
};

// On failure device_ keeps whatever device it had before, and the error is returned.
AudioResult InputNode::setCurrentDevice(DeviceID device) {
    const AudioResult result = graph_.hardware_.bindResult(device, Direction::input);
    if (result.ok()) {
        device_ = device;
    }
    return result;
}

bool InputNode::isAvailable() const {
    return graph_.hardware_.canCapture();
}

// The channel count sums every entry of the input stream configuration, so two entries of 2 give
// 4.
AudioFormat InputNode::inputFormat(int) const {
    // An unreadable device gives an invalid format (no rate, no channels).
    AudioFormat format{0.0, 0, false};
    if (device_ == kNoDevice) {
        return format;
    }
    if (auto rate = graph_.hardware_.nominalSampleRate(device_); rate && *rate > 0) {
        format.sampleRate = *rate;
    }
    if (auto config = graph_.hardware_.streamConfiguration(device_, Direction::input)) {
        for (auto c : *config) {
            format.channelCount += c;
        }
    }
    return format;
}

// A bufferSize of 0 becomes 128. Only the block is stored here; prepare opens the capture stream
// later using tapBufferSize_.
void InputNode::installTap(int, std::uint32_t bufferSize, const AudioFormat&, TapBlock block) {
    tapBufferSize_ = bufferSize > 0 ? bufferSize : 128;
    tap_ = std::move(block);
}

void InputNode::removeTap(int) {
    // The stream delivers into the tap; close it before the block goes away.
    if (graph_.inputStream_) {
        graph_.inputStream_->stop();
        graph_.inputStream_.reset();
    }
    tap_ = nullptr;
}

// renderSource_ lets the resampler pull graph-rate audio through renderStereo.
AudioGraph::AudioGraph(AudioHardware& hardware)
    : hardware_(hardware),
      mainMixer_(std::make_shared<MixerNode>()),
      input_(*this),
      renderSource_(
          [this](float* left, float* right, int frames) { renderStereo(left, right, frames); }) {
    // Mono and channel-less devices render into these, so each holds exactly one chunk.
    for (auto& scratch : outputScratch_) {
        scratch.assign(kMaxRenderFrames, 0.0f);
    }
    mainMixer_->graph_ = this;
    // The first plan holds only the main mixer, so a render before any connect still finds a plan.
    rebuildPlan();
}

AudioGraph::~AudioGraph() {
    // Streams are stopped and destroyed before the plans are deleted, so no callback can run
    // against a freed plan.
    stop();
    outputStream_.reset();
    inputStream_.reset();
    delete pendingPlan_.exchange(nullptr);
    delete activePlan_;
    collectRetiredPlans();
    for (auto& node : nodes_) {
        node->graph_ = nullptr;
    }
    mainMixer_->graph_ = nullptr;
}

void AudioGraph::attach(const std::shared_ptr<AudioNode>& node) {
    if (!node || node->graph_ == this) {
        return;
    }
    node->graph_ = this;
    nodes_.push_back(node);
}

void AudioGraph::detach(const std::shared_ptr<AudioNode>& node) {
    // The main mixer cannot be detached, because every plan is rooted at it.
    if (!node || node->graph_ != this || node.get() == mainMixer_.get()) {
        return;
    }
    // Erases the node's own outgoing edge first, then every edge that ends at it.
    destinations_.erase(node.get());
    for (auto it = destinations_.begin(); it != destinations_.end();) {
        it = it->second == node.get() ? destinations_.erase(it) : std::next(it);
    }
    std::erase_if(nodes_, [&](const auto& n) { return n.get() == node.get(); });
    node->graph_ = nullptr;
    // The old plan's keepAlive still holds the node until the render thread retires that plan.
    rebuildPlan();
}

bool AudioGraph::isAttached(const AudioNode* node) const {
    return node && node->graph_ == this;
}

void AudioGraph::connect(const std::shared_ptr<AudioNode>& source, AudioNode& destination,
                         const AudioFormat&) {
    // Rejects unattached nodes, destinations that take no inputs, and self-loops; longer cycles
    // are handled in rebuildPlan.
    if (!source || source->graph_ != this || destination.graph_ != this ||
        !destination.acceptsInputs() || source.get() == &destination) {
        return;
    }
    // A source has at most one destination, so this replaces any earlier connection.
    destinations_[source.get()] = &destination;
    rebuildPlan();
}

void AudioGraph::disconnectOutput(const AudioNode& source) {
    if (destinations_.erase(&source) > 0) {
        rebuildPlan();
    }
}

void AudioGraph::collectRetiredPlans() {
    // Only plans the render thread has pushed back arrive here, so none of them is still in use.
    while (auto plan = retiredPlans_.pop()) {
        delete *plan;
    }
}

void AudioGraph::rebuildPlan() {
    // Draining first leaves the queue room for the plan this rebuild will displace.
    collectRetiredPlans();

    // Inverts destinations_ into a map from each destination to its sources.
    std::map<const AudioNode*, std::vector<AudioNode*>> sources;
    for (auto& [src, dst] : destinations_) {
        sources[dst].push_back(const_cast<AudioNode*>(src));
    }
    // Keep sources in attach order so that sums are formed in a stable order.
    std::map<const AudioNode*, std::size_t> order;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        order[nodes_[i].get()] = i;
    }
    for (auto& [dst, list] : sources) {
        std::sort(list.begin(), list.end(),
                  [&](AudioNode* a, AudioNode* b) { return order[a] < order[b]; });
    }

    auto plan = std::make_unique<RenderPlan>();
    std::map<const AudioNode*, int> stepOf;
    std::set<const AudioNode*> visiting;
    // A depth-first post-order walk from the main mixer appends each source before the node it
    // feeds. A step's inputs therefore always have smaller indices and render earlier in the same
    // chunk. Nodes that do not lead to the main mixer get no step.
    std::function<int(AudioNode*)> visit = [&](AudioNode* node) -> int {
        if (auto it = stepOf.find(node); it != stepOf.end()) {
            return it->second;
        }
        // If the main mixer feeds A and A feeds the main mixer, the walk from the mixer reaches A,
        // asks for the mixer again, and A's step gets no input from it.
        if (!visiting.insert(node).second) {
            return -1;  // a cycle: that edge is ignored
        }
        RenderPlan::Step step;
        step.node = node;
        if (auto it = sources.find(node); it != sources.end()) {
            for (AudioNode* src : it->second) {
                int index = visit(src);
                if (index >= 0) {
                    step.inputs.push_back(index);
                }
            }
        }
        visiting.erase(node);
        int index = static_cast<int>(plan->steps.size());
        plan->steps.push_back(std::move(step));
        stepOf[node] = index;
        return index;
    };
    visit(mainMixer_.get());

    // keepAlive follows step order. The main mixer is matched through mainMixer_, because it is
    // not in nodes_.
    for (auto& step : plan->steps) {
        if (step.node == mainMixer_.get()) {
            plan->keepAlive.push_back(mainMixer_);
            continue;
        }
        for (auto& n : nodes_) {
            if (n.get() == step.node) {
                plan->keepAlive.push_back(n);
                break;
            }
        }
    }
    // Three steps, for example, need (3+1)*2 = 8 buffers of kMaxRenderFrames floats. They are
    // allocated here so the render thread never allocates.
    plan->scratch.assign((plan->steps.size() + 1) * 2 * kMaxRenderFrames, 0.0f);

    // If the render thread has not yet taken the previous pending plan, the exchange returns it
    // here and it can be deleted directly.
    if (RenderPlan* unused = pendingPlan_.exchange(plan.release(), std::memory_order_acq_rel)) {
        // The render thread never saw it.
        delete unused;
    }
}

void AudioGraph::renderStereo(float* left, float* right, int frames) {
    // The plan is taken once per call, so every chunk of one call renders with the same plan.
    if (RenderPlan* fresh = pendingPlan_.exchange(nullptr, std::memory_order_acq_rel)) {
        if (activePlan_ && !retiredPlans_.push(activePlan_)) {
            // Cannot happen (one plan retires per edit and the main thread drains first);
            // leaking is the safe choice on this thread.
        }
        activePlan_ = fresh;
    }
    RenderPlan* plan = activePlan_;
    int done = 0;
    while (done < frames) {
        // For example, 2*kMaxRenderFrames+5 frames render as two full chunks and then 5.
        const int n = std::min(frames - done, kMaxRenderFrames);
        if (!plan || plan->steps.empty()) {
            std::fill_n(left + done, n, 0.0f);
            std::fill_n(right + done, n, 0.0f);
            done += n;
            continue;
        }
        const std::size_t sumSlot = plan->steps.size();
        for (std::size_t i = 0; i < plan->steps.size(); ++i) {
            auto& step = plan->steps[i];
            float* out[2] = {plan->slot(i, 0), plan->slot(i, 1)};
            const float* in[2] = {nullptr, nullptr};
            // A single input is read straight from its source's slot, without a copy.
            if (step.inputs.size() == 1) {
                in[0] = plan->slot(static_cast<std::size_t>(step.inputs[0]), 0);
                in[1] = plan->slot(static_cast<std::size_t>(step.inputs[0]), 1);
            } else if (step.inputs.size() > 1) {
                for (int c = 0; c < 2; ++c) {
                    // Every multi-input step shares this one sum slot; it is refilled right before
                    // each such step renders.
                    float* sum = plan->slot(sumSlot, c);
                    std::fill_n(sum, n, 0.0f);
                    for (int src : step.inputs) {
                        const float* s = plan->slot(static_cast<std::size_t>(src), c);
                        for (int k = 0; k < n; ++k) {
                            sum[k] += s[k];
                        }
                    }
                    in[c] = sum;
                }
            }
            // A node with no inputs gets nullptr instead of input pointers.
            step.node->render(in[0] ? in : nullptr, out, n);
        }
        // The main mixer is appended last by the walk, so its slot is the graph's output.
        const std::size_t last = plan->steps.size() - 1;
        std::copy_n(plan->slot(last, 0), n, left + done);
        std::copy_n(plan->slot(last, 1), n, right + done);
        done += n;
    }
}

void AudioGraph::renderOutput(float* const* channels, int channelCount, int frames,
                              double sampleRate) {
    ScopedNoDenormals noDenormals;
    RealtimeScope realtime;
    // Devices at another rate than the graph's get a converted stream.
    const bool convert = resampler_ && std::fabs(resampler_->targetRate() - sampleRate) < 0.5;
    int done = 0;
    while (done < frames) {
        const int n = std::min(frames - done, kMaxRenderFrames);
        float* left = channelCount >= 2 ? channels[0] + done : outputScratch_[0].data();
        float* right = channelCount >= 2 ? channels[1] + done : outputScratch_[1].data();
        if (convert) {
            resampler_->pull(renderSource_, left, right, n);
        } else {
            renderStereo(left, right, n);
        }
        // A left sample of 0.4 and a right sample of 0.2 give 0.3 on a mono device.
        if (channelCount == 1) {
            for (int k = 0; k < n; ++k) {
                channels[0][done + k] = 0.5f * (left[k] + right[k]);
            }
        }
        for (int c = 2; c < channelCount; ++c) {
            std::fill_n(channels[c] + done, n, 0.0f);
        }
        done += n;
    }
}

void AudioGraph::deliverInput(const float* const* channels, int channelCount, int frames,
                              double rate) {
    ScopedNoDenormals noDenormals;
    if (!input_.tap_ || frames <= 0) {
        return;
    }
    const auto needed = static_cast<std::uint32_t>(frames);
    // One channel is assumed even when the device reports none.
    const auto count = static_cast<std::uint32_t>(std::max(channelCount, 1));
    // The buffer is reallocated only when capacity is short or the rate or channel count changed,
    // so prepare's preallocation normally suffices.
    if (!tapBuffer_ || tapBuffer_->frameCapacity() < needed ||
        tapBuffer_->format().channelCount != count || tapBuffer_->format().sampleRate != rate) {
        tapBuffer_ = std::make_unique<AudioPCMBuffer>(AudioFormat::standard(rate, count), needed);
    }
    tapBuffer_->setFrameLength(needed);
    for (std::uint32_t c = 0; c < count; ++c) {
        std::copy_n(channels[c], frames, tapBuffer_->floatChannelData()[c]);
    }
    // Sample time counts delivered frames, so buffers of 256 frames get times 0, 256 and 512.
    input_.tap_(*tapBuffer_, inputSampleTime_);
    inputSampleTime_ += frames;
}

void AudioGraph::prepare() {
    auto events = [this] {
        StreamEvents e;
        e.onConfigurationChange = [this] {
            // broken_ keeps isRunning false until the next start clears it.
            broken_.store(true);
            postConfigurationChange();
        };
        e.onStarted = [this] {
            if (startedHandler_) {
                startedHandler_();
            }
        };
        e.onStartFailure = [this](AudioResult failure) {
            if (startFailureHandler_) {
                startFailureHandler_(failure);
            }
        };
        return e;
    };
    // A stream that is already open is kept, so repeated prepare or start calls do not reopen it.
    if (!outputStream_ && output_.device_ != kNoDevice) {
        // An unreadable rate falls back to kGraphRate, so no resampler is made.
        const double rate = hardware_.nominalSampleRate(output_.device_).value_or(kGraphRate);
        resampler_.reset();
        // A device 0.3 Hz away from kGraphRate plays directly; one a whole hertz away is
        // resampled.
        if (rate > 0 && std::fabs(rate - kGraphRate) >= 0.5) {
            resampler_ = std::make_unique<StreamResampler>(kGraphRate, rate, kMaxRenderFrames);
        }
        outputStream_ = hardware_.openOutputStream(
            output_.device_,
            [this](float* const* ch, int count, int frames, double rate) {
                renderOutput(ch, count, frames, rate);
            },
            events(), &openError_);
    }
    if (!inputStream_ && input_.device_ != kNoDevice && input_.tap_) {
        // The tap's buffer is made here, at the device's rate and channels, so the capture
        // thread does not have to; it grows there only for a device that delivers more.
        const AudioFormat format = input_.inputFormat(0);
        if (format.sampleRate > 0 && format.channelCount > 0) {
            tapBuffer_ = std::make_unique<AudioPCMBuffer>(
                AudioFormat::standard(format.sampleRate, format.channelCount),
                std::max<std::uint32_t>(input_.tapBufferSize_, 4096));
        }
        inputStream_ = hardware_.openInputStream(
            input_.device_, input_.tapBufferSize_,
            [this](const float* const* ch, int count, int frames, double rate) {
                deliverInput(ch, count, frames, rate);
            },
            events(), &openError_);
    }
}

AudioResult AudioGraph::start() {
    prepare();
    // A failed open leaves its stream null, and the openError_ recorded by that open is returned.
    if (output_.device_ != kNoDevice && !outputStream_) {
        return openError_;
    }
    if (input_.device_ != kNoDevice && input_.tap_ && !inputStream_) {
        return openError_;
    }
    // broken_ is cleared before the streams start, so a change they report during starting is
    // kept.
    broken_.store(false);
    if (outputStream_ && !outputStream_->isRunning()) {
        if (AudioResult result = outputStream_->start(); !result.ok()) {
            return result;
        }
    }
    if (inputStream_ && !inputStream_->isRunning()) {
        if (AudioResult result = inputStream_->start(); !result.ok()) {
            // The output is stopped too, so a failed start leaves neither stream running and
            // started_ false.
            if (outputStream_) {
                outputStream_->stop();
            }
            return result;
        }
    }
    started_ = true;
    return {};
}

void AudioGraph::setStartFailureHandler(std::function<void(AudioResult failure)> handler) {
    startFailureHandler_ = std::move(handler);
}

void AudioGraph::setStartedHandler(std::function<void()> handler) {
    startedHandler_ = std::move(handler);
}

bool AudioGraph::isOpening() const {
    return outputStream_ && outputStream_->isOpening();
}

void AudioGraph::stop() {
    // The streams stay open, so the next start skips opening and only restarts them.
    started_ = false;
    if (outputStream_) {
        outputStream_->stop();
    }
    if (inputStream_) {
        inputStream_->stop();
    }
}

StreamStatistics AudioGraph::outputStatistics() const {
    return outputStream_ ? outputStream_->statistics() : StreamStatistics{};
}

bool AudioGraph::isRunning() const {
    // A missing stream counts as running, so a started graph with no devices reports running.
    if (!started_ || broken_.load()) {
        return false;
    }
    return (!outputStream_ || outputStream_->isRunning()) &&
           (!inputStream_ || inputStream_->isRunning());
}

AudioGraph::ObserverToken AudioGraph::addConfigurationChangeObserver(
    std::function<void()> observer) {
    std::lock_guard lock(observersMutex_);
    // Tokens start at 1 and only increase, so a live token is never reused.
    auto token = nextToken_++;
    observers_[token] = std::move(observer);
    return token;
}

void AudioGraph::removeConfigurationChangeObserver(ObserverToken token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

void AudioGraph::postConfigurationChange() {
    // Observers run on a copy outside the lock, so an observer can add or remove observers without
    // deadlocking on the non-recursive mutex.
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard lock(observersMutex_);
        for (auto& [token, observer] : observers_) {
            copy.push_back(observer);
        }
    }
    for (auto& observer : copy) {
        observer();
    }
}

}  // namespace qv
