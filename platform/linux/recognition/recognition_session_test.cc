// The Linux recognition session on a real catalogue built from real tracks:
// excerpts decoded from sox's output go through the signature generator and
// the session, and the delegate's single answer is checked.
#include "platform/linux/recognition/recognition_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/audio_file.h"
#include "tests/catalogue/music_fixture.h"
#include "tests/support/child_process.h"

namespace zv::platform {
namespace {

using zv::testing::TempDir;

class Recorder : public SessionDelegate {
 public:
  void DidFindMatch(const Match& match) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    match_ = match;
    cv_.notify_all();
  }
  void DidNotFindMatch(const std::optional<Error>& error) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    error_ = error;
    cv_.notify_all();
  }
  // Waits for the first answer; false when none came.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::optional<Match> match_;
  std::optional<Error> error_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

// Feeds the raw float stereo 44.1 kHz file `raw` to a generator in blocks of
// one second, as several PCM buffers.
std::shared_ptr<const Signature> SignatureOf(const std::string& raw) {
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> interleaved;
  float frame[2];
  while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) {
    interleaved.insert(interleaved.end(), frame, frame + 2);
  }
  auto generator = MakeSignatureGenerator();
  const uint32_t block = 44100;
  const size_t frames = interleaved.size() / 2;
  for (size_t at = 0; at < frames; at += block) {
    auto buffer = MakePcmBuffer({44100, 2}, block);
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, frames - at));
    for (uint32_t i = 0; i < n; ++i) {
      buffer->channel(0)[i] = interleaved[2 * (at + i)];
      buffer->channel(1)[i] = interleaved[2 * (at + i) + 1];
    }
    buffer->setFrameLength(n);
    Error error;
    EXPECT_TRUE(generator->Append(*buffer, &error)) << error.description;
  }
  return generator->signature();
}

// Runs one session on `catalogue` for `signature` and returns the recorder
// after its answer.
std::unique_ptr<Recorder> Ask(const std::string& catalogue,
                              std::shared_ptr<const Signature> signature) {
  auto recorder = std::make_unique<Recorder>();
  auto session = MakeCatalogueSession(catalogue);
  session->SetDelegate(recorder.get());
  session->MatchSignature(signature);
  EXPECT_TRUE(recorder->Wait()) << "no answer";
  return recorder;
}

class RecognitionSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!zv::testing::HaveMusic(&why)) GTEST_SKIP() << why;
  }
  TempDir dir_;
};

