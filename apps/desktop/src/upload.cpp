#include "quon_desktop_lib/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quon_base/text.h"
#include "quon_desktop_lib/recording.h"
#include "quon_recorder/manifest.h"

namespace quon_desktop_lib::upload {

namespace {

namespace fs = std::filesystem;
namespace files = quon_base::files;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// An entry of the recordings root that leads to a folder, as root / name.
struct ListedFolder {
  fs::path path;
  std::string name;   // the entry's name in the root
  bool link = false;  // a link to a folder, not a folder itself
};

// The root's entries that lead to a folder, in listing order; a missing root has none. The entry's type
// comes with the listing on most file systems, so only links and entries of unknown type are examined.
std::expected<std::vector<ListedFolder>, std::string> recording_folders(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const files::Error error{errno};
    if (error.not_found()) return std::vector<ListedFolder>{};
    return std::unexpected(error.text());
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(files::Error{code}.text());
  }
  std::vector<ListedFolder> folders;
  while (const dirent* found = ::readdir(dir)) {
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = found->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir), found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      folders.push_back(ListedFolder{root / name, std::string(name), false});
    } else if (type == DT_LNK) {
      struct stat target {};
      if (::fstatat(::dirfd(dir), found->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode))
        folders.push_back(ListedFolder{root / name, std::string(name), true});
    }
  }
  ::closedir(dir);
  return folders;
}

// ---- Characters of file names ----

std::u32string decode_utf8(std::string_view text) {
  // Each maximal ill-formed part becomes one U+FFFD, as the Unicode standard recommends.
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const quon_base::CodePoint point = quon_base::decode_utf8_at(text, at);
    out.push_back(point.value);
    at += point.length;
  }
  return out;
}

std::size_t utf8_length(char32_t code) {
  if (code < 0x80) return 1;
  if (code < 0x800) return 2;
  if (code < 0x10000) return 3;
  return 4;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t code : text) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

bool replaced_in_names(char32_t code) {
  if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) return true;
  return std::u32string_view(U"/\\:*?\"<>|").find(code) != std::u32string_view::npos;
}

// Unicode White_Space.
bool is_white_space(char32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
         code == 0x205F || code == 0x3000;
}

