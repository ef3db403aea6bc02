// The Linux updater: the manifest over http.cpp, the signature check of signature.cpp, and an installer that
// puts the payload (the new program file itself) in place of the running program's file.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "http.h"
#include "quon_base/json.h"
#include "quon_base/semver.h"
#include "quon_base/system.h"
#include "quon_platform/linux_updater.h"

namespace quon_platform::updater {

namespace {

namespace json = quon_base::json;

// Caps the manifest alone, at 1,048,576 bytes; the payload has its own limit in the options.
constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Has three outcomes: the text, no value for a key that is absent or null, and an error for a
// value of another kind.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value& object,
                                                                     std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->kind == json::Kind::Null) return std::optional<std::string>{};
  if (value->kind != json::Kind::String) {
    return std::unexpected("`" + std::string(key) + "` is " + json::describe(*value) + ", expected a string");
  }
  return std::optional<std::string>{value->string};
}

// Treats null like an absent key, as `optional_text` does, but accepts an empty string.
std::expected<std::string, std::string> required_text(const json::Value& object, std::string_view key) {
  auto text = optional_text(object, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected("missing field `" + std::string(key) + "`");
  return std::move(**text);
}

// A 64-bit little-endian ELF executable or position-independent executable for x86-64.
bool elf_for_x86_64(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr header;
  // Copied into a header of its own because the bytes of the span need not be aligned for the
  // struct.
  std::copy_n(bytes.data(), sizeof header, reinterpret_cast<std::uint8_t*>(&header));
  return std::equal(header.e_ident, header.e_ident + SELFMAG, ELFMAG) &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_machine == EM_X86_64;
}

// Reads `errno`, so it must run before any other call that could change it. That is why the
// failure paths below take the text before they close or unlink.
std::string system_text() {
  return quon_base::os_error_text(errno);
}

// Sixteen lower-case hexadecimal digits from the system's random source.
std::expected<std::string, std::string> random_suffix() {
  std::uint8_t random[8];
  if (!quon_base::fill_random(random)) return std::unexpected(std::string("no random bytes"));
  std::string suffix;
  // The high half of each byte comes first: 0xa7 gives "a7".
  for (std::uint8_t byte : random)
    suffix += "0123456789abcdef"[byte >> 4], suffix += "0123456789abcdef"[byte & 15];
  return suffix;
}

// The caller takes an update through `check`, `download` and `install` in that order. Nothing is
// kept between the steps but the settings and options, so the `Update` and the bytes have to be
// passed along.
class LinuxUpdater final : public Updater {
 public:
  LinuxUpdater(Settings settings, LinuxOptions options)
      : settings_(std::move(settings)), options_(std::move(options)) {}

  std::expected<std::optional<Update>, std::string> check() override {
    std::string failure = "no update endpoint";
    for (const std::string& endpoint : settings_.endpoints) {
      auto found = check_one(endpoint);
      // The first endpoint that gives a valid answer ends the search, even if that answer is that
      // there is no update; later endpoints are tried only after a failure. If all fail, the last
      // failure is the one reported.
      if (found) return found;
      failure = std::move(found.error());
    }
    return std::unexpected(std::move(failure));
  }

  std::expected<std::vector<std::uint8_t>, std::string> download(const Update& update) override {
    auto bytes = download_through_file(update.url);
    if (!bytes) return bytes;
    // The bytes leave this method only when the signature check accepts them together with the
    // version the manifest offered.
    if (auto verified = verify(settings_.pubkey, update.signature, *bytes, update.version); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
    return bytes;
  }

  // Expects the bytes that `download` returned; the signature is not checked again here. The new
  // file is written completely beside the program and then renamed over it, so a failure before
  // the rename leaves the old program in place.
  std::expected<void, std::string> install(const Update&, std::span<const std::uint8_t> bytes) override {
    const std::filesystem::path& program = options_.program;
    if (program.empty()) return std::unexpected(std::string("the program's own file is unknown"));
    const std::filesystem::path folder = program.parent_path();
    const auto suffix = random_suffix();
    if (!suffix) return std::unexpected(suffix.error());
    // In the program's own folder because a rename works only within one file system.
    const std::filesystem::path fresh = folder / ("." + program.filename().string() + ".update-" + *suffix);

    // O_EXCL makes the open fail if the name already exists, so an existing file or link is not
    // written to.
    const int file = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (file < 0) return std::unexpected(system_text());
    // Removes the unfinished file but does not close it, so each caller closes the descriptor
    // first. The text is worked out before the unlink can change `errno`.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
      ::unlink(fresh.c_str());
      return std::unexpected(std::move(text));
    };
    // The mode asked of open() passes through the umask.
    if (::fchmod(file, 0755) != 0) {
      const std::string text = system_text();
      ::close(file);
      return fail(text);
    }
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t wrote = ::write(file, bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        const std::string text = system_text();
        ::close(file);
        return fail(text);
      }
      done += static_cast<std::size_t>(wrote);
    }
    // The contents must reach the disk before the rename does; otherwise a crash could leave the
    // program's name on an incomplete file.
    if (::fsync(file) != 0) {
      const std::string text = system_text();
      ::close(file);
      return fail(text);
    }
    // A write error can surface as late as the close. The descriptor is not closed a second time
    // after a failure.
    if (::close(file) != 0) return fail(system_text());
    // The last check before the running program's file is replaced; a payload for another system
    // or processor goes no further than the fresh file, which `fail` removes.
    if (!elf_for_x86_64(bytes)) return fail("the update is not a program for Linux on x86-64");
    // The name changes over in one step, so it refers to either the old file or the new one. The
    // running process keeps the old file open under no name and is not disturbed.
    if (::rename(fresh.c_str(), program.c_str()) != 0) return fail(system_text());
    // Flushing the folder makes the rename itself durable. The fresh name is gone by now, so
    // errors from here on skip `fail`, and they mean that the new program is in place but may not
    // outlast a crash.
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return std::unexpected(system_text());
    const bool flushed = ::fsync(directory) == 0;
    const std::string text = flushed ? std::string() : system_text();
    ::close(directory);
    if (!flushed) return std::unexpected(text);
    return {};
  }

 private:
  // The payload goes to a nameless file as it arrives, with the cap checked on the way, so that an endless
  // or oversized answer costs no memory; only a payload within the cap is read back. The file sits beside
  // the program (where the install writes too), not in a temporary folder that may live in memory, and loses
  // its name as soon as it is open, so nothing of it stays behind.
  std::expected<std::vector<std::uint8_t>, std::string> download_through_file(const std::string& url) {
    // Without a known program file the download still works in the temporary folder, though
    // `install` will then refuse.
    const std::filesystem::path folder =
        options_.program.empty() ? std::filesystem::temp_directory_path() : options_.program.parent_path();
    const auto suffix = random_suffix();
    if (!suffix) return std::unexpected(suffix.error());
    const std::filesystem::path partial = folder / (".quon.download-" + *suffix);
    // Opened for reading too, because the payload is read back through this same descriptor once
    // the name is gone. From the unlink on, closing it is what frees the space, so each way out
    // has to close it.
    const int file = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0) return std::unexpected(system_text());
    ::unlink(partial.c_str());
    auto size = http::get_to_file(url, settings_.timeout, options_.max_bytes, file);
    if (!size) {
      ::close(file);
      return std::unexpected(std::move(size.error()));
    }
    // The size is what the last request wrote and is within the cap, so this allocation is bounded
    // by `max_bytes`.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
    for (std::size_t done = 0; done < bytes.size();) {
      // The writes left the file position at the end; reading at an explicit offset starts from
      // the first byte without moving it.
      const ssize_t got = ::pread(file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        const std::string text = got == 0 ? std::string("the download was cut short") : system_text();
        ::close(file);
        return std::unexpected(text);
      }
      done += static_cast<std::size_t>(got);
    }
    ::close(file);
    return bytes;
  }

  std::expected<std::optional<Update>, std::string> check_one(const std::string& endpoint) {
    // With the target "linux" and the arch "x86_64", "/{{target}}/{{arch}}.json" becomes
    // "/linux/x86_64.json". An endpoint without placeholders is used as it stands.
    const std::string url =
        replace_all(replace_all(endpoint, "{{target}}", options_.target), "{{arch}}", options_.arch);
    auto body = http::get(url, settings_.timeout, kMaxManifestBytes);
    if (!body) return std::unexpected(std::move(body.error()));
    std::string text(body->begin(), body->end());
    auto manifest = json::parse(text);
    if (!manifest)
      return std::unexpected("the update manifest is not valid: " + manifest.error().text_with_position());
    if (manifest->kind != json::Kind::Object)
      return std::unexpected(std::string("the update manifest is not an object"));
    auto invalid = [](const std::string& why) { return "the update manifest is not valid: " + why; };

    auto version = required_text(*manifest, "version");
    if (!version) return std::unexpected(invalid(version.error()));
    auto notes = optional_text(*manifest, "notes");
    if (!notes) return std::unexpected(invalid(notes.error()));
    auto published = optional_text(*manifest, "published");
    if (!published) return std::unexpected(invalid(published.error()));
    const json::Value* platforms = manifest->find("platforms");
    if (platforms == nullptr || platforms->kind != json::Kind::Object) {
      return std::unexpected(invalid("`platforms` is not an object"));
    }
    const json::Value* entry = platforms->find(options_.target + "-" + options_.arch);
    // A manifest that leaves out this platform is a normal answer and not an error. The key joins
    // target and arch with a hyphen, such as "linux-x86_64".
    if (entry == nullptr) return std::optional<Update>{};
    if (entry->kind != json::Kind::Object)
      return std::unexpected(invalid("a platform entry is not an object"));
    auto payload = required_text(*entry, "url");
    if (!payload) return std::unexpected(invalid(payload.error()));
    auto signature = required_text(*entry, "signature");
    if (!signature) return std::unexpected(invalid(signature.error()));

    const auto offered = quon_base::semver::parse(*version);
    if (!offered) return std::unexpected(invalid("`version` is not a semantic version: " + *version));
    const auto current = quon_base::semver::parse(settings_.current_version);
    // Reported without the manifest prefix, because this version comes from the settings and not
    // from the server.
    if (!current)
      return std::unexpected("the running version is not a semantic version: " + settings_.current_version);
    // Only a higher version counts as an update: running 1.4.0, an offer of 1.4.0 or 1.3.9 gives
    // none and 1.4.1 gives one.
    if (quon_base::semver::compare_precedence(*offered, *current) <= 0) return std::optional<Update>{};

    Update update;
    update.current_version = settings_.current_version;
    update.version = std::move(*version);
    update.notes = std::move(*notes);
    update.published = std::move(*published);
    // Keeps the manifest exactly as received; `text` is not read after this.
    update.raw_json = std::move(text);
    update.url = std::move(*payload);
    update.signature = std::move(*signature);
    return std::optional<Update>{std::move(update)};
  }

  Settings settings_;
  LinuxOptions options_;
};

}  // namespace

