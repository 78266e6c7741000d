// The command-line player as a user runs it: the bundled sample plays to the end and writes what was
// shown and heard; bad input gives one error line and a non-zero exit, never a crash.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end/Playback.h"

using namespace android;
using namespace android::e2e;

namespace {

// Runs the ravlo-play binary through the shell and checks its exit code, both output streams and
// the media files it writes. run() sends stdout and stderr to files named after the test's process
// id, and slurp() reads them back before they are deleted. The first test compares the written
// video and audio with the hashes of a reference decode; the others check options and error
// reports.
struct ToolRun {
    int exitCode = -1;  // -1: ended by a signal
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so a missing output file looks the same
// as a tool that printed nothing.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The arguments are pasted into a shell command without quoting, so spaces separate them and any
// shell character in a path keeps its special meaning.
ToolRun run(const std::string& args) {
    const std::string dir = RAVLO_BINARY_DIR "/tests/end_to_end";
    const std::string tag = std::to_string(getpid());
    const std::string out = dir + "/player-" + tag + ".out", err = dir + "/player-" + tag + ".err";
    const std::string command = std::string(RAVLO_BINARY_DIR) + "/tools/ravlo-play/ravlo-play " + args + " >" + out +
                                " 2>" + err + " </dev/null";
    const int status = system(command.c_str());
    ToolRun r;
    // WEXITSTATUS has a meaning only when WIFEXITED holds, so the check has to come first.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

// Counts newline characters, not pieces of text: "a\nb" gives 1, because the last piece is not
// terminated.
size_t lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) {
        n += c == '\n';
    }
    return n;
}

TEST(PlayerToolTest, TheSamplePlaysAndIsWrittenOut) {
    const std::string dir = RAVLO_BINARY_DIR "/tests/end_to_end";
    const std::string y4m = dir + "/sample.y4m", wav = dir + "/sample.wav";
    const ToolRun r = run("--out-video " + y4m + " --out-audio " + wav);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("", r.err);
    for (const char* line : {"MEDIA_PREPARED (1, 0, 0) 2 tracks: video/avc 320x240 30 fps; audio/mp4a-latm 44100 Hz 2 ch",
                             "MEDIA_INFO (200, 3, 0) rendering start", "MEDIA_PLAYBACK_COMPLETE (2, 0, 0) direction forward",
                             "position ", " / 4.00 s", "frames shown: 120, 120 written to"}) {
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
    }

    // The Y4M holds every frame of the reference decode, in order.
    const Reference reference = Reference::of(sharedFixture("av_baseline.mp4"));
    const std::vector<uint8_t> video = test::readFile(y4m);
    const std::string header = "YUV4MPEG2 W320 H240 F30:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2\n";
    ASSERT_GT(video.size(), header.size());
    EXPECT_EQ(header, std::string(video.begin(), video.begin() + header.size()));
    const size_t frameBytes = 320 * 240 * 3 / 2;
    std::vector<std::string> hashes;
    for (size_t at = std::string(video.begin(), video.end()).find("FRAME\n"); at != std::string::npos && at + 6 + frameBytes <= video.size();) {
        hashes.push_back(md5(&video[at + 6], frameBytes));
        at += 6 + frameBytes;
    }
    EXPECT_EQ(reference.video, hashes);

    // The WAV is the reference decode, sample for sample (the encoder delay left out).
    uint32_t channels = 0;
    const std::vector<uint8_t> sound = wavData(test::readFile(wav), &channels);
    EXPECT_EQ(2u, channels);
    EXPECT_EQ("", reference.compareSound(sound));
    unlink(y4m.c_str());
    unlink(wav.c_str());
}

// The hashes of the pictures of a Y4M file, and its header line.
std::vector<std::string> y4mFrames(const std::vector<uint8_t>& video, size_t frameBytes, std::string* header) {
    const std::string text(video.begin(), video.end());
    *header = text.substr(0, text.find('\n'));
    std::vector<std::string> hashes;
    for (size_t at = text.find("FRAME\n"); at != std::string::npos && at + 6 + frameBytes <= video.size();) {
        hashes.push_back(md5(&video[at + 6], frameBytes));
        at += 6 + frameBytes;
    }
    return hashes;
}

// Recordings as cameras and common tools write them: a copy cut inside a GOP, a video that an empty edit
// delays, AAC at other rates, mono and stereo. What the player writes is the reference decode frame for
// frame and sample for sample, and the Y4M header has the stream's rate.
TEST(PlayerToolTest, EditedRecordingsAreWrittenAsTheReferenceDecode) {
    const std::string dir = RAVLO_BINARY_DIR "/tests/end_to_end";
    const std::string y4m = dir + "/edited.y4m", wav = dir + "/edited.wav";
    struct Case {
        const char* name;
        const char* rate;
        uint32_t channels;
    } cases[] = {
            {"trimmed_in_gop.mp4", "F30:1", 2},     {"video_delayed.mp4", "F30:1", 2},
            {"aac_22050_mono.mp4", "F30:1", 1},     {"aac_22050_stereo.mp4", "F30:1", 2},
            {"aac_48000_mono.mp4", "F30:1", 1},     {"aac_48000_stereo.mp4", "F30000:1001", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = run(sharedFixture(c.name) + " --out-video " + y4m + " --out-audio " + wav);
        ASSERT_EQ(0, r.exitCode) << r.err;
        const Reference reference = Reference::of(sharedFixture(c.name));
        std::string header;
        EXPECT_EQ(reference.video, y4mFrames(test::readFile(y4m), 320 * 240 * 3 / 2, &header));
        EXPECT_EQ(std::string("YUV4MPEG2 W320 H240 ") + c.rate + " Ip A1:1 C420mpeg2 XYSCSS=420MPEG2", header);
        uint32_t channels = 0;
        const std::vector<uint8_t> sound = wavData(test::readFile(wav), &channels);
        EXPECT_EQ(c.channels, channels);
        EXPECT_EQ("", reference.compareSound(sound));
    }
    unlink(y4m.c_str());
    unlink(wav.c_str());
}

// Edits that end before the media (edit_ends_early.mp4, both at 2.45 s): the tracks end there, forward
// and backward. Every picture the reference decode shows and no other (its last references a picture
// after the end, decoded but not shown); the sound up to the edit's end, to the sample (the reference
// decode plays the unit that holds the end whole).
TEST(PlayerToolTest, ARecordingEndsWhereItsEditsEnd) {
    const std::string dir = RAVLO_BINARY_DIR "/tests/end_to_end";
    const std::string y4m = dir + "/edit-end.y4m", wav = dir + "/edit-end.wav";
    const Reference reference = Reference::of(sharedFixture("edit_ends_early.mp4"));
    ASSERT_EQ(74u, reference.video.size());
    ASSERT_EQ(106u, reference.audio.size());

    ToolRun r = run(sharedFixture("edit_ends_early.mp4") + " --out-video " + y4m + " --out-audio " + wav);
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::string header;
    EXPECT_EQ(reference.video, y4mFrames(test::readFile(y4m), 320 * 240 * 3 / 2, &header));
    uint32_t channels = 0;
    const std::vector<uint8_t> sound = wavData(test::readFile(wav), &channels);
    ASSERT_EQ(2u, channels);
    EXPECT_EQ(size_t(2450000) * 44100 / 1000000 * 4, sound.size());
    const size_t unit = 4096;
    for (size_t k = 0; k + 1 < reference.audio.size() && (k + 1) * unit <= sound.size(); ++k) {
        ASSERT_EQ(reference.audio[k], md5(&sound[k * unit], unit)) << "unit " << k;
    }

    r = run("--backward " + sharedFixture("edit_ends_early.mp4") + " --out-video " + y4m);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(std::vector<std::string>(reference.video.rbegin(), reference.video.rend()),
              y4mFrames(test::readFile(y4m), 320 * 240 * 3 / 2, &header));
    unlink(y4m.c_str());
    unlink(wav.c_str());
}

// Music and new region text rebuild the player's sound (a new audio track each time): the WAV named still
// holds all that was played, and no other file appears beside it.
TEST(PlayerToolTest, TheSoundOfARebuiltAudioPathIsWrittenToTheFileNamed) {
    const std::string dir = RAVLO_BINARY_DIR "/tests/end_to_end";
    const std::string wav = dir + "/rebuilt.wav", beside = dir + "/rebuilt-2.wav";
    const Reference reference = Reference::of(sharedFixture("av_baseline.mp4"));
    struct Case {
        std::string args;
        bool ownSound;  // the recording's sound, else the music
    } cases[] = {
            {"--bgm " + sharedFixture("audio_only.mp4"), false},
            {"--regions 2000:3000:3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        unlink(wav.c_str());
        unlink(beside.c_str());
        const ToolRun r = run(c.args + " --out-audio " + wav + " " + sharedFixture("av_baseline.mp4"));
        ASSERT_EQ(0, r.exitCode) << r.err;
        EXPECT_NE(0, access(beside.c_str(), F_OK)) << "the sound went beside the file named";
        uint32_t channels = 0;
        const std::vector<uint8_t> sound = wavData(test::readFile(wav), &channels);
        ASSERT_EQ(2u, channels);
        EXPECT_GT(sound.size(), 3u * 44100 * 4) << "at least 3 s";
        EXPECT_NE(std::string::npos, r.out.find(std::to_string(sound.size() / 4) + " written to " + wav)) << r.out;
        const size_t unit = 4096;
        if (c.ownSound) {
            // The reference up to the slow region (the codec cuts the encoder's priming unit).
            ASSERT_GT(sound.size(), 40 * unit);
            for (size_t k = 0; k < 40; ++k) {
                ASSERT_EQ(reference.audio[k], md5(&sound[k * unit], unit)) << "unit " << k;
            }
        } else {
            // The music at full volume between its fades: its second second is loud.
            int loudest = 0;
            for (size_t at = 44100 * 4; at + 1 < 2 * 44100 * 4; at += 2) {
                loudest = std::max(loudest, std::abs(static_cast<int16_t>(sound[at] | sound[at + 1] << 8)));
            }
            EXPECT_GT(loudest, 8000);
        }
    }
    unlink(wav.c_str());
}

// New region text re-times the recording: backward play starts at the new end. The player used to seek
// to the duration read before the update, so a text that lengthens the recording lost its last frames.
TEST(PlayerToolTest, BackwardPlayWithNewRegionsStartsAtTheirEnd) {
    const std::string y4m = RAVLO_BINARY_DIR "/tests/end_to_end/regions-backward.y4m";
    const ToolRun r = run("--backward --regions 1000:2000:2 --out-video " + y4m + " " + sharedFixture("slowmo.mp4"));
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(" / 5.00 s")) << r.out;  // 4 s, and 1 s at half speed
    EXPECT_NE(std::string::npos, r.out.find("MEDIA_PLAYBACK_COMPLETE (2, 1, 0) direction backward")) << r.out;

    // After the frame the update shows where it puts the picture (the start), every frame newest first.
    std::vector<std::string> expected = Reference::of(sharedFixture("slowmo.mp4")).video;
    ASSERT_EQ(120u, expected.size());
    std::reverse(expected.begin(), expected.end());
    const std::vector<uint8_t> video = test::readFile(y4m);
    const std::string bytes(video.begin(), video.end());
    const size_t frameBytes = 320 * 240 * 3 / 2;
    std::vector<std::string> hashes;
    for (size_t at = bytes.find("FRAME\n"); at != std::string::npos && at + 6 + frameBytes <= video.size();
         at += 6 + frameBytes) {
        hashes.push_back(md5(&video[at + 6], frameBytes));
    }
    ASSERT_GE(hashes.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(hashes.end() - expected.size(), hashes.end()));
    unlink(y4m.c_str());
}

TEST(PlayerToolTest, OptionsReachThePlayer) {
    const ToolRun noAudio = run("--no-audio");
    ASSERT_EQ(0, noAudio.exitCode) << noAudio.err;
    EXPECT_NE(std::string::npos, noAudio.out.find("playing sample, no audio\n"));
    EXPECT_NE(std::string::npos, noAudio.out.find("frames shown: 120"));
    const ToolRun faster = run("--speed 2 " + sharedFixture("audio_only.mp4"));
    ASSERT_EQ(0, faster.exitCode) << faster.err;
    EXPECT_NE(std::string::npos, faster.out.find("MEDIA_PLAYBACK_COMPLETE"));
    EXPECT_NE(std::string::npos, faster.out.find("frames shown: 0"));
    const ToolRun help = run("--help");
    EXPECT_EQ(0, help.exitCode);
    EXPECT_NE(std::string::npos, help.out.find("usage: ravlo-play"));
}

// A capture at a position reached in backward play, or from a range's start, is the picture a forward
// capture there writes.
TEST(PlayerToolTest, CaptureAfterTheSeekToWherePlayBeginsIsTheForwardOne) {
    const std::string dir = RAVLO_BINARY_DIR "/tests/end_to_end";
    const std::string forward = dir + "/capture-forward.png";
    const ToolRun reference = run("--capture 2000 " + forward);
    ASSERT_EQ(0, reference.exitCode) << reference.err;
    const std::vector<uint8_t> picture = test::readFile(forward);
    ASSERT_FALSE(picture.empty());
    for (const char* options : {"--backward", "--range 1000:3000", "--backward --range 1000:3000"}) {
        SCOPED_TRACE(options);
        const std::string path = dir + "/capture-other.png";
        const ToolRun r = run(std::string(options) + " --capture 2000 " + path);
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("captured the frame at 2.00 s (320x240, rotation 0)")) << r.out << r.err;
        EXPECT_EQ(picture, test::readFile(path));
        unlink(path.c_str());
    }
    unlink(forward.c_str());
}

TEST(PlayerToolTest, BadInputGivesOneErrorLine) {
    const std::string dir = RAVLO_BINARY_DIR "/tests/end_to_end";
    const std::string text = dir + "/not-a-recording.txt", truncated = dir + "/truncated.mp4",
                      cut = dir + "/cut-mdat.mp4";
    std::ofstream(text) << "this is not a recording\n";
    const std::vector<uint8_t> baseline = test::readFile(sharedFixture("av_baseline.mp4"));
    const std::vector<uint8_t> faststart = test::readFile(sharedFixture("av_faststart.mp4"));
    std::ofstream(truncated, std::ios::binary).write(reinterpret_cast<const char*>(baseline.data()), baseline.size() / 2);
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(faststart.data()), faststart.size() / 2);
    struct Case {
        std::string args;
        int exitCode;
        const char* error;
    } cases[] = {
            {dir + "/no-such-file.mp4", 1, "cannot open: No such file or directory"},
            {dir, 1, "not a regular file"},
            {text, 1, "not a playable recording (UNKNOWN_ERROR"},
            {truncated, 1, "not a playable recording"},  // its moov was at the end
            {cut, 1, "playback failed"},                  // the samples stop half way
            {"--speed 0", 2, "--speed takes a number from 0.01 to 20"},
            {"--speed nan", 2, "--speed takes a number"},
            {"--out-video", 2, "--out-video needs a value"},
            {"--loud", 2, "unknown option --loud"},
            {"--fast", 2, "unknown option --fast"},
            {text + " " + text, 2, "one recording at a time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(c.exitCode, r.exitCode);
        ASSERT_FALSE(r.err.empty());
        const std::string first = r.err.substr(0, r.err.find('\n'));
        EXPECT_EQ(0u, first.rfind("ravlo-play: ", 0)) << r.err;
        EXPECT_NE(std::string::npos, first.find(c.error)) << r.err;
        if (c.exitCode == 1) {
            EXPECT_EQ(1u, lines(r.err)) << r.err;  // the usage text follows only command-line errors
        }
    }
    unlink(text.c_str());
    unlink(truncated.c_str());
    unlink(cut.c_str());
}

}  // namespace
