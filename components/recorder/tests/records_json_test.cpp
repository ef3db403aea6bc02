/*
 * These tests fix the exact compact JSON text of the recorder's records and events, and how an
 * InstalledApp is read back. Each writing test fills a record, leaves some fields at their
 * defaults and compares the whole string, so a renamed key, a changed key order or a different
 * default fails it. Absent optional values are expected as null, with the key still present.
 */
#include "quon_recorder/records.h"

#include <quon_base/json.h>

#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace quon_recorder;
using quon_base::json::write_compact;

// Index 2 and seq 1 differ on purpose of the check: if the writer swapped them, the expected texts
// would no longer match.
Piece sample_piece() {
  return Piece{2, 1, "/rec/0001.zvr", 30'000, 30'000, 241'172};
}

// Fields not set here show their defaults: run 0, a sample rate of 48000, 30-second pieces and a
// manual origin. The start time does not fit in 32 bits and must still come out as a plain
// integer.
TEST(RecordsJsonTest, StartedWithoutIntoAndManual) {
  Started started;
  started.recording_id = "01923c5e-8a00-7b11-8c22-d33e44f55a66";
  started.dir = "/data/recordings/one";
  started.source = Source::MicAndSystem;
  started.channels = 2;
  started.started_at_ms = 1'718'000'000'000;
  EXPECT_EQ(
      write_compact(started),
      R"({"recordingId":"01923c5e-8a00-7b11-8c22-d33e44f55a66","run":0,"continued":false,"fromMs":0,)"
      R"("title":null,"dir":"/data/recordings/one","source":"mic_and_system","sampleRate":48000,"channels":2,)"
      R"("pieceSeconds":30,"startedAtMs":1718000000000,"origin":{"kind":"manual"},"paused":false})");
}

// Source and channels stay unset and come out as mic and 1. The expected text is a raw string, so
// the backslashes around sync are characters the writer must produce when it escapes the quotes.
TEST(RecordsJsonTest, StartedContinuedForAMeeting) {
  Started started;
  started.recording_id = "r";
  started.run = 3;
  started.continued = true;
  started.from_ms = 90'000;
  started.title = "Weekly \"sync\"";
  started.dir = "d";
  started.origin = Origin::meeting({{"zoom", "Zoom"}, {"teams", "Teams"}});
  started.paused = true;
  EXPECT_EQ(
      write_compact(started),
      R"({"recordingId":"r","run":3,"continued":true,"fromMs":90000,"title":"Weekly \"sync\"","dir":"d",)"
      R"("source":"mic","sampleRate":48000,"channels":1,"pieceSeconds":30,"startedAtMs":0,)"
      R"("origin":{"kind":"meeting","apps":[{"id":"zoom","name":"Zoom"},{"id":"teams","name":"Teams"}]},)"
      R"("paused":true})");
}

TEST(RecordsJsonTest, StoppedOfAMicRecording) {
  Stopped stopped;
  stopped.dir = "d";
  stopped.pieces = {sample_piece()};
  stopped.duration_ms = 61'234;
  stopped.gap_ms = 20;
  stopped.mic_peak = 0.5f;
  EXPECT_EQ(
      write_compact(stopped),
      R"({"dir":"d","source":"mic","sampleRate":48000,"pieces":[{"index":2,"seq":1,"path":"/rec/0001.zvr",)"
      R"("startMs":30000,"durationMs":30000,"bytes":241172}],"durationMs":61234,"gapMs":20,"micPeak":0.5,)"
      R"("systemPeak":null,"error":null})");
}