TEST_F(RecognitionSessionTest, IdentifiesCataloguedExcerptsAndRejectsOthers) {
  const std::string catalogue = dir_.File("music.sqlite");
  const auto tracks = zv::testing::CataloguedTracks();
  ASSERT_EQ(zv::testing::BuildCatalogue(catalogue, tracks), "");

  struct Case {
    const char* name;
    std::string track;  // source of the excerpt
    double start;
    std::vector<std::string> effects;
    double noiseDb;  // 0: none
    bool match;      // expected to be identified as `track`
    double skew;
  };
  const auto others = zv::testing::OtherTracks();
  const Case cases[] = {
      {"clean", tracks[0], 20, {}, 0, true, 0},
      {"clean, another track", tracks[2], 41.5, {}, 0, true, 0},
      {"pink noise at 10 dB", tracks[1], 33, {}, 10, true, 0},
      {"band-pass 300-3400 Hz", tracks[1], 50, {"sinc", "300-3400"}, 0, true, 0},
      {"speed 1.05", tracks[0], 30, {"speed", "1.05"}, 0, true, 0.05},
      {"speed 0.94", tracks[2], 12, {"speed", "0.94"}, 0, true, -0.06},
      {"tempo 0.92, pitch kept", tracks[1], 20, {"tempo", "-m", "0.92"}, 0, true, 0},
      {"not catalogued", others[0], 30, {}, 0, false, 0},
      {"not catalogued, noisy", others[1], 40, {}, 10, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wav = dir_.File("excerpt.wav"), raw = dir_.File("excerpt.f32");
    ASSERT_TRUE(zv::testing::MakeExcerpt(c.track, c.start, 12, c.effects, wav));
    if (c.noiseDb != 0) {
      std::string noisy = dir_.File("noisy.wav");
      ASSERT_TRUE(zv::testing::AddPinkNoise(wav, c.noiseDb, noisy));
      wav = noisy;
    }
    ASSERT_TRUE(zv::testing::Sox({wav, "-t", "f32", "-r", "44100", "-c", "2", raw}));
    auto answer = Ask(catalogue, SignatureOf(raw));
    EXPECT_EQ(answer->calls(), 1);
    EXPECT_FALSE(answer->error_.has_value()) << answer->error_->description;
    if (!c.match) {
      EXPECT_FALSE(answer->match_.has_value())
          << answer->match_->mediaItems[0].appleMusicURL.value();
      continue;
    }
    ASSERT_TRUE(answer->match_.has_value());
    ASSERT_EQ(answer->match_->mediaItems.size(), 1u);
    const MatchedMediaItem& item = answer->match_->mediaItems[0];
    EXPECT_EQ(item.appleMusicURL, FileUrl(c.track));
    const std::string name = c.track.substr(c.track.rfind('/') + 1);
    EXPECT_EQ(item.title, name.substr(0, name.size() - 4));
    EXPECT_NEAR(item.frequencySkew, c.skew, 0.005);
    if (c.skew == 0) {
      EXPECT_EQ(item.frequencySkew, 0.0f);
    }
    EXPECT_GT(item.confidence, 0.5f);
    EXPECT_LE(item.confidence, 1.0f);
  }
}

// Two catalogued tracks heard at once, one 6 dB under the other: the answer
// is the louder one, also when it alone is sped up (a DJ mixing into the
// next track) and the quieter one matches the catalogue as it is.
TEST_F(RecognitionSessionTest, TheLouderOfTwoCataloguedTracksIsTheAnswer) {
  const std::string catalogue = dir_.File("music.sqlite");
  const auto tracks = zv::testing::CataloguedTracks();
  ASSERT_EQ(zv::testing::BuildCatalogue(catalogue, tracks), "");
  struct Case {
    const char* name;
    std::string loud, quiet;
    double loudStart, quietStart;
    std::vector<std::string> loudEffects;
    double skew;
  };
  const Case cases[] = {
      {"as they are", tracks[0], tracks[1], 25, 60, {}, 0},
      {"as they are, the other way round", tracks[1], tracks[0], 60, 25, {}, 0},
      {"the louder sped up by 4 %", tracks[2], tracks[0], 30, 40, {"speed", "1.04"}, 0.04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string loud = dir_.File("loud.wav"), quiet = dir_.File("quiet.wav"),
                      mixed = dir_.File("mixed.wav"), raw = dir_.File("mixed.f32");
    ASSERT_TRUE(zv::testing::MakeExcerpt(c.loud, c.loudStart, 12, c.loudEffects, loud));
    ASSERT_TRUE(zv::testing::MakeExcerpt(c.quiet, c.quietStart, 12, {}, quiet));
    ASSERT_TRUE(zv::testing::MixUnder(loud, quiet, 6, mixed));
    ASSERT_TRUE(zv::testing::Sox({mixed, "-t", "f32", "-r", "44100", "-c", "2", raw}));
    auto answer = Ask(catalogue, SignatureOf(raw));
    EXPECT_EQ(answer->calls(), 1);
    ASSERT_TRUE(answer->match_.has_value());
    const MatchedMediaItem& item = answer->match_->mediaItems[0];
    EXPECT_EQ(item.appleMusicURL, FileUrl(c.loud));
    EXPECT_NEAR(item.frequencySkew, c.skew, 0.005);
    EXPECT_GT(item.confidence, 0.3f);
  }
}

TEST_F(RecognitionSessionTest, MissingOrDamagedCatalogueIsAnErrorThatSaysWhatToDo) {
  std::string raw = dir_.File("excerpt.f32");
  ASSERT_TRUE(zv::testing::MakeExcerpt(zv::testing::CataloguedTracks()[0], 10, 12, {}, raw));
  auto signature = SignatureOf(raw);

  const std::string missing = dir_.File("no such folder/catalogue.sqlite");
  auto answer = Ask(missing, signature);
  EXPECT_EQ(answer->calls(), 1);
  ASSERT_TRUE(answer->error_.has_value());
  EXPECT_EQ(answer->error_->code, kCatalogueMissing);
  EXPECT_NE(answer->error_->description.find(missing), std::string::npos);
  EXPECT_NE(answer->error_->description.find("zv-catalog add"), std::string::npos);

  const std::string damaged = dir_.Write("damaged.sqlite", std::string(4096, 'x'));
  answer = Ask(damaged, signature);
  ASSERT_TRUE(answer->error_.has_value());
  EXPECT_EQ(answer->error_->code, kCatalogueUnreadable);
  EXPECT_NE(answer->error_->description.find(damaged), std::string::npos);
  EXPECT_NE(answer->error_->description.find("zv-catalog add"), std::string::npos);
  EXPECT_FALSE(answer->match_.has_value());
}

TEST(RecognitionSession, SilenceAndForeignSignaturesGetOneAnswer) {
  TempDir dir;
  const std::string catalogue = dir.File("empty.sqlite");
  ASSERT_EQ(zv::testing::BuildCatalogue(catalogue, {}), "");
  // One frame of silence: an empty fingerprint, no match and no error.
  auto generator = MakeSignatureGenerator();
  auto buffer = MakePcmBuffer({48000, 1}, 1);
  buffer->setFrameLength(1);
  Error error;
  ASSERT_TRUE(generator->Append(*buffer, &error));
  auto answer = Ask(catalogue, generator->signature());
  EXPECT_EQ(answer->calls(), 1);
  EXPECT_FALSE(answer->match_.has_value());
  EXPECT_FALSE(answer->error_.has_value());

  class Foreign : public Signature {
    double duration() const override { return 1; }
  };
  answer = Ask(catalogue, std::make_shared<Foreign>());
  ASSERT_TRUE(answer->error_.has_value());
  EXPECT_EQ(answer->error_->code, kSignatureUnusable);
}

// What a library leaves in the search thread's own storage, freed as the
// thread ends, slowly enough that a session that doesn't wait for it is
// destroyed first.
std::atomic<bool> slowThreadStateFreed{false};
struct SlowThreadState {
  ~SlowThreadState() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slowThreadStateFreed = true;
  }
};

class LeavesThreadState : public Recorder {
 public:
  void DidNotFindMatch(const std::optional<Error>& error) override {
    thread_local SlowThreadState state;
    (void)state;
    Recorder::DidNotFindMatch(error);
  }
};

// Once the answer is in, destroying the session returns only when its
// search thread has ended: the process may end at once, and its exit
// handlers never run beside a thread still freeing its state.
TEST(RecognitionSession, DestroyedAfterItsAnswerNothingOfItRunsAnyMore) {
  TempDir dir;
  const std::string missing = dir.File("none.sqlite");
  LeavesThreadState recorder;
  auto session = MakeCatalogueSession(missing);
  session->SetDelegate(&recorder);
  class Foreign : public Signature {
    double duration() const override { return 1; }
  };
  session->MatchSignature(std::make_shared<Foreign>());
  ASSERT_TRUE(recorder.Wait());
  EXPECT_FALSE(slowThreadStateFreed);
  session.reset();
  EXPECT_TRUE(slowThreadStateFreed);
  EXPECT_EQ(recorder.calls(), 1);
}

TEST(RecognitionSession, GeneratorRefusesAChangeOfFormat) {
  auto generator = MakeSignatureGenerator();
  auto stereo = MakePcmBuffer({44100, 2}, 100);
  auto mono = MakePcmBuffer({22050, 1}, 100);
  stereo->setFrameLength(100);
  mono->setFrameLength(100);
  Error error;
  EXPECT_TRUE(generator->Append(*stereo, &error));
  EXPECT_FALSE(generator->Append(*mono, &error));
  EXPECT_FALSE(error.description.empty());
  EXPECT_NEAR(generator->signature()->duration(), 100.0 / 44100, 1e-9);
}

TEST(RecognitionSession, FileUrlsArePercentEncoded) {
  EXPECT_EQ(FileUrl("/music/a b/Ünïcode #1?.ogg"),
            "file:///music/a%20b/%C3%9Cn%C3%AFcode%20%231%3F.ogg");
  EXPECT_EQ(FileUrl("/x/A-z_0.9~"), "file:///x/A-z_0.9~");
  EXPECT_TRUE(SystemReportsConfidence());
}

}  // namespace
}  // namespace zv::platform