std::u32string_view trim_white_space(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::u32string cleaned(std::string_view text) {
  std::u32string chars = decode_utf8(text);
  for (char32_t& code : chars) {
    if (replaced_in_names(code)) code = U' ';
  }
  return chars;
}

// Creates `path` for `bytes` unless something, a link included, already has the name: then nothing.
std::expected<bool, files::Error> create_exclusive(const fs::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // A folder answers EISDIR for the names "." and "..".
  if (fd < 0 && (errno == EEXIST || errno == EISDIR)) return false;
  if (fd < 0) return files::last_error();
  auto written =
      files::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (::close(fd) != 0 && written) written = files::last_error();
  if (!written) {
    // A half-written file is no download.
    ::unlink(path.c_str());
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace

std::expected<std::vector<Entry>, files::Error> list_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return files::last_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(files::Error{code});
  }
  std::vector<Entry> entries;
  while (const dirent* found = ::readdir(dir)) {
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry entry;
    entry.name = std::string(name);
    if (S_ISREG(info.st_mode)) {
      entry.kind = EntryKind::File;
      entry.size = static_cast<std::uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
      entry.kind = EntryKind::Folder;
      entry.leads_to_folder = true;
    } else if (S_ISLNK(info.st_mode)) {
      entry.kind = EntryKind::Link;
      struct stat target {};
      entry.leads_to_folder =
          ::fstatat(::dirfd(dir), found->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

std::uint64_t folder_bytes(const std::expected<std::vector<Entry>, files::Error>& listing) {
  if (!listing) return 0;
  std::uint64_t total = 0;
  for (const Entry& entry : *listing) {
    if (entry.kind == EntryKind::File) total = saturating_add(total, entry.size);
  }
  return total;
}

Json read_state(const fs::path& folder) {
  auto text = files::read_regular_file(folder / kStateFileName, kMaxStateBytes);
  if (!text) return nullptr;
  auto state = quon_base::json::parse_as<Json>(*text);
  if (!state) return nullptr;
  return std::move(*state);
}

bool is_settled(const Json& state) {
  if (!state.is_object()) return false;
  const auto outcome = state.find("outcome");
  return outcome != state.end() && outcome->is_string();
}

void write_state_pretty(const nlohmann::json& state, std::string& out) {
  out += quon_base::json::write_pretty(state);
}

std::expected<void, files::Error> rename_into_place(fs::path&& temporary, const fs::path& target) {
  const fs::path moved = std::move(temporary);
  if (::rename(moved.c_str(), target.c_str()) != 0) return files::last_error();
  return files::flush_folder(target.parent_path());
}

std::expected<void, std::string> write_state(const fs::path& folder, const nlohmann::json& state) {
  std::string text;
  write_state_pretty(state, text);
  const fs::path target = folder / kStateFileName;
  fs::path temporary = files::partial_path(target);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(files::Error{errno}.text());
  auto written = files::write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = files::last_error();
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(written.error().text());
  }
  const fs::path leftover = temporary;
  if (auto moved = rename_into_place(std::move(temporary), target); !moved) {
    ::unlink(leftover.c_str());
    return std::unexpected(moved.error().text());
  }
  return {};
}

namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stamp_of(const struct stat& info) {
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                   nanoseconds(info.st_ctim)};
}

// The root, open while a listing examines its folders: stamps are read relative to it, so each look
// resolves only the folder's name and the file's.
class OpenRoot {
 public:
  explicit OpenRoot(const fs::path& root) : fd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenRoot() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenRoot(const OpenRoot&) = delete;
  OpenRoot& operator=(const OpenRoot&) = delete;

  // The stamp of `name` below the root, links followed except at its last part (a link is stamped as a
  // link), or none when it cannot be examined.
  std::optional<FileStamp> stamp(const std::string& name, bool follow_last) const {
    struct stat info {};
    const int flags = follow_last ? 0 : AT_SYMLINK_NOFOLLOW;
    if (fd_ < 0 || ::fstatat(fd_, name.c_str(), &info, flags) != 0) return std::nullopt;
    return stamp_of(info);
  }

 private:
  int fd_;
};

ManifestFacts facts_of(quon_recorder::Manifest&& manifest) {
  ManifestFacts facts;
  facts.loads = true;
  facts.recording_id = std::move(manifest.recording_id);
  facts.device_id = std::move(manifest.device_id);
  facts.run = manifest.run;
  facts.source = manifest.source;
  facts.mime = std::move(manifest.mime);
  facts.started_at_ms = manifest.started_at_ms;
  for (const auto& piece : manifest.pieces) {
    facts.duration_ms = std::max(facts.duration_ms, saturating_add(piece.start_ms, piece.duration_ms));
  }
  facts.pieces = manifest.pieces.size();
  return facts;
}

// Brings the folder's manifest facts up to date: read again only when the file's stamp changed since. A
// manifest that cannot be examined cannot be loaded either. True when the facts may have changed.
bool refresh_manifest(const OpenRoot& root, const ListedFolder& folder, FolderMemory& memory) {
  const auto stamp = root.stamp(folder.name + '/' + std::string(quon_recorder::kManifestFileName), false);
  if (memory.manifest_stamp == stamp && memory.manifest_read) return false;
  memory.manifest_read = true;
  if (!stamp) {
    memory.manifest_stamp.reset();
    memory.manifest = ManifestFacts{};
  } else {
    // The stamp is taken before the read: a change during the read shows as a new stamp next time.
    auto manifest = quon_recorder::Manifest::load(folder.path);
    memory.manifest = manifest ? facts_of(std::move(*manifest)) : ManifestFacts{};
    memory.manifest_stamp = stamp;
  }
  return true;
}

bool refresh_state(const OpenRoot& root, const ListedFolder& folder, FolderMemory& memory) {
  const auto stamp = root.stamp(folder.name + '/' + std::string(kStateFileName), false);
  if (memory.state_stamp == stamp && memory.state_read) return false;
  memory.state_read = true;
  memory.state_stamp = stamp;
  memory.state = stamp ? read_state(folder.path) : Json(nullptr);
  return true;
}

bool refresh_bytes(const OpenRoot& root, const ListedFolder& folder, FolderMemory& memory) {
  const auto folder_stamp = root.stamp(folder.name, true);
  if (!folder_stamp || !memory.manifest_stamp) {
    memory.bytes_stamps.reset();
    memory.bytes = folder_bytes(list_folder(folder.path));
    return true;
  }
  const std::pair stamps{*folder_stamp, *memory.manifest_stamp};
  if (memory.bytes_stamps == stamps) return false;
  memory.bytes = folder_bytes(list_folder(folder.path));
  memory.bytes_stamps = stamps;
  return true;
}

// The memory of each folder listed now, in listing order; the folders no longer listed are forgotten.
std::vector<FolderMemory*> remembered_folders(const std::vector<ListedFolder>& folders,
                                              std::unordered_map<std::string, FolderMemory>& memory) {
  std::vector<FolderMemory*> listed;
  listed.reserve(folders.size());
  // Pointers to the elements stay valid while others are added.
  for (const ListedFolder& folder : folders) listed.push_back(&memory[folder.path.string()]);
  if (memory.size() > folders.size()) {
    for (FolderMemory* folder : listed) folder->listed = true;
    std::erase_if(memory, [](const auto& entry) { return !entry.second.listed; });
    for (FolderMemory* folder : listed) folder->listed = false;
  }
  return listed;
}

// Runs `work(at)` for every `at` below `count`, on a few threads when there are many: a repeated listing
// is mostly a couple of file looks a folder, system calls that run side by side on several cores (5,000
// folders took about 25 ms on one thread). Each `work` touches only its own folder's memory. A failure
// thrown by one is thrown again here once every thread has finished.
template <class Work>
void for_each_folder(std::size_t count, const Work& work) {
  constexpr std::size_t kFoldersPerThread = 128;
  constexpr std::size_t kBatch = 32;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({cores, std::size_t{8}, count / kFoldersPerThread});
  if (threads <= 1) {
    for (std::size_t at = 0; at < count; ++at) work(at);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto run = [&] {
    try {
      for (;;) {
        const std::size_t begin = next.fetch_add(kBatch);
        if (begin >= count) return;
        for (std::size_t at = begin; at < std::min(count, begin + kBatch); ++at) work(at);
      }
    } catch (...) {
      const std::lock_guard guard(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(run);
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

// The answer's text: the folders' entries sorted by start (stable over the listing order), joined as a
// JSON array.
std::string sorted_answer(const std::vector<FolderMemory*>& listed) {
  std::vector<const FolderMemory*> included;
  included.reserve(listed.size());
  std::size_t length = 2;
  for (const FolderMemory* folder : listed) {
    if (folder->entry.empty()) continue;
    included.push_back(folder);
    length += folder->entry.size() + 1;
  }
  std::stable_sort(included.begin(), included.end(), [](const FolderMemory* a, const FolderMemory* b) {
    return a->started_at_ms < b->started_at_ms;
  });
  std::string answer;
  answer.reserve(length);
  answer += '[';
  for (const FolderMemory* folder : included) {
    if (answer.size() > 1) answer += ',';
    answer += folder->entry;
  }
  answer += ']';
  return answer;
}

// Whether a link listed in the root leads to a folder directly inside it, as the folder rule of the other
// commands asks; a link that leads out of the root is left out unread.
bool leads_inside(const fs::path& canonical_root, const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::canonical(link, error);
  return !error && !canonical_root.empty() && target.has_parent_path() &&
         target.parent_path() == canonical_root && target != canonical_root;
}

}  // namespace

std::expected<std::string, std::string> list_waiting(
    const fs::path& root, const std::optional<std::string>& live_id, ListingMemory& memory,
    const std::function<bool(const std::string&)>& held_back) {
  auto folders = recording_folders(root);
  if (!folders) return std::unexpected(std::move(folders.error()));
  const OpenRoot open_root(root);
  const std::lock_guard guard(memory.mutex);
  const std::vector<FolderMemory*> remembered = remembered_folders(*folders, memory.waiting);
  std::error_code root_error;
  const fs::path canonical_root = fs::canonical(root, root_error);
  for_each_folder(folders->size(), [&](std::size_t at) {
    const ListedFolder& listed_folder = (*folders)[at];
    const fs::path& folder = listed_folder.path;
    FolderMemory& folder_memory = *remembered[at];
    if ((listed_folder.link && !leads_inside(canonical_root, folder)) ||
        (held_back && held_back(listed_folder.name))) {
      folder_memory.entry.clear();
      return;
    }
    const bool manifest_changed = refresh_manifest(open_root, listed_folder, folder_memory);
    const ManifestFacts& manifest = folder_memory.manifest;
    const bool listed = manifest.loads && manifest.recording_id && manifest.device_id && manifest.pieces > 0;
    const bool live = listed && live_id && *live_id == *manifest.recording_id;
    // The state is looked at only for a folder that could be listed, as a fresh listing does.
    const bool state_changed = listed && !live && refresh_state(open_root, listed_folder, folder_memory);
    if (!listed || live || is_settled(folder_memory.state)) {
      folder_memory.entry.clear();
      return;
    }
    if (!manifest_changed && !state_changed && !folder_memory.entry.empty()) return;
    const std::size_t pieces = std::min<std::size_t>(manifest.pieces, 0xFFFF);
    folder_memory.started_at_ms = manifest.started_at_ms;
    folder_memory.entry = quon_base::json::write_compact(
        WaitingRecording{folder.string(), *manifest.recording_id, *manifest.device_id, manifest.run,
                         manifest.source, manifest.mime, manifest.started_at_ms, manifest.duration_ms,
                         static_cast<std::uint16_t>(pieces), folder_memory.state});
  });
  return sorted_answer(remembered);
}

std::expected<std::string, std::string> list_kept(const quon_platform::Shell& shell, ListingMemory& memory) {
  auto root = recording::recordings_root(shell);
  if (!root) return std::unexpected(std::move(root.error()));
  auto folders = recording_folders(*root);
  if (!folders) return std::unexpected(std::move(folders.error()));
  const OpenRoot open_root(*root);
  const std::lock_guard guard(memory.mutex);
  const std::vector<FolderMemory*> remembered = remembered_folders(*folders, memory.kept);
  // Only what the other commands take: a link that leads out of the root is left out unread. A folder
  // itself (not a link) listed in the root always is one of the root's. Checked here, on the calling
  // thread, as it asks the shell.
  std::vector<bool> outside(folders->size(), false);
  for (std::size_t at = 0; at < folders->size(); ++at) {
    const ListedFolder& listed_folder = (*folders)[at];
    outside[at] = listed_folder.link && !recording::recording_folder(shell, listed_folder.path.string());
  }
  for_each_folder(folders->size(), [&](std::size_t at) {
    const ListedFolder& listed_folder = (*folders)[at];
    const fs::path& folder = listed_folder.path;
    FolderMemory& folder_memory = *remembered[at];
    if (outside[at]) {
      folder_memory.entry.clear();
      return;
    }
    bool changed = refresh_manifest(open_root, listed_folder, folder_memory);
    const ManifestFacts& manifest = folder_memory.manifest;
    if (!manifest.loads || !manifest.recording_id) {
      folder_memory.entry.clear();
      return;
    }
    changed = refresh_state(open_root, listed_folder, folder_memory) || changed;
    if (!is_settled(folder_memory.state)) {
      folder_memory.entry.clear();
      return;
    }
    changed = refresh_bytes(open_root, listed_folder, folder_memory) || changed;
    if (!changed && !folder_memory.entry.empty()) return;
    folder_memory.started_at_ms = manifest.started_at_ms;
    folder_memory.entry = quon_base::json::write_compact(
        KeptRecording{folder.string(), *manifest.recording_id, manifest.started_at_ms, folder_memory.bytes,
                      folder_memory.state});
  });
  return sorted_answer(remembered);
}

std::expected<void, std::string> forget(const quon_platform::Shell& shell, std::string_view dir) {
  auto folder = recording::recording_folder(shell, dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!is_settled(read_state(*folder)))
    return std::unexpected(std::string("Not settled: it still waits to be sent."));
  const auto live = shell.state<recording::Recordings>().status();
  auto manifest = quon_recorder::Manifest::load(*folder);
  if (!manifest) return std::unexpected(std::move(manifest.error().text));
  if (live && manifest->recording_id && *manifest->recording_id == live->recording_id) {
    return std::unexpected(std::string("Being recorded."));
  }
  // The walk removes links as links and never enters them.
  std::error_code error;
  fs::remove_all(*folder, error);
  if (error) return std::unexpected(files::Error{error.value()}.text());
  return {};
}

// ---- Saving downloads ----

std::string clean_file_name(std::string_view text) {
  return encode_utf8(cleaned(text));
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::u32string chars = decode_utf8(text);
  if (chars.size() > limit) chars.resize(limit);
  return encode_utf8(chars);
}

std::string stored_name(std::string_view requested) {
  const std::u32string chars = cleaned(requested);
  std::u32string_view name = trim_white_space(chars);
  while (!name.empty() && name.front() == U'.') name.remove_prefix(1);
  name = trim_white_space(name);
  if (name.empty()) return "Recording";
  name = name.substr(0, std::min<std::size_t>(name.size(), 150));
  std::size_t bytes = 0;
  for (const char32_t code : name) bytes += utf8_length(code);
  while (bytes > kMaxNameBytes) {
    bytes -= utf8_length(name.back());
    name.remove_suffix(1);
  }
  return encode_utf8(name);
}

NameParts split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string numbered_name(const NameParts& parts, int number) {
  return fmt::format("{} ({}){}", parts.stem, number, parts.extension);
}

std::expected<fs::path, std::string> save_download(const fs::path& folder, std::string_view name,
                                                   std::span<const std::uint8_t> bytes) {
  fs::path plain = folder / std::string(name);
  auto created = create_exclusive(plain, bytes);
  if (!created) return std::unexpected(created.error().text());
  if (*created) return plain;
  const NameParts parts = split_name(name);
  for (int number = 2; number <= 999; ++number) {
    fs::path numbered = folder / numbered_name(parts, number);
    created = create_exclusive(numbered, bytes);
    if (!created) return std::unexpected(created.error().text());
    if (*created) return numbered;
  }
  return std::unexpected(std::string(kNoFreeName));
}

}  // namespace quon_desktop_lib::upload
