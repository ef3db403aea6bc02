// The server-free parts of the PulseAudio layer: the in-memory layer itself, the error texts and the
// loopback's first-channel conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>

#include "pulse/frames.h"
#include "quon_platform/fake/audio.h"

namespace quon_platform::audio {
namespace {

using testing::ElementsAre;

// Texts are compared whole, so any change of wording shows up here. The message stored in an Error
// reaches the text for BackendSpecific, while for DeviceNotAvailable it is dropped: "ignored" must
// not appear. play_error_text words the same kind differently from error_text.
TEST(ErrorTexts, KindsCodesAndTexts) {
  EXPECT_EQ(error_type(ErrorKind::DeviceNotAvailable), "device_not_available");
  EXPECT_EQ(error_type(ErrorKind::StreamConfigNotSupported), "stream_config_not_supported");
  EXPECT_EQ(error_type(ErrorKind::StreamTypeNotSupported), "stream_type_not_supported");
  EXPECT_EQ(error_type(ErrorKind::InvalidArgument), "invalid_argument");
  EXPECT_EQ(error_type(ErrorKind::StreamIdOverflow), "stream_id_overflow");
  EXPECT_EQ(error_type(ErrorKind::BackendSpecific), "backend_specific");
  EXPECT_EQ(error_text({ErrorKind::DeviceNotAvailable, "ignored"}),
            "The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_EQ(error_text({ErrorKind::BackendSpecific, "Connection refused"}),
            "A backend-specific error has occurred: Connection refused");
  EXPECT_EQ(play_error_text({ErrorKind::DeviceNotAvailable, {}}),
            "the device associated with the stream is no longer available");
  EXPECT_EQ(sample_format_name(SampleFormat::I24), "I24");
  EXPECT_EQ(sample_format_name(SampleFormat::F64), "F64");
}

// The return value counts frames, not samples: four stereo samples are two frames, so two floats
// are written, taken from indexes 0 and 2.
TEST(FirstChannel, KeepsTheFirstSampleOfEveryFrame) {
  const std::array<float, 4> stereo = {0.5f, -0.5f, 0.25f, 0.75f};
  std::array<float, 8> out{};
  ASSERT_EQ(pulse::first_channel(stereo.data(), 2, 0, 2, out), 2u);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 0.25f);
}

// A sink's own integer samples become floats of the same level: full scale is 1, and the second channel
// is left out.
TEST(FirstChannel, IntegerSamplesBecomeFloatsOfTheirFullRange) {
  const std::array<std::int16_t, 6> s16 = {16384, 1, -32768, 2, 32767, 3};
  // 1 << 30 is half of 2^31, so it must come out as 0.5, just as 16384 does out of 32768 in the
  // 16-bit row.
  const std::array<std::int32_t, 6> s32 = {1 << 30, 1, std::numeric_limits<std::int32_t>::min(), 2, 0, 3};
  std::array<float, 3> out{};
  ASSERT_EQ(pulse::first_channel(s16.data(), 2, 0, 3, out, pulse::FrameFormat::Int16), 3u);
  // The exact 0.5 and -1 pin the divisor to 32768. The positive end then falls just short of full
  // scale, 32767 / 32768 = 0.99997, hence the tolerance on that value alone.
  EXPECT_THAT(out, testing::ElementsAre(0.5f, -1.0f, testing::FloatNear(1.0f, 1e-4f)));
  ASSERT_EQ(pulse::first_channel(s32.data(), 2, 0, 3, out, pulse::FrameFormat::Int32), 3u);
  EXPECT_THAT(out, testing::ElementsAre(0.5f, -1.0f, 0.0f));
  // From a frame part way in, and through an odd byte offset (no alignment needed).
  std::array<std::byte, 13> unaligned{};
  // The 12 bytes of samples start at offset 1 of a 13-byte buffer. They are copied as bytes
  // because no int16_t may be accessed directly at an address that is not aligned for it.
  std::memcpy(unaligned.data() + 1, s16.data(), sizeof s16);
  // The third argument is the frame to start from and the fourth the total, not a length: from
  // frame 1 of 3, two frames are left, and the first of them holds -32768.
  ASSERT_EQ(pulse::first_channel(unaligned.data() + 1, 2, 1, 3, out, pulse::FrameFormat::Int16), 2u);
  EXPECT_EQ(out[0], -1.0f);
}

TEST(FirstChannel, AHoleGivesZerosOfTheSameLength) {
  std::array<float, 8> out;
  // The 9 marks untouched places: out[5] still holding it shows that nothing is written past the
  // returned count.
  out.fill(9.0f);
  ASSERT_EQ(pulse::first_channel(nullptr, 2, 0, 5, out), 5u);
  EXPECT_THAT(std::span(out).first(5), testing::Each(0.0f));
  EXPECT_EQ(out[5], 9.0f);
}

TEST(FirstChannel, ContinuesWhereTheOutputRanFull) {
  std::array<float, 10> mono{};
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i);
  std::array<float, 4> out{};
  std::vector<float> all;
  // The returned count is fed back as the next start frame. With ten frames and room for four, the
  // rounds give 4, 4 and 2. A return of 0 before the end would keep this loop running for ever.
  for (std::size_t done = 0; done < mono.size();) {
    const std::size_t n = pulse::first_channel(mono.data(), 1, done, mono.size(), out);
    // Only the first n floats belong to this round; the last one fills just two of the four
    // places.
    all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    done += n;
  }
  EXPECT_EQ(all, std::vector<float>(mono.begin(), mono.end()));
}

