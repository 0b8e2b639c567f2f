/*
 * Reads little-endian RIFF/WAVE files into per-channel float planes and writes 32-bit float WAV
 * files. readWav loads the whole file into memory, and parseWav walks its chunks: it takes the
 * format from 'fmt ' (checked by parseFormat) and the samples from 'data', and converts each
 * sample with sampleAt. writeWavFloat32 builds a 58-byte header and writes it, then the
 * interleaved samples, to a temporary file beside the target. It renames that file into place only
 * when every step succeeded. Errors come back as text through an optional string, which the public
 * functions prefix with the path.
 */
#include "Audio/Platform/Virtual/WavFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace qv {
namespace {

constexpr std::uint16_t kFormatPCM = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The tail shared by every KSDATAFORMAT_SUBTYPE GUID; the first two bytes hold the format.
constexpr std::uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Stores the message only when the caller gave a place for it, and always returns false, so
// failing paths can return its result directly.
bool fail(std::string* error, const std::string& text) {
    if (error) {
        *error = text;
    }
    return false;
}

// Little-endian reads from a byte pointer; the caller must already have checked that 2 or 4 bytes
// are there.
std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Turns one stored sample into a float. 32-bit float samples are copied bit for bit; integer
// samples are scaled so that full scale maps to about -1..1. Any bit depth other than 16 or 24 is
// read as 32, which holds because parseFormat allows only 16, 24 and 32.
float sampleAt(const std::uint8_t* p, std::uint16_t format, std::uint16_t bits) {
    if (format == kFormatFloat) {
        float value;
        const std::uint32_t raw = u32(p);
        std::memcpy(&value, &raw, sizeof value);
        return value;
    }
    switch (bits) {
        case 16:
            return static_cast<float>(static_cast<std::int16_t>(u16(p)) / 32768.0);
        case 24: {
            // The three bytes go into the top of a 32-bit word, so the 24-bit sign bit lands on
            // bit 31. Bytes 00 00 80 give 0x80000000, which reads back as -1.0.
            const std::uint32_t raw = (static_cast<std::uint32_t>(p[0]) << 8) |
                                      (static_cast<std::uint32_t>(p[1]) << 16) |
                                      (static_cast<std::uint32_t>(p[2]) << 24);
            return static_cast<float>(static_cast<std::int32_t>(raw) / 2147483648.0);
        }
        default:
            return static_cast<float>(static_cast<std::int32_t>(u32(p)) / 2147483648.0);
    }
}

struct Format {
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bits = 0;
};

// Checks the 'fmt ' chunk and resolves WAVE_FORMAT_EXTENSIBLE to its sub-format.
bool parseFormat(const std::uint8_t* p, std::size_t size, Format* out, std::string* reason) {
    if (size < 16) {
        return fail(reason, "fmt chunk is too short");
    }
    // Reads the fields at their fixed offsets: format tag, channels, sample rate, block align at
    // 12 and bits per sample at 14. The byte rate at offset 8 is not read.
    Format f{u16(p), u16(p + 2), u32(p + 4), u16(p + 12), u16(p + 14)};
    if (f.format == kFormatExtensible) {
        // The extensible form needs 40 bytes, and its sub-format GUID must end in the shared tail;
        // only then do its first two bytes, at offset 24, take the place of the format tag.
        if (size < 40 || std::memcmp(p + 26, kSubFormatTail, sizeof kSubFormatTail) != 0) {
            return fail(reason, "extensible fmt chunk is malformed");
        }
        f.format = u16(p + 24);
    }
    const bool isSupported =
        (f.format == kFormatPCM && (f.bits == 16 || f.bits == 24 || f.bits == 32)) ||
        (f.format == kFormatFloat && f.bits == 32);
    if (!isSupported) {
        return fail(reason, "unsupported sample format (format " + std::to_string(f.format) + ", " +
                                std::to_string(f.bits) + " bits)");
    }
    if (f.channels == 0) {
        return fail(reason, "no channels");
    }
    if (f.sampleRate == 0) {
        return fail(reason, "sample rate is 0");
    }
    // This check makes blockAlign nonzero, which parseWav divides by, and makes each frame hold
    // exactly the samples read from it; for example, stereo 24-bit must give 6.
    if (f.blockAlign != f.channels * (f.bits / 8)) {
        return fail(reason, "block size " + std::to_string(f.blockAlign) + " does not match " +
                                std::to_string(f.channels) + " channels of " +
                                std::to_string(f.bits) + " bits");
    }
    *out = f;
    return true;
}

bool parseWav(const std::vector<std::uint8_t>& bytes, WavData* out, std::string* reason) {
    const std::uint8_t* base = bytes.data();
    if (bytes.size() < 12 || std::memcmp(base, "RIFF", 4) != 0 ||
        std::memcmp(base + 8, "WAVE", 4) != 0) {
        return fail(reason, "not a WAV file (no RIFF/WAVE header)");
    }
    std::optional<Format> format;
    const std::uint8_t* data = nullptr;
    std::size_t dataSize = 0;
    std::size_t pos = 12;
    // Walks the chunk headers (4-byte id, 4-byte size) while a full header remains. pos never
    // passes the end, so the subtraction cannot wrap. A later 'fmt ' or 'data' chunk replaces an
    // earlier one.
    while (bytes.size() - pos >= 8) {
        const std::uint8_t* id = base + pos;
        const std::size_t size = u32(base + pos + 4);
        const std::size_t body = pos + 8;
        const bool isData = std::memcmp(id, "data", 4) == 0;
        // Compares the size with the bytes remaining rather than computing body + size, so a huge
        // size read from the file cannot overflow the sum.
        if (size > bytes.size() - body) {
            return fail(reason, isData ? "data chunk is truncated"
                                       : "chunk '" + std::string(id, id + 4) + "' is truncated");
        }
        if (std::memcmp(id, "fmt ", 4) == 0) {
            Format f;
            if (!parseFormat(base + body, size, &f, reason)) {
                return false;
            }
            format = f;
        } else if (isData) {
            data = base + body;
            dataSize = size;
        }
        // Chunk bodies are padded to an even length, so a 3-byte chunk at pos 12 moves pos to 24.
        pos = body + size + (size & 1);
        if (pos > bytes.size()) {
            break;  // a missing pad byte after the last chunk
        }
    }
    if (!format) {
        return fail(reason, "no fmt chunk");
    }
    if (!data) {
        return fail(reason, "no data chunk");
    }
    // A trailing partial frame is dropped: 10 data bytes of stereo 16-bit give 2 frames.
    const std::size_t frames = dataSize / format->blockAlign;
    const std::size_t bytesPerSample = format->bits / 8;
    out->sampleRate = format->sampleRate;
    out->channels.assign(format->channels, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* frame = data + i * format->blockAlign;
        for (std::size_t c = 0; c < format->channels; ++c) {
            out->channels[c][i] =
                sampleAt(frame + c * bytesPerSample, format->format, format->bits);
        }
    }
    return true;
}

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        b.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
    }
}

