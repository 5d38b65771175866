// Audio playback on a private PulseAudio daemon: what CWAudioPlay plays comes
// back from the null sink's monitor at its pitch and its length, the caller is
// held to the pace of the audio, the volume reads back, and a stalled server
// neither holds playAudio for ever nor stopPlay behind it.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_play.h"
#include "pulse_audio.h"
#include "pulse_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<int16_t> tone(int rate, int channels, double hz, double seconds)
{
    int n = (int)(rate * seconds);
    std::vector<int16_t> out((size_t)n * channels);
    for (int i = 0; i < n; i++) {
        auto v = (int16_t)(12000 * std::sin(2 * M_PI * hz * i / rate));
        for (int c = 0; c < channels; c++) {
            out[(size_t)i * channels + c] = v;
        }
    }
    return out;
}

// The monitor's samples, first channel only, as floats.
struct Recording {
    std::mutex lock;
    std::vector<float> samples;
    pulse_record_format fmt{};

    static void on_data(const uint8_t *data, size_t len, void *user)
    {
        auto *r = static_cast<Recording *>(user);
        std::lock_guard<std::mutex> g(r->lock);
        int ch = r->fmt.channels;
        if (r->fmt.format == PULSE_FMT_S16) {
            size_t frames = len / (2 * (size_t)ch);
            for (size_t i = 0; i < frames; i++) {
                int16_t v;
                memcpy(&v, data + i * 2 * ch, 2);
                r->samples.push_back(v / 32768.0f);
            }
        } else if (r->fmt.format == PULSE_FMT_S32) {
            size_t frames = len / (4 * (size_t)ch);
            for (size_t i = 0; i < frames; i++) {
                int32_t v;
                memcpy(&v, data + i * 4 * ch, 4);
                r->samples.push_back((float)(v / 2147483648.0));
            }
        } else {
            size_t frames = len / (4 * (size_t)ch);
            for (size_t i = 0; i < frames; i++) {
                float v;
                memcpy(&v, data + i * 4 * ch, 4);
                r->samples.push_back(v);
            }
        }
    }

    std::vector<float> copy()
    {
        std::lock_guard<std::mutex> g(lock);
        return samples;
    }
};

// First and last sample louder than the noise floor.
bool sounding_span(const std::vector<float> &s, size_t *first, size_t *last)
{
    const float floor = 0.05f;
    size_t i = 0;
    while (i < s.size() && std::fabs(s[i]) < floor) {
        i++;
    }
    if (i == s.size()) {
        return false;
    }
    size_t j = s.size() - 1;
    while (j > i && std::fabs(s[j]) < floor) {
        j--;
    }
    *first = i;
    *last = j;
    return true;
}

// By the rising zero crossings over the middle half of [first, last].
double frequency(const std::vector<float> &s, size_t first, size_t last, int rate)
{
    size_t lo = first + (last - first) / 4, hi = first + (last - first) * 3 / 4;
    std::vector<size_t> rises;
    for (size_t i = lo + 1; i < hi; i++) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            rises.push_back(i);
        }
    }
    if (rises.size() < 2) {
        return 0;
    }
    return (double)(rises.size() - 1) * rate / (double)(rises.back() - rises.front());
}

class AudioPlayTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pulse_.start()) << "see " << pulse_.log_path(); }

    PulseFixture pulse_;
};