TEST(FakeHost, StreamsDeliverOnlyWhilePlayingAndNeverAfterTheyAreGone) {
  FakeHost host;
  host.add_input({.device = fake_input("mic", "Mic")});
  int blocks = 0;
  std::vector<ErrorKind> errors;
  // The callbacks hold references to blocks and errors, so both are declared before the stream and
  // outlive it.
  auto stream = host.build_input_stream(
      fake_input("mic", "Mic"), 1, 48000, SampleFormat::F32, [&](const InputBlock&, CapturedAt) { ++blocks; },
      [&](const Error& error) { errors.push_back(error.kind); });
  ASSERT_TRUE(stream.has_value());
  const std::array<float, 3> samples = {1, 2, 3};
  // A stream that is built but not yet played takes no block, and the false return says so.
  EXPECT_FALSE(host.deliver_input("mic", std::span<const float>(samples)));
  ASSERT_TRUE((*stream)->play().has_value());
  EXPECT_EQ(host.playing_input_streams("mic"), 1u);
  EXPECT_TRUE(host.deliver_input("mic", std::span<const float>(samples)));
  host.fail_input("mic", Error{ErrorKind::DeviceNotAvailable, {}});
  // This empties the owning pointer inside the expected, which destroys the stream and takes it
  // off the host's count.
  stream->reset();
  EXPECT_FALSE(host.deliver_input("mic", std::span<const float>(samples)));
  EXPECT_EQ(host.input_streams("mic"), 0u);
  EXPECT_EQ(blocks, 1);
  EXPECT_THAT(errors, ElementsAre(ErrorKind::DeviceNotAvailable));
}

