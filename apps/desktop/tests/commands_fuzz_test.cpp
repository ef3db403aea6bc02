// Random and mutated payloads at every command: each call is answered exactly once with a JSON value, raw
// bytes or an error text, nothing crashes or hangs, and the recording folder stays readable.
//
// QUON_FUZZ_PAYLOADS sets how many payloads the run sends in all, spread over the command names (unset: the
// short run, 110 per name). The recordings folder also holds links and special files (a piece that is a FIFO,
// a link to /dev/zero, to /etc/passwd and a dangling link; a manifest that is a link).

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "quon_base/base64.h"
#include "quon_desktop_lib/device.h"
#include "quon_recorder/manifest.h"
#include "quon_seal/keys.h"

namespace {

using namespace commands_test;

constexpr std::uint64_t kSeed = 20261217;
constexpr int kRandomPayloadsPerCommand = 50;
constexpr int kMutatedPayloadsPerCommand = 60;
// The shapes that once overflowed the stack and froze the main thread.
constexpr std::size_t kDeepLevels = 100000;
constexpr std::size_t kWideMembers = 80000;

// A whole number from the environment, or `fallback` when unset or not a number.
long environment_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value > 0 ? value : fallback;
}

// `value` inside `levels` arrays, built without recursion (a copy or a dump of it would recurse).
Json nested(Json value, std::size_t levels) {
  for (std::size_t i = 0; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// An object of `count` distinct members, appended in order (the object's own insert looks through every
// member before it).
Json wide(std::size_t count) {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) members.emplace_back("k" + std::to_string(i), i);
  return object;
}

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
  // array of its values, a value nested deeper than the reader accepts, now and then by 100,000 levels,
  // or now and then an object of 80,000 members.
  Json mutate(Json value, int depth = 0) {
    if (!value.is_object() || value.empty() || depth > 3 || pick(5) == 0) {
      if (pick(60) == 0) {
        huge_ = true;
        return pick(2) == 0 ? nested(std::move(value), kDeepLevels) : wide(kWideMembers);
      }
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

  // True once when the last value made holds a very deep or very wide part (too big to show).
  bool take_huge() { return std::exchange(huge_, false); }

 private:
  Json integer() {
    static const std::vector<Json> edges{
        0, 1, 2, 3, -1, 65535, 65536, 4294967295ull, 4294967296ull, INT64_MIN, UINT64_MAX, 70000, -70000};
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
  std::mt19937_64 random_{kSeed};
  bool huge_ = false;
};

// Links and special files where the commands read: pieces of a second recording and the manifest of a
// third. Returns the two folders.
std::vector<fs::path> add_special_files(const fs::path& root, const fs::path& outside,
                                        const quon_recorder::Manifest& sealed) {
  const fs::path pieces = root / "2026-01-01 11-00-00";
  fs::create_directories(pieces);
  auto manifest = sealed;
  manifest.pieces = {{0, "0000.zvr", 0, 1000, 3},
                     {1, "0001.zvr", 1000, 1000, 3},
                     {2, "0002.zvr", 2000, 1000, 3},
                     {3, "0003.zvr", 3000, 1000, 3}};
  if (!manifest.save(pieces)) ADD_FAILURE() << "manifest not saved";
  fs::create_symlink("/etc/passwd", pieces / "0000.zvr");
  fs::create_symlink("/dev/zero", pieces / "0001.zvr");
  if (mkfifo((pieces / "0002.zvr").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
  fs::create_symlink(outside / "missing", pieces / "0003.zvr");

  const fs::path linked = root / "2026-01-01 12-00-00";
  fs::create_directories(linked);
  if (!sealed.save(outside)) ADD_FAILURE() << "manifest not saved";
  fs::create_symlink(outside / "recording.json", linked / "recording.json");
  return {pieces, linked};
}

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
      quon_base::base64::encode(quon_seal::x25519_public_key(*quon_seal::new_recording_key()));

  const fs::path outside = program.data() / "outside";
  fs::create_directories(outside);
  const std::vector<fs::path> special = add_special_files(program.root(), outside, manifest);
  std::vector<std::string> texts{"",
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
                                 "\xff\xfe"};
  for (const fs::path& folder_with_links : special) texts.push_back(folder_with_links.string());
  Payloads payloads(std::move(texts));
  std::map<std::string, Json> valid{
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

  // With the special files, the valid payloads name them instead.
  if (!special.empty()) {
    valid["seal_recording_key"]["dir"] = special[1].string();
    valid["upload_piece"]["dir"] = special[0].string();
  }

  std::vector<std::string> names(quon_desktop_lib::commands::all_commands.begin(),
                                 quon_desktop_lib::commands::all_commands.end());
  names.insert(names.end(), {"", "unknown", "device_id ", "Start_recording"});
  const auto& answered = quon_desktop_lib::commands::answered_commands;
  const int short_run = kRandomPayloadsPerCommand + kMutatedPayloadsPerCommand;
  const long total = environment_number("QUON_FUZZ_PAYLOADS", short_run * static_cast<long>(names.size()));
  const int per_command =
      static_cast<int>((total + static_cast<long>(names.size()) - 1) / static_cast<long>(names.size()));
  const int random_count = per_command * kRandomPayloadsPerCommand / short_run;

  for (const std::string& name : names) {
    const bool known = std::find(answered.begin(), answered.end(), name) != answered.end();
    const auto found = valid.find(name);
    const Json base = found != valid.end() ? found->second : Json::object();
    for (int i = 0; i < per_command; ++i) {
      Call call;
      std::string shown;
      if (i % 17 == 16) {
        shown = "raw bytes";
        call = program.call_raw(name, ipc::Raw{payloads.bytes()});
      } else {
        Json args = i < random_count ? payloads.random() : payloads.mutate(base);
        shown = payloads.take_huge() ? "(a value 100,000 levels deep or 80,000 members wide)"
                                     : args.dump(-1, ' ', false, Json::error_handler_t::replace);
        call = program.call(name, std::move(args));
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

  // No link or special file is served as a piece.
  for (std::uint32_t seq = 0; !special.empty() && seq < 4; ++seq) {
    const Call piece = program.call("upload_piece", {{"dir", special[0].string()}, {"seq", seq}});
    EXPECT_EQ(piece.raw(), nullptr) << "piece " << seq;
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