// JSON has no NaN or infinity, so both peaks become null, the same text as a peak that was never
// set. An empty piece list is written as [], not null.
TEST(RecordsJsonTest, StoppedWithAnErrorAndNonFinitePeaks) {
  Stopped stopped;
  stopped.dir = "d";
  stopped.source = Source::MicAndSystem;
  stopped.mic_peak = std::numeric_limits<float>::quiet_NaN();
  stopped.system_peak = std::numeric_limits<float>::infinity();
  stopped.error = "the capture ended";
  EXPECT_EQ(write_compact(stopped),
            R"({"dir":"d","source":"mic_and_system","sampleRate":48000,"pieces":[],"durationMs":0,"gapMs":0,)"
            R"("micPeak":null,"systemPeak":null,"error":"the capture ended"})");
}

TEST(RecordsJsonTest, PieceAlone) {
  EXPECT_EQ(
      write_compact(sample_piece()),
      R"({"index":2,"seq":1,"path":"/rec/0001.zvr","startMs":30000,"durationMs":30000,"bytes":241172})");
}

// The piece case carries the same members as the piece written alone, with kind put in front. The
// level cases also fix number formatting: 0.1f must print as 0.1 without the extra digits of a
// widened double, and 1.0f keeps its decimal point.
TEST(RecordsJsonTest, EventsAreTaggedByKindFirst) {
  const std::pair<Event, std::string> cases[] = {
      {Level{100, 0.25f, std::nullopt}, R"({"kind":"level","elapsedMs":100,"mic":0.25,"system":null})"},
      {Level{200, 0.1f, 1.0f}, R"({"kind":"level","elapsedMs":200,"mic":0.1,"system":1.0})"},
      {Level{300, -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()},
       R"({"kind":"level","elapsedMs":300,"mic":null,"system":null})"},
      {sample_piece(),
       R"({"kind":"piece","index":2,"seq":1,"path":"/rec/0001.zvr","startMs":30000,"durationMs":30000,"bytes":241172})"},
      {PreviewAudio{"AAAA"}, R"({"kind":"audio","pcm":"AAAA"})"},
      {ChannelReady{Channel::Mic, "USB Mic"},
       R"({"kind":"channelReady","channel":"mic","device":"USB Mic"})"},
      {ChannelReady{Channel::System, std::nullopt},
       R"({"kind":"channelReady","channel":"system","device":null})"},
      {ChannelFailed{Channel::System, "speaker_stream_ended"},
       R"({"kind":"channelFailed","channel":"system","error":"speaker_stream_ended"})"},
      {Ended{std::nullopt}, R"({"kind":"ended","error":null})"},
      {Ended{"the piece writer stopped unexpectedly"},
       R"({"kind":"ended","error":"the piece writer stopped unexpectedly"})"},
  };
  for (const auto& [event, json] : cases) EXPECT_EQ(write_compact(quon_base::json::to_json(event)), json);
}

TEST(RecordsJsonTest, InstalledAppReadsBothForms) {
  using quon_base::json::parse_as;
  // Object members may come in any order and unknown ones are ignored. The extra parentheses
  // around the expected value keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(parse_as<InstalledApp>(R"({"name":"Zoom","id":"zoom","extra":1})").value(),
            (InstalledApp{"zoom", "Zoom"}));
  // The array form goes by position, id first and then name, and a missing element is an error,
  // not an empty name.
  EXPECT_EQ(parse_as<InstalledApp>(R"(["zoom","Zoom"])").value(), (InstalledApp{"zoom", "Zoom"}));
  EXPECT_EQ(parse_as<InstalledApp>(R"(["zoom"])").error().text(),
            "invalid length 1, expected struct InstalledApp with 2 elements");
  EXPECT_EQ(parse_as<InstalledApp>(R"({"id":"zoom"})").error().text(), "missing field `name`");
  // A repeated key is refused instead of letting the first or last value win.
  EXPECT_EQ(parse_as<InstalledApp>(R"({"id":"a","id":"b","name":"c"})").error().text(),
            "duplicate field `id`");
  EXPECT_EQ(write_compact(InstalledApp{"zoom", "Zoom"}), R"({"id":"zoom","name":"Zoom"})");
}

}  // namespace
