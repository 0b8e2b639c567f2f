/*
 * Checks the WAV reader and the 32-bit float writer against files that are assembled byte by byte
 * in a private temporary directory. WavBuilder appends little-endian tags, integers and padded
 * chunks. fmtBody, riff and wavFile stack these into a whole RIFF/WAVE image, which writeBytes
 * puts on disk for readWav. Each test owns a TempDir, and the directory is removed with its
 * contents when the test ends. Failure cases expect readWav's error to start with the path and to
 * name the reason. A failed writeWavFloat32 must leave an existing target as it was.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Audio/Platform/Virtual/WavFile.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qv-wav-XXXXXX").string();
        // mkdtemp rewrites the six X characters of the writable buffer in place and creates the
        // directory, so the finished pattern is the unique path.
        path = mkdtemp(pattern.data());
    }
    // remove_all also deletes every file a test left behind, so a failing assertion leaves nothing
    // in the temp folder.
    ~TempDir() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
    // Lists the bare file names in directory_iterator order, which the standard leaves
    // unspecified; a single entry makes the order irrelevant.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(path)) {
            result.push_back(entry.path().filename().string());
        }
        return result;
    }
};

using Bytes = std::vector<std::uint8_t>;

// WAV files assembled byte by byte, so the reader is checked against the format rather than
// against our own writer.
struct WavBuilder {
    Bytes bytes;

    // Copies exactly four characters and no terminator, so ids such as "fmt " keep their trailing
    // space.
    WavBuilder& tag(const char* t) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(t[i]));
        }
        return *this;
    }
    // Low byte first: 0x1234 becomes 34 12.
    WavBuilder& u16(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        return *this;
    }
    // The low half goes first, so 0x00010203 becomes 03 02 01 00, which is little-endian like u16.
    WavBuilder& u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        return u16(static_cast<std::uint16_t>(v >> 16));
    }
    WavBuilder& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // The size field holds the unpadded body length. An odd body gets one zero pad byte so the
    // next chunk starts on an even offset: {1, 2, 3} is written with size 3 and takes 4 bytes.
    WavBuilder& chunk(const char* id, const Bytes& body) {
        tag(id).u32(static_cast<std::uint32_t>(body.size())).raw(body);
        if (body.size() % 2) {
            bytes.push_back(0);
        }
        return *this;
    }
};

// With isExtensible the format tag becomes 0xFFFE, and the real format moves into the extension
// after cbSize 22, the valid bits and channel mask 0x3. The remaining fourteen bytes of the
// sub-format GUID follow it.
Bytes fmtBody(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
              bool isExtensible = false) {
    WavBuilder b;
    // Block align is bytes per frame, for example 2 channels of 24 bits give 6, and 48000 Hz
    // stereo 16-bit gives a byte rate of 192000.
    const auto align = static_cast<std::uint16_t>(channels * bits / 8);
    b.u16(isExtensible ? 0xFFFE : format).u16(channels).u32(rate).u32(rate * align).u16(align);
    b.u16(bits);
    if (isExtensible) {
        b.u16(22).u16(bits).u32(0x3).u16(format);
        b.raw({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    }
    return b.bytes;
}

// The RIFF size counts the "WAVE" tag and the chunks but not the 8-byte RIFF header itself, hence
// the + 4.
Bytes riff(const Bytes& chunks) {
    WavBuilder b;
    b.tag("RIFF").u32(static_cast<std::uint32_t>(chunks.size() + 4)).tag("WAVE").raw(chunks);
    return b.bytes;
}

Bytes wavFile(const Bytes& fmt, const Bytes& data) {
    return riff(WavBuilder().chunk("fmt ", fmt).chunk("data", data).bytes);
}

// memcpy takes the float's bit pattern without breaking aliasing rules, and u32 then lays it down
// in file order whatever the host's byte order.
Bytes floatBytes(float f) {
    std::uint32_t raw;
    std::memcpy(&raw, &f, sizeof raw);
    return WavBuilder().u32(raw).bytes;
}

// Binary mode keeps bytes untranslated, and opening truncates, so reusing a path replaces the
// previous case's file.
void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

TEST(WavFile, WritesFloatFilesThatReadBackExactly) {
    TempDir dir;
    // A few frames of three channels, and long stereo and mono takes (written in pieces).
    const auto ramp = [](std::size_t frames, float scale) {
        std::vector<float> plane(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            // The values climb from 0 to scale and restart every 1001 frames: at i = 500 with
            // scale 1 the value is 0.5.
            plane[i] = scale * static_cast<float>(i % 1001) / 1000.0f;
        }
        return plane;
    };
    // Values beyond ±1 and 1e-7f are included so that the float format must store them exactly,
    // without clipping or rounding.
    const std::vector<std::vector<std::vector<float>>> takes = {
        {{0.0f, 0.5f, -1.0f, 1.5f}, {-0.25f, 1e-7f, 0.75f, -2.0f}, {1.0f, 0.0f, 0.0f, -0.125f}},
        {ramp(40000, 1.0f), ramp(40000, -0.5f)},
        {ramp(16385, 0.25f)},
    };
    std::string error;
    for (const auto& channels : takes) {
        SCOPED_TRACE(channels.size());
        // Every take goes to the same path, so each write must fully replace the previous file.
        ASSERT_TRUE(writeWavFloat32(dir.file("take.wav"), 48000.0, channels, &error)) << error;
        auto wav = readWav(dir.file("take.wav"), &error);
        ASSERT_TRUE(wav) << error;
        EXPECT_EQ(wav->sampleRate, 48000.0);
        // Float vectors compare exactly here, so the round trip must be bit for bit.
        EXPECT_EQ(wav->channels, channels);
    }

    const std::vector<std::vector<float>> channels = takes.front();
    ASSERT_TRUE(writeWavFloat32(dir.file("out.wav"), 44100.0, channels, &error)) << error;
    auto wav = readWav(dir.file("out.wav"), &error);
    ASSERT_TRUE(wav) << error;
    EXPECT_EQ(wav->sampleRate, 44100.0);

    // Format 3 (IEEE float), 32 bits, in the file itself.
    std::ifstream in(dir.file("out.wav"), std::ios::binary);
    // Thirty-six bytes span the 12-byte RIFF header, the 8-byte fmt chunk header and the 16-byte
    // fmt body. The reads therefore assume the writer puts "fmt " first.
    Bytes header(36);
    in.read(reinterpret_cast<char*>(header.data()), 36);
    // Offset 20 is the format tag and offset 34 the bits per sample, each read as a little-endian
    // u16.
    EXPECT_EQ(header[20] | (header[21] << 8), 3);
    EXPECT_EQ(header[34] | (header[35] << 8), 32);
}

TEST(WavFile, ReadsIntegerAndFloatSamples) {
    struct Case {
        const char* name;
        std::uint16_t format;
        std::uint16_t bits;
        bool isExtensible;
        Bytes data;  // two frames of two channels, interleaved
        std::vector<std::vector<float>> expected;
    };
    // Four floats in interleaved order, so channel 0 gets 0.25 and 1.0 and channel 1 gets -0.5 and
    // -0.125.
    const Bytes float4 = [] {
        Bytes b;
        for (float f : {0.25f, -0.5f, 1.0f, -0.125f}) {
            const Bytes one = floatBytes(f);
            b.insert(b.end(), one.begin(), one.end());
        }
        return b;
    }();
    // Integers are scaled by 2^(bits-1). In pcm16, frame one is 0x7FFF, giving 32767/32768, and
    // 0x8000, giving -1. In pcm24, 0xFFFFFF is -1, giving -1/8388608, and in pcm32, 0xC0000000
    // gives -0.5.
    const std::vector<Case> cases = {
        {"pcm16",
         1,
         16,
         false,
         {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x40, 0x00, 0x00},
         {{32767.0f / 32768.0f, 0.5f}, {-1.0f, 0.0f}}},
        {"pcm24",
         1,
         24,
         false,
         {0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0, 0, 0},
         {{0.5f, -1.0f / 8388608.0f}, {-1.0f, 0.0f}}},
        {"pcm32",
         1,
         32,
         false,
         {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xC0, 0, 0, 0, 0},
         {{0.5f, -0.5f}, {-1.0f, 0.0f}}},
        {"float32", 3, 32, false, float4, {{0.25f, 1.0f}, {-0.5f, -0.125f}}},
        {"extensible pcm24",
         1,
         24,
         true,
         {0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0, 0, 0},
         {{0.5f, -1.0f / 8388608.0f}, {-1.0f, 0.0f}}},
        {"extensible float32", 3, 32, true, float4, {{0.25f, 1.0f}, {-0.5f, -0.125f}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file before it is read.
        writeBytes(dir.file("in.wav"),
                   wavFile(fmtBody(c.format, 2, 22050, c.bits, c.isExtensible), c.data));
        std::string error;
        auto wav = readWav(dir.file("in.wav"), &error);
        ASSERT_TRUE(wav) << error;
        EXPECT_EQ(wav->sampleRate, 22050.0);
        EXPECT_EQ(wav->channels, c.expected);
    }
}

TEST(WavFile, SkipsOtherChunksAndTheirPadding) {
    TempDir dir;
    // An odd-sized chunk before 'fmt ', a chunk between 'fmt ' and 'data', a stray byte at the
    // end and a partial last frame.
    const Bytes chunks = WavBuilder()
                             .chunk("LIST", {1, 2, 3})
                             .chunk("fmt ", fmtBody(1, 1, 8000, 16))
                             .chunk("junk", {9, 9})
                             .chunk("data", {0x00, 0x40, 0x00, 0xC0, 0x7F})
                             .raw({0xAB})
                             .bytes;
    // The RIFF size also counts the stray 0xAB, so the reader must stop once no whole chunk header
    // is left.
    writeBytes(dir.file("in.wav"), riff(chunks));
    std::string error;
    auto wav = readWav(dir.file("in.wav"), &error);
    ASSERT_TRUE(wav) << error;
    // 0x4000 reads as 0.5 and 0xC000 as -0.5. The lone fifth byte is half a mono frame and is
    // dropped, as are the data pad byte and the stray byte.
    EXPECT_EQ(wav->channels, (std::vector<std::vector<float>>{{0.5f, -0.5f}}));
}

TEST(WavFile, RefusesMalformedFilesWithTheReason) {
    const Bytes pcm16 = fmtBody(1, 2, 48000, 16);
    Bytes badGuid = fmtBody(3, 2, 48000, 32, true);
    // Flips the last GUID byte, leaving the format code and every other field as they were.
    badGuid.back() ^= 0xFF;
    Bytes badAlign = pcm16;
    // Offset 12 of the fmt body is the low byte of block align, after the tag, channels, rate and
    // byte rate (2+2+4+4). Three there contradicts the 4 bytes a 16-bit stereo frame takes.
    badAlign[12] = 3;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    // The truncated cases declare more bytes than follow: the data chunk claims 1000 bytes but
    // holds 2, and "LIST" claims 99 but holds 1.
    const std::vector<Case> cases = {
        {"empty", {}, "not a WAV file"},
        {"other container", WavBuilder().tag("RIFX").u32(4).tag("WAVE").bytes, "not a WAV file"},
        {"not WAVE", WavBuilder().tag("RIFF").u32(4).tag("AVI ").bytes, "not a WAV file"},
        {"no fmt", riff(WavBuilder().chunk("data", {0, 0, 0, 0}).bytes), "no fmt chunk"},
        {"no data", riff(WavBuilder().chunk("fmt ", pcm16).bytes), "no data chunk"},
        {"short fmt", wavFile({1, 0, 2, 0}, {}), "fmt chunk is too short"},
        {"8-bit", wavFile(fmtBody(1, 1, 8000, 8), {0x80}), "unsupported sample format"},
        {"adpcm", wavFile(fmtBody(2, 1, 8000, 16), {0, 0}), "unsupported sample format"},
        {"float64", wavFile(fmtBody(3, 1, 8000, 64), Bytes(8)), "unsupported sample format"},
        {"no channels", wavFile(fmtBody(1, 0, 8000, 16), {}), "no channels"},
        {"rate 0", wavFile(fmtBody(1, 1, 0, 16), {}), "sample rate is 0"},
        {"block size", wavFile(badAlign, Bytes(8)), "block size 3 does not match"},
        {"extensible guid", wavFile(badGuid, Bytes(8)), "extensible fmt chunk is malformed"},
        {"data truncated",
         riff(WavBuilder().chunk("fmt ", pcm16).tag("data").u32(1000).raw({1, 2}).bytes),
         "data chunk is truncated"},
        {"chunk truncated", riff(WavBuilder().tag("LIST").u32(99).raw({1}).bytes),
         "chunk 'LIST' is truncated"},
    };
    TempDir dir;
    const std::string path = dir.file("bad.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path, c.bytes);
        std::string error;
        EXPECT_FALSE(readWav(path, &error));
        // rfind from position 0 only matches at the start, so this checks that the error begins
        // with the path and a colon.
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(readWav(dir.file("missing.wav"), &error));
    // An unopenable path gives exactly this text, with no further detail.
    EXPECT_EQ(error, dir.file("missing.wav") + ": cannot be opened");
}

TEST(WavFile, SurvivesTruncatedAndCorruptedInput) {
    TempDir dir;
    const Bytes good = riff(WavBuilder()
                                .chunk("LIST", {1, 2, 3})
                                .chunk("fmt ", fmtBody(3, 2, 48000, 32, true))
                                .chunk("data", Bytes(16, 0x3F))
                                .bytes);
    const std::string path = dir.file("cut.wav");
    // Every proper prefix, including the empty file, must be refused with a non-empty reason.
    for (std::size_t size = 0; size < good.size(); ++size) {
        writeBytes(path, Bytes(good.begin(), good.begin() + static_cast<long>(size)));
        std::string error;
        EXPECT_FALSE(readWav(path, &error)) << size;
        EXPECT_FALSE(error.empty());
    }
    // Every byte after the RIFF header flipped in turn: either refused or read, never a crash.
    for (std::size_t i = 12; i < good.size(); ++i) {
        Bytes bad = good;
        // XOR with 0xA5 changes four bits of the byte, so a chunk size, format field or sample
        // gets a different value.
        bad[i] ^= 0xA5;
        writeBytes(path, bad);
        std::string error;
        if (auto wav = readWav(path, &error)) {
            for (const auto& plane : wav->channels) {
                // Whatever a damaged file reads as, the planes must agree with frameCount.
                EXPECT_EQ(plane.size(), wav->frameCount());
            }
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(WavFile, FailedWriteLeavesTheTargetUntouched) {
    TempDir dir;
    const std::string target = dir.file("take.wav");
    std::string error;
    ASSERT_TRUE(writeWavFloat32(target, 48000.0, {{0.5f, 0.5f}}, &error)) << error;

    // Channels of 2 and 1 frames are refused before anything touches the target.
    EXPECT_FALSE(writeWavFloat32(target, 48000.0, {{0.1f, 0.2f}, {0.3f}}, &error));
    EXPECT_NE(error.find("channels differ in length"), std::string::npos) << error;
    EXPECT_FALSE(writeWavFloat32(target, 48000.0, {}, &error));

    const std::string unwritable = dir.file("missing-folder/take.wav");
    EXPECT_FALSE(writeWavFloat32(unwritable, 48000.0, {{0.1f}}, &error));
    EXPECT_EQ(error.rfind(unwritable + ": cannot be written", 0), 0u) << error;

    // Fails only when the temporary file is renamed over the target.
    fs::create_directory(dir.path / "folder");
    // The path is an existing directory, so the write can only fail at the final rename.
    EXPECT_FALSE(writeWavFloat32(dir.file("folder"), 48000.0, {{0.1f}}, &error));
    EXPECT_EQ(error.rfind(dir.file("folder") + ": cannot be written", 0), 0u) << error;
    EXPECT_TRUE(fs::is_directory(dir.path / "folder"));
    fs::remove(dir.path / "folder");

    // After every failed attempt, the target still holds the first take.
    auto wav = readWav(target, &error);
    ASSERT_TRUE(wav) << error;
    EXPECT_EQ(wav->channels, (std::vector<std::vector<float>>{{0.5f, 0.5f}}));

    // A successful write replaces the old contents completely, leaving one frame.
    ASSERT_TRUE(writeWavFloat32(target, 48000.0, {{-0.25f}}, &error)) << error;
    EXPECT_EQ(readWav(target, &error)->channels, (std::vector<std::vector<float>>{{-0.25f}}));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"take.wav"});  // no temporary files left
}

}  // namespace
}  // namespace qv