TEST(FakeHost, ScriptedFailures) {
  FakeHost host;
  // The two errors differ in kind so that the checks can tell the config query's failure from the
  // build's.
  host.add_input({.device = fake_input("bad", "Bad"),
                  .config = std::unexpected(Error{ErrorKind::StreamTypeNotSupported, {}}),
                  .build_error = Error{ErrorKind::StreamIdOverflow, {}}});
  // With only play_error set, building succeeds and the failure waits until play().
  host.add_input(
      {.device = fake_input("mute", "Mute"), .play_error = Error{ErrorKind::BackendSpecific, "x"}});
  EXPECT_EQ(host.default_input_config(fake_input("bad", "Bad")).error().kind,
            ErrorKind::StreamTypeNotSupported);
  auto bad = host.build_input_stream(fake_input("bad", "Bad"), 1, 48000, SampleFormat::F32, {}, {});
  EXPECT_EQ(bad.error().kind, ErrorKind::StreamIdOverflow);
  auto mute = host.build_input_stream(fake_input("mute", "Mute"), 1, 48000, SampleFormat::F32, {}, {});
  ASSERT_TRUE(mute.has_value());
  EXPECT_EQ((*mute)->play().error().kind, ErrorKind::BackendSpecific);
  auto gone = host.build_input_stream(fake_input("gone", "Gone"), 1, 48000, SampleFormat::F32, {}, {});
  EXPECT_EQ(gone.error().kind, ErrorKind::DeviceNotAvailable);
  // Every attempt counts, including the two that failed: "bad", "mute" and the never added "gone".
  EXPECT_EQ(host.input_builds(), 3u);
}

TEST(FakeHost, SessionsOfThisProcessAndOfProcessZeroDoNotCount) {
  FakeHost host;
  host.set_own_process_id(100);
  host.add_output({.device = fake_output("s", "Speakers"), .session_process_ids = {0, 100}});
  EXPECT_FALSE(host.has_other_process_session(fake_output("s", "Speakers")));
  // Of these ids only 7 is neither zero nor the host's own 100, so it alone turns the answer to
  // true.
  host.set_sessions("s", {0, 100, 7});
  EXPECT_TRUE(host.has_other_process_session(fake_output("s", "Speakers")));
}

TEST(FakeHost, SilentPlaybackGoesToTheDefaultOutputUntilDropped) {
  FakeHost host;
  // A null device asks for the default output, and with none set yet the call fails instead of
  // returning an idle playback.
  EXPECT_EQ(host.open_silent_playback(nullptr, {}).error().kind, ErrorKind::DeviceNotAvailable);
  host.add_output({.device = fake_output("s", "Speakers")});
  host.set_default_output(fake_output("s", "Speakers"));
  std::vector<ErrorKind> errors;
  auto playback =
      host.open_silent_playback(nullptr, [&](const Error& error) { errors.push_back(error.kind); });
  ASSERT_TRUE(playback.has_value());
  EXPECT_EQ(host.silent_playbacks("s"), 1u);
  host.fail_silent_playback("s", Error{ErrorKind::BackendSpecific, "x"});
  EXPECT_THAT(errors, ElementsAre(ErrorKind::BackendSpecific));
  playback->reset();
  EXPECT_EQ(host.silent_playbacks("s"), 0u);
}

TEST(FakeDeviceWatch, TellsOfAddedDevicesAndTheServerUntilItIsDropped) {
  FakeHost host;
  std::vector<DeviceChange> seen;
  auto watch = host.watch_devices([&](DeviceChange change) { seen.push_back(change); });
  ASSERT_TRUE(watch.has_value());
  EXPECT_EQ(host.device_watches(), 1u);
  host.add_input({.device = fake_input("mic-1", "Desk Mic")});
  host.add_output({.device = fake_output("out-1", "Speakers")});
  host.server_back();
  host.remove_input("mic-1");  // a device that goes is no news here
  // ElementsAre matches the whole list in order, so an extra entry from the removal would fail
  // here too.
  EXPECT_THAT(seen,
              ElementsAre(DeviceChange::InputAdded, DeviceChange::OutputAdded, DeviceChange::ServerBack));
  EXPECT_EQ(device_change_name(DeviceChange::ServerBack), "server_back");
  watch->reset();
  EXPECT_EQ(host.device_watches(), 0u);
  // The dropped watch must not be called again, so this second return of the server leaves the
  // list at three entries.
  host.server_back();
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace quon_platform::audio
