// Random and mutated payloads at every command: each call is answered exactly once with a JSON value, raw
// bytes or an error text, nothing crashes or hangs, and the recording folder stays readable.

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "quon_desktop_lib/device.h"
#include "quon_recorder/base64.h"
#include "quon_recorder/manifest.h"
#include "quon_seal/keys.h"

namespace {

using namespace commands_test;

constexpr std::uint64_t seed = 20261217;
constexpr int random_payloads_per_command = 50;
constexpr int mutated_payloads_per_command = 60;

class Payloads {
 public:
  explicit Payloads(std::vector<std::string> texts) : texts_(std::move(texts)) {}

  Json random(int depth = 0) {
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return integer();
      case 3:
        return floating();
      case 4:
      case 5:
        return text();
      case 6: {
        Json array = Json::array();
        for (int i = pick(7); i > 0; --i) array.push_back(random(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (int i = pick(7); i > 0; --i) object[key()] = random(depth + 1);
        return object;
      }
    }
  }

  // One change somewhere in the value: a replaced, removed or added member, an object turned into the
  // array of its values, or a value nested deeper than the reader accepts.
  Json mutate(Json value, int depth = 0) {
    if (!value.is_object() || value.empty() || depth > 3 || pick(5) == 0) {
      switch (pick(4)) {
        case 0:
          return random();
        case 1: {
          if (!value.is_object()) return random();
          Json array = Json::array();
          for (const auto& [k, item] : value.items()) array.push_back(item);
          if (pick(2) == 0 && !array.empty()) array.erase(array.size() - 1);
          return array;
        }
        case 2: {
          Json deep = value;
          for (int i = 0; i < 200; ++i) deep = Json::array({deep});
          return deep;
        }
        default:
          return value;
      }
    }
    auto member = value.begin();
    std::advance(member, pick(static_cast<int>(value.size())));
    switch (pick(4)) {
      case 0:
        value.erase(member.key());
        break;
      case 1:
        value[key()] = random(depth + 1);
        break;
      default:
        *member = mutate(*member, depth + 1);
        break;
    }
    return value;
  }

  std::vector<std::uint8_t> bytes() {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(pick(64)));
    for (auto& byte : out) byte = static_cast<std::uint8_t>(pick(256));
    return out;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  Json integer() {
    static const std::vector<Json> edges{
        0, 1, -1, 65535, 65536, 4294967295ull, 4294967296ull, INT64_MIN, UINT64_MAX, 70000, -70000};
    if (pick(2) == 0) return edges[static_cast<std::size_t>(pick(static_cast<int>(edges.size())))];
    return static_cast<std::int64_t>(random_());
  }

  Json floating() {
    static const std::vector<double> edges{0.5,
                                           -0.0,
                                           1e300,
                                           -1e-300,
                                           65535.0,
                                           std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()};
    if (pick(2) == 0) return edges[static_cast<std::size_t>(pick(static_cast<int>(edges.size())))];
    return std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
  }

  Json text() {
    if (pick(3) > 0) return texts_[static_cast<std::size_t>(pick(static_cast<int>(texts_.size())))];
    std::string out;
    for (int i = pick(24); i > 0; --i) out.push_back(static_cast<char>(pick(256)));
    return out;  // may be invalid UTF-8
  }

  std::string key() {
    static const std::vector<std::string> keys{"dir",    "seq",    "keyVersion", "publicKey", "kind",
                                               "source", "device", "into",       "paused",    "recordingId",
                                               "run",    "key",    "fromMs",     "title",     "mic",
                                               "",       "DIR",    "settings",   "state",     "height"};
    return keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
  }

  std::vector<std::string> texts_;
  std::mt19937_64 random_{seed};
};

TEST(CommandsFuzzTest, EveryPayloadIsAnsweredOnce) {
  Program program;
  const auto identity = quon_desktop_lib::device::identity(program.shell());
  ASSERT_TRUE(identity) << identity.error();

  // One sealed recording with a piece, so that valid payloads get far into the commands.
  const fs::path folder = program.root() / "2026-01-01 10-00-00";
  fs::create_directories(folder);
  quon_recorder::SealParams seal;
  seal.recording_id = quon_seal::new_recording_id();
  seal.device_id = (*identity)->id;
  seal.recording_key = *quon_seal::new_recording_key();
  const quon_seal::SecretKey device_key(std::span<const std::uint8_t, 32>((*identity)->key));
  seal.wrapped_key = *quon_seal::wrap_local_key(seal.recording_key, device_key, seal.recording_id);
  auto manifest = quon_recorder::Manifest::create(quon_recorder::Source::Mic, &seal, 1);
  manifest.pieces = {{0, "0000.zvr", 0, 30000, 3}, {1, "../escape", 0, 0, 0}};
  ASSERT_TRUE(manifest.save(folder));
  std::ofstream(folder / "0000.zvr") << "abc";
  const std::string public_key =
      quon_recorder::base64_encode(quon_seal::x25519_public_key(*quon_seal::new_recording_key()));

  Payloads payloads({"",
                     "mic",
                     "mic_and_system",
                     "system",
                     "microphone",
                     "screen",
                     "notifications",
                     "Mic",
                     folder.string(),
                     program.root().string(),
                     program.data().string(),
                     "/",
                     ".",
                     "..",
                     "../..",
                     public_key,
                     "AAAA",
                     "0190f0e2-1c4a-7b3e-8f00-000000000001",
                     "ZZZZ====",
                     "\xff\xfe"});
  const std::map<std::string, Json> valid{
      {"seal_recording_key", {{"dir", folder.string()}, {"keyVersion", 1}, {"publicKey", public_key}}},
      {"upload_piece", {{"dir", folder.string()}, {"seq", 0}}},
      {"permission_settings", {{"kind", "screen"}}},
      {"permission_request", {{"kind", "microphone"}}},
      {"start_recording",
       {{"source", "mic"},
        {"device", "Desk Mic"},
        {"into",
         {{"recordingId", "0190f0e2-1c4a-7b3e-8f00-000000000001"},
          {"run", 1},
          {"key", public_key},
          {"fromMs", 10},
          {"title", "t"}}}}},
      {"pause_recording", {{"paused", true}}},
  };

  std::vector<std::string> names(quon_desktop_lib::commands::all_commands.begin(),
                                 quon_desktop_lib::commands::all_commands.end());
  names.insert(names.end(), {"", "unknown", "device_id ", "Start_recording"});
  const auto& answered = quon_desktop_lib::commands::answered_commands;

  for (const std::string& name : names) {
    const bool known = std::find(answered.begin(), answered.end(), name) != answered.end();
    const auto found = valid.find(name);
    const Json base = found != valid.end() ? found->second : Json::object();
    for (int i = 0; i < random_payloads_per_command + mutated_payloads_per_command; ++i) {
      Call call;
      std::string shown;
      if (i % 17 == 16) {
        shown = "raw bytes";
        call = program.call_raw(name, ipc::Raw{payloads.bytes()});
      } else {
        const Json args = i < random_payloads_per_command ? payloads.random() : payloads.mutate(base);
        shown = args.dump(-1, ' ', false, Json::error_handler_t::replace);
        call = program.call(name, args);
      }
      SCOPED_TRACE(name + " " + shown);
      ASSERT_TRUE(call.answer) << "no answer";
      EXPECT_EQ(call.handled, known);
      if (!call.answer->has_value()) {
        EXPECT_TRUE(call.answer->error().is_string());
        EXPECT_FALSE(call.error().empty());
      }
      if (!known) {
        EXPECT_EQ(call.error(), "Command " + name + " not found");
      }
    }
  }

  // Nothing lost: the folder still reads and still serves its piece.
  const auto after = quon_recorder::Manifest::load(folder);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->pieces, manifest.pieces);
  const Call piece = program.call("upload_piece", {{"dir", folder.string()}, {"seq", 0}});
  ASSERT_NE(piece.raw(), nullptr) << piece.error();
  EXPECT_EQ(piece.raw()->bytes.size(), 3u);
}

}  // namespace