TEST_F(AudioPlayTest, ToneComesBackAtItsPitchInRealTime)
{
    struct Case {
        int rate;
        int channels;
        double hz;
    };
    const Case cases[] = {{8000, 1, 440}, {48000, 2, 440}, {16000, 1, 1000}};
    const double kSeconds = 2.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, tone " << c.hz);
        Recording rec;
        pulse_record *r = pulse_record_open(PulseFixture::monitor().c_str(), 20, &rec.fmt);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(pulse_record_start(r, Recording::on_data, &rec), 1);
        // The monitor delivers from a little after the start: play once it
        // records.
        auto ready = Clock::now() + std::chrono::seconds(30);
        while (rec.copy().size() < (size_t)rec.fmt.rate / 4 && Clock::now() < ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

        CWAudioPlay play;
        ASSERT_EQ(play.startPlay(c.rate, c.channels), 1);
        EXPECT_EQ(play.getSegmentBytes(), (uint32_t)c.channels * 1024 * 2);
        EXPECT_EQ(play.setVolume(255), 1);
        std::vector<int16_t> pcm = tone(c.rate, c.channels, c.hz, kSeconds);
        // 20 ms pieces, as fast as playAudio takes them.
        size_t piece = (size_t)c.rate / 50 * c.channels;
        auto t0 = Clock::now();
        for (size_t i = 0; i < pcm.size(); i += piece) {
            size_t n = std::min(piece, pcm.size() - i);
            play.playAudio(reinterpret_cast<const uint8_t *>(pcm.data() + i), (int)(n * 2));
        }
        double took = seconds_since(t0);
        // Held to the pace of the audio: only the buffer ahead of the sound
        // card (half a second or four segments) is taken at once.
        double ahead = std::max(0.5, 4.0 * 1024 / c.rate);
        EXPECT_GT(took, kSeconds - ahead - 0.3);
        EXPECT_LT(took, kSeconds + 5.0);

        // The whole tone, played out, and a little silence after it.
        auto deadline = Clock::now() + std::chrono::seconds(30);
        size_t first = 0, last = 0;
        std::vector<float> s;
        while (Clock::now() < deadline) {
            s = rec.copy();
            if (sounding_span(s, &first, &last) && s.size() - last > (size_t)rec.fmt.rate) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        play.stopPlay();
        pulse_record_close(r);
        ASSERT_TRUE(sounding_span(s, &first, &last)) << "nothing came back from the monitor";
        double heard = (double)(last - first) / rec.fmt.rate;
        // The last piece short of a whole segment stays unplayed.
        EXPECT_NEAR(heard, kSeconds, 0.25);
        EXPECT_NEAR(frequency(s, first, last, rec.fmt.rate), c.hz, c.hz * 0.02);
    }
}

TEST_F(AudioPlayTest, VolumeReadsBack)
{
    CWAudioPlay play;
    EXPECT_EQ(play.setVolume(255), 0);  // nothing to set before start
    EXPECT_EQ(play.getVolume(), 0);
    ASSERT_EQ(play.startPlay(8000, 1), 1);
    const int cases[][2] = {{255, 255}, {0, 0}, {128, 128}, {255, 255}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(play.setVolume(c[0]), 1);
        EXPECT_EQ(play.getVolume(), c[1]);
    }
    play.stopPlay();
    EXPECT_EQ(play.getVolume(), 0);
}

TEST_F(AudioPlayTest, StagingKeepsWhatDoesNotFillASegment)
{
    CWAudioPlay play;
    std::vector<uint8_t> bytes(5000, 0);
    play.playAudio(bytes.data(), (int)bytes.size());  // not started: ignored
    EXPECT_EQ(play.getStaged(), 0u);
    ASSERT_EQ(play.startPlay(8000, 1), 1);
    EXPECT_EQ(play.getSegmentBytes(), 2048u);
    play.playAudio(bytes.data(), (int)bytes.size());
    EXPECT_EQ(play.getStaged(), 904u);
    play.stopPlay();
    EXPECT_EQ(play.isPlaying(), 0);
    play.playAudio(bytes.data(), (int)bytes.size());
    EXPECT_EQ(play.getStaged(), 0u);
}

TEST_F(AudioPlayTest, StalledServerBoundsTheWaitAndStopInterruptsIt)
{
    CWAudioPlay play;
    ASSERT_EQ(play.startPlay(8000, 1), 1);
    std::vector<int16_t> pcm = tone(8000, 1, 440, 0.5);
    // Fill the stream, then stall the server: no room comes any more.
    for (int i = 0; i < 4; i++) {
        play.playAudio(reinterpret_cast<const uint8_t *>(pcm.data()), (int)(pcm.size() * 2));
    }
    ASSERT_EQ(kill(pulse_.pid(), SIGSTOP), 0);
    auto t0 = Clock::now();
    play.playAudio(reinterpret_cast<const uint8_t *>(pcm.data()), (int)play.getSegmentBytes());
    double bounded = seconds_since(t0);
    EXPECT_LT(bounded, 10.0);  // the segment is given up after its bound

    std::atomic<bool> done{false};
    std::thread feeder([&] {
        while (!done.load() && play.isPlaying()) {
            play.playAudio(reinterpret_cast<const uint8_t *>(pcm.data()), (int)(pcm.size() * 2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the feeder is inside its wait
    t0 = Clock::now();
    play.stopPlay();
    double stop = seconds_since(t0);
    done = true;
    feeder.join();
    kill(pulse_.pid(), SIGCONT);
    // Interrupted, not waited out: one segment's bound is over 1.5 s here.
    EXPECT_LT(stop, 1.0);
}

// Polls cond for up to seconds.
template <class Cond>
bool wait_until(Cond cond, double seconds)
{
    auto t0 = Clock::now();
    while (!cond()) {
        if (seconds_since(t0) > seconds) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(AudioPlayTest, CrashedServerIsSeenAndANewStreamPlaysAfterItsRestart)
{
    CWAudioPlay play;
    ASSERT_EQ(play.startPlay(8000, 1), 1);
    pulse_record_format fmt{};
    pulse_record *rec = pulse_record_open(PulseFixture::monitor().c_str(), 10, &fmt);
    ASSERT_NE(rec, nullptr);
    std::vector<int16_t> pcm = tone(8000, 1, 440, 0.5);
    play.playAudio(reinterpret_cast<const uint8_t *>(pcm.data()), (int)(pcm.size() * 2));
    EXPECT_EQ(play.hasFailed(), 0);
    EXPECT_EQ(pulse_record_failed(rec), 0);

    pulse_.crash();
    EXPECT_TRUE(wait_until([&] { return play.hasFailed() == 1 && pulse_record_failed(rec) == 1; }, 10));
    // Writes to the lost stream fail at once instead of waiting out a bound.
    auto t0 = Clock::now();
    play.playAudio(reinterpret_cast<const uint8_t *>(pcm.data()), (int)(pcm.size() * 2));
    EXPECT_LT(seconds_since(t0), 1.0);
    pulse_record_close(rec);
    play.stopPlay();
    EXPECT_EQ(play.hasFailed(), 0);  // the broken stream is gone

    ASSERT_TRUE(pulse_.start()) << "see " << pulse_.log_path();
    Recording r;
    rec = pulse_record_open(PulseFixture::monitor().c_str(), 10, &r.fmt);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(pulse_record_start(rec, Recording::on_data, &r), 1);
    ASSERT_EQ(play.startPlay(8000, 1), 1);
    std::vector<int16_t> second = tone(8000, 1, 440, 1.5);
    play.playAudio(reinterpret_cast<const uint8_t *>(second.data()), (int)(second.size() * 2));
    EXPECT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> g(r.lock);
            size_t first = 0, last = 0;
            return sounding_span(r.samples, &first, &last) && last - first > (size_t)r.fmt.rate / 2;
        },
        20));
    play.stopPlay();
    pulse_record_close(rec);
    EXPECT_EQ(play.hasFailed(), 0);
}

TEST(AudioPlayNoServer, StartFails)
{
    TempDir dir;
    setenv("PULSE_SERVER", ("unix:" + dir.file("none")).c_str(), 1);
    CWAudioPlay play;
    EXPECT_EQ(play.startPlay(8000, 1), 0);
    EXPECT_EQ(play.isPlaying(), 0);
    EXPECT_EQ(play.setVolume(255), 0);
}

}  // namespace