void putTag(std::vector<std::uint8_t>& b, const char* tag) {
    b.insert(b.end(), tag, tag + 4);
}

// All of `size` bytes, or false with errno set (0 when the file took no more).
bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        // A write interrupted by a signal is retried. Any other failure, or a write of zero bytes,
        // ends the loop with errno as the write left it.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<WavData> readWav(const std::string& path, std::string* error) {
    // Reads the whole file into memory before any parsing.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(error, path + ": cannot be opened");
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // Only bad() marks a read failure; reaching the end of the file sets eof and fail, which is
    // expected here.
    if (in.bad()) {
        fail(error, path + ": cannot be read");
        return std::nullopt;
    }
    WavData wav;
    std::string reason;
    if (!parseWav(bytes, &wav, &reason)) {
        fail(error, path + ": " + reason);
        return std::nullopt;
    }
    return wav;
}

bool writeWavFloat32(const std::string& path, double sampleRate,
                     const std::vector<std::vector<float>>& channels, std::string* error) {
    // The channel count must fit the 16-bit field of the 'fmt ' chunk, and at least one channel is
    // needed for the frame count taken next.
    if (channels.empty() || channels.size() > 0xFFFF) {
        return fail(error,
                    path + ": cannot write " + std::to_string(channels.size()) + " channels");
    }
    const std::size_t frames = channels.front().size();
    for (const auto& plane : channels) {
        if (plane.size() != frames) {
            return fail(error, path + ": channels differ in length");
        }
    }
    // Written as a negation so that NaN fails too: every comparison with NaN is false.
    if (!(sampleRate >= 1 && sampleRate <= std::numeric_limits<std::uint32_t>::max())) {
        return fail(error, path + ": invalid sample rate");
    }
    const std::size_t dataSize = frames * channels.size() * 4;
    // Keeps the RIFF size (50 + dataSize) within 32 bits. Stereo at 48 kHz uses 384000 bytes a
    // second and reaches this limit after about 3.1 hours.
    if (dataSize > std::numeric_limits<std::uint32_t>::max() - 64) {
        return fail(error, path + ": too long for a WAV file");
    }
    const auto channelCount = static_cast<std::uint16_t>(channels.size());
    const auto rate = static_cast<std::uint32_t>(std::lround(sampleRate));

    // RIFF header, 'fmt ' with cbSize = 0 and a 'fact' chunk, as float WAV files carry them.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(64);  // the header's 58 bytes, in one allocation
    putTag(bytes, "RIFF");
    // The RIFF size counts everything after its own 8 bytes: 4 for 'WAVE', 26 for 'fmt ', 12 for
    // 'fact' and 8 for the data header, 50 in all, plus the samples.
    put32(bytes, static_cast<std::uint32_t>(50 + dataSize));
    putTag(bytes, "WAVE");
    putTag(bytes, "fmt ");
    // 18 is the 16 bytes of a plain format chunk plus the 2-byte cbSize, written as 0 below.
    put32(bytes, 18);
    put16(bytes, kFormatFloat);
    put16(bytes, channelCount);
    put32(bytes, rate);
    // Byte rate, then block align, with each sample taking 4 bytes.
    put32(bytes, rate * channelCount * 4u);
    put16(bytes, static_cast<std::uint16_t>(channelCount * 4));
    put16(bytes, 32);
    put16(bytes, 0);
    putTag(bytes, "fact");
    put32(bytes, 4);
    put32(bytes, static_cast<std::uint32_t>(frames));
    putTag(bytes, "data");
    put32(bytes, static_cast<std::uint32_t>(dataSize));
    // The samples are written exactly as they lie in memory, so the code builds only where that
    // layout is little-endian.
    static_assert(std::endian::native == std::endian::little);

    std::string temp = path + ".XXXXXX";
    // mkstemp fills in the XXXXXX in place and creates the file in the target's directory, so the
    // final rename stays within one file system.
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        return fail(error, path + ": cannot be written (" + std::strerror(errno) + ")");
    }
    // Cleared so that a write of zero bytes, which sets no errno, is reported as EIO below.
    errno = 0;
    bool isOk = writeAll(fd, bytes.data(), bytes.size());
    // The samples, interleaved, little-endian as the processor keeps them, a piece at a time
    // through one small buffer.
    const std::size_t count = channels.size();
    constexpr std::size_t kPieceFrames = 16384;
    // Holds one piece, or the whole file if that is shorter. With 3 channels and 40000 frames, the
    // pieces hold 16384, 16384 and 7232 frames.
    std::vector<float> piece(std::min(frames, kPieceFrames) * count);
    for (std::size_t from = 0; isOk && from < frames; from += kPieceFrames) {
        const std::size_t n = std::min(kPieceFrames, frames - from);
        // Stereo gets its own loop; any other channel count fills the piece one channel at a time.
        if (count == 2) {
            const float* left = channels[0].data() + from;
            const float* right = channels[1].data() + from;
            for (std::size_t i = 0; i < n; ++i) {
                piece[2 * i] = left[i];
                piece[2 * i + 1] = right[i];
            }
        } else {
            for (std::size_t c = 0; c < count; ++c) {
                const float* plane = channels[c].data() + from;
                for (std::size_t i = 0; i < n; ++i) {
                    piece[i * count + c] = plane[i];
                }
            }
        }
        isOk = writeAll(fd, piece.data(), n * count * sizeof(float));
    }
    int code = isOk ? 0 : (errno != 0 ? errno : EIO);
    // mkstemp creates the file readable only by its owner, so its permissions are widened before
    // it takes the target's name.
    if (isOk && fchmod(fd, 0644) != 0) {
        isOk = false;
        code = errno;
    }
    // close can report an error left by earlier writes, so a failing close counts as a failure
    // when every earlier step succeeded.
    if (::close(fd) != 0 && isOk) {
        isOk = false;
        code = errno;
    }
    // The rename replaces any existing file at the path in one step, so readers see either the old
    // file or the complete new one.
    if (isOk && std::rename(temp.c_str(), path.c_str()) != 0) {
        isOk = false;
        code = errno;
    }
    // On any failure the temporary file is removed, and the error reported is the code recorded by
    // the first step that failed.
    if (!isOk) {
        ::unlink(temp.c_str());
        return fail(error, path + ": cannot be written (" + std::strerror(code) + ")");
    }
    return true;
}

}  // namespace qv