// Read once and kept, because after an install the kernel's link refers to the replaced file and
// no longer gives the plain path. The first call must therefore come before any install. If the
// link cannot be read the path is empty, which `install` reports.
const std::filesystem::path& program_file() {
  static const std::filesystem::path path = [] {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
  }();
  return path;
}

std::expected<std::shared_ptr<Updater>, std::string> make_linux_updater(const Settings& settings,
                                                                        const LinuxOptions& options) {
  // Endpoints are parsed with their placeholders still in them, so a malformed one is reported
  // here and not at the first check. An empty list passes, and `check` then fails with its own
  // text.
  for (const std::string& endpoint : settings.endpoints) {
    if (auto parsed = http::parse_url(endpoint); !parsed) return std::unexpected(std::move(parsed.error()));
  }
  return std::make_shared<LinuxUpdater>(settings, options);
}

std::expected<void, std::string> parse_url(const std::string& url) {
  return http::parse_url(url);
}

// Looks up the program's path when the builder is made, not when it is used. The lambda holds its
// own copy of the options, so it can outlive this call and be used more than once.
Builder linux_builder() {
  LinuxOptions options;
  options.program = program_file();
  return [options](const Settings& settings) { return make_linux_updater(settings, options); };
}

// Replaces this process with `program`, passing on the arguments it was started with. It returns
// only on failure, with the reason. The path is a parameter because the process's own link still
// leads to the old file after an install.
std::string exec_program(const std::filesystem::path& program) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < line.size();) {
    // Each argument ends in a zero byte: "quon\0-v\0" gives "quon" from 0 to 4, then "-v" from 5
    // to 7, and the loop stops at 8. Two zero bytes in a row keep an empty argument in its place.
    const std::size_t end = line.find('\0', at);
    arguments.push_back(line.substr(at, end - at));
    // The last piece had no zero byte; going on would wrap `end + 1` round to 0 and start the line
    // again.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // With nothing to read, the new program still gets its own path as the first argument.
  if (arguments.empty()) arguments.push_back(program.string());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers lead into the strings of `arguments`, which must not change from here until the
  // exec. The null added after the loop is how `execv` finds the end.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return system_text();
}

}  // namespace quon_platform::updater
