/*
 * Writes pack each stereo frame into one 64-bit atomic, indexed by a running frame count masked to
 * the capacity. Progress is published through `claimed_` before the samples are stored and
 * `written_` after. Reads and skips first go through `catchUp`, which carries out a pending reset
 * and jumps past overwritten frames. A read then re-checks `claimed_` after copying to detect a
 * lapping writer. `noteWrite` keeps the delivery statistics on the writer side only.
 */
#include "Audio/AudioRingBuffer.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace qv {

namespace {

// `read` undoes this with the same 32-bit split: left in the low half, right in the high half.
std::uint64_t pack(float left, float right) {
    return std::uint64_t{std::bit_cast<std::uint32_t>(left)} |
           std::uint64_t{std::bit_cast<std::uint32_t>(right)} << 32;
}

}  // namespace

AudioRingBuffer::AudioRingBuffer(double rate)
    : frames_(new std::atomic<std::uint64_t>[kCapacity]), rate_(rate), deliveries_(rate) {
    // A read of a slot that was never written yields two zero samples.
    for (std::int64_t i = 0; i < kCapacity; ++i) {
        frames_[i].store(0, std::memory_order_relaxed);
    }
}

void AudioRingBuffer::write(const float* left, const float* right, std::int64_t count,
                            double time) {
    if (count <= 0) {
        return;
    }
    noteWrite(count, time);
    // More than a capacity at once: only the newest frames can be kept.
    const std::int64_t skip = std::max<std::int64_t>(0, count - kCapacity);
    const std::int64_t start = written_.load(std::memory_order_relaxed) + skip;
    const std::int64_t end = written_.load(std::memory_order_relaxed) + count;
    // Stored before any sample, so a reader that sees a sample of this write also sees how far the
    // write reaches.
    claimed_.store(end, std::memory_order_relaxed);
    // Release on every sample: a reader that sees one of these samples also sees the claim
    // above (on x86 these are plain stores).
    for (std::int64_t f = start; f < end; ++f) {
        const std::int64_t i = f - start + skip;
        frames_[f & kMask].store(pack(left[i], right[i]), std::memory_order_release);
    }
    writeTime_.store(time, std::memory_order_release);
    // `written_` is released last, so a reader that acquires it sees every sample and the write
    // time.
    written_.store(end, std::memory_order_release);
}

void AudioRingBuffer::noteWrite(std::int64_t count, double time) {
    // Untimed writes never rotate the windows, so this maximum only grows.
    if (std::isnan(time)) {
        // Untimed: the largest ever.
        largestWrite_.store(std::max(largestWrite_.load(std::memory_order_relaxed), count),
                            std::memory_order_relaxed);
        return;
    }
    // When `deliveries_` does not accept the write as continuing the stream, both windows and
    // `deliveringSince_` start over at this write.
    if (!deliveries_.note(time, static_cast<double>(count))) {
        writeWindowStart_ = time;
        largestWrites_[0] = largestWrites_[1] = 0;
        deliveringSince_.store(time, std::memory_order_relaxed);
    } else if (time - writeWindowStart_ >= 1.0) {
        largestWrites_[0] = largestWrites_[1];
        largestWrites_[1] = 0;
        writeWindowStart_ = time;
    }
    largestWrites_[1] = std::max(largestWrites_[1], count);
    largestWrite_.store(std::max(largestWrites_[0], largestWrites_[1]), std::memory_order_relaxed);
    shortfall_.store(deliveries_.shortfall(), std::memory_order_relaxed);
}

std::int64_t AudioRingBuffer::catchUp(std::int64_t& position) {
    const std::int64_t written = written_.load(std::memory_order_acquire);
    // The exchange clears the request, so each reset is carried out exactly once, dropping
    // everything unread.
    if (resetRequested_.exchange(false, std::memory_order_acq_rel)) {
        position = written;
        ++resets_;
    }
    // With 20000 frames written and position 1000, the gap is 19000: 2616 frames count as overrun
    // and position moves to 3616.
    if (written - position > kCapacity) {
        overrun_.fetch_add(static_cast<std::uint64_t>(written - kCapacity - position),
                           std::memory_order_relaxed);
        position = written - kCapacity;
    }
    return written;
}

std::int64_t AudioRingBuffer::read(float* left, float* right, std::int64_t count) {
    count = std::max<std::int64_t>(count, 0);
    std::int64_t position = read_.load(std::memory_order_relaxed);
    std::int64_t got = 0;
    // A writer that laps the reader during the copy makes it start again from the newest
    // frames; two tries are plenty, a third gives up with silence.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::int64_t written = catchUp(position);
        got = std::min(count, written - position);
        for (std::int64_t i = 0; i < got; ++i) {
            const std::uint64_t frame =
                frames_[(position + i) & kMask].load(std::memory_order_acquire);
            left[i] = std::bit_cast<float>(static_cast<std::uint32_t>(frame));
            right[i] = std::bit_cast<float>(static_cast<std::uint32_t>(frame >> 32));
        }
        // Ordered after the acquiring loads: a sample from a later write means its claim shows.
        const std::int64_t claimed = claimed_.load(std::memory_order_relaxed);
        // A slot copied here is reused only when frame position + kCapacity is claimed, so this
        // test proves the copy intact.
        if (claimed - position <= kCapacity) {
            break;  // nothing copied was overwritten
        }
        // A retry starts from nothing, and catchUp moves position forward; after three failures
        // the whole request is silence.
        got = 0;
    }
    position += got;
    // Relaxed is enough here because only the reader thread stores `read_`.
    read_.store(position, std::memory_order_relaxed);
    if (got < count) {
        std::fill(left + got, left + count, 0.0f);
        std::fill(right + got, right + count, 0.0f);
        underrun_.fetch_add(static_cast<std::uint64_t>(count - got), std::memory_order_relaxed);
    }
    return got;
}

std::int64_t AudioRingBuffer::skip(std::int64_t count) {
    std::int64_t position = read_.load(std::memory_order_relaxed);
    const std::int64_t written = catchUp(position);
    // A negative count skips nothing, and skipping never goes past what was written.
    const std::int64_t skipped = std::clamp<std::int64_t>(count, 0, written - position);
    read_.store(position + skipped, std::memory_order_relaxed);
    return skipped;
}

std::optional<AudioRingBuffer::Fill> AudioRingBuffer::fill() {
    const std::int64_t written = written_.load(std::memory_order_acquire);
    const double time = writeTime_.load(std::memory_order_acquire);
    // A write that began meanwhile may have stored its own time already.
    if (claimed_.load(std::memory_order_relaxed) != written || std::isnan(time) ||
        resetRequested_.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    const std::int64_t pending = written - read_.load(std::memory_order_relaxed);
    return Fill{std::min(pending, kCapacity), time};
}

void AudioRingBuffer::reset() {
    resetRequested_.store(true, std::memory_order_release);
}

std::int64_t AudioRingBuffer::availableFrames() const {
    if (resetRequested_.load(std::memory_order_acquire)) {
        return 0;
    }
    const std::int64_t pending =
        written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    return std::min(pending, kCapacity);
}

}  // namespace qv
