/*
 * Fetches one address with libcurl, into memory or into an open file. `get` and `get_to_file` each
 * set up a `Sink` and hand it to `fetch`, which makes a new curl handle for each address, checks
 * the address first and follows redirects by itself. While a transfer runs, curl calls
 * `write_body`, which counts the bytes against the cap and stores them; the flags it leaves in the
 * sink let `fetch` tell why a transfer stopped. The sink is shared by all the requests of one
 * fetch, so it is emptied before each of them.
 */
#include "http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "quon_base/system.h"

namespace quon_platform::updater::http {

namespace {

// Redirects followed, not requests made: a fetch may send six requests, and a redirect in answer
// to the sixth is an error.
constexpr int kMaxRedirects = 5;

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

// Has to finish before the first easy handle is made; `call_once` makes fetches that start
// together on several threads wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl allocates the text, so it is owned here while the return value copies it. A part that is
// missing comes back empty, which matches no scheme that `allowed` accepts.
std::string part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK) return {};
  const std::unique_ptr<char, TextFree> owned(raw);
  return raw;
}

bool loopback(const std::string& host) {
  // curl gives an IPv6 host with its brackets, hence the form of the second comparison.
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// https anywhere; http only to this machine (the test server).
std::expected<void, std::string> allowed(const std::string& address) {
  const std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(code)));
  }
  const std::string scheme = part(url.get(), CURLUPART_SCHEME);
  if (scheme == "https") return {};
  if (scheme == "http" && loopback(part(url.get(), CURLUPART_HOST))) return {};
  return std::unexpected("refused to fetch " + address + ": only https is allowed");
}

// Where a body goes: into memory, or (with `file`) straight into an open file as it arrives, so that what
// the server sends never piles up in memory.
struct Sink {
  CURL* easy = nullptr;
  std::uint64_t max_bytes = 0;
  int file = -1;
  std::vector<std::uint8_t> body;
  // Counted in both modes; with a file `body` stays empty and this is the only record of the size.
  std::uint64_t received = 0;
  // curl reports any refusal by the callback as the same write error, so this flag is what tells
  // the cap from a failed write.
  bool too_large = false;
  std::string write_error;
};

// A write may take only part of the data: if 3000 of 8000 bytes go out, the next round starts at
// offset 3000 with 5000 left. An interrupted call is repeated with nothing counted.
bool write_all(int file, const char* data, std::size_t bytes) {
  for (std::size_t done = 0; done < bytes;) {
    const ssize_t wrote = ::write(file, data + done, bytes - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// curl ends the transfer when the answer differs from the bytes it offered. The cap is tested
// before anything is stored: with a cap of 1000 and 900 received, a piece of 100 passes and one of
// 101 is refused whole.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->received + bytes > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->received += bytes;
  if (sink->file >= 0) {
    if (!write_all(sink->file, data, bytes)) {
      sink->write_error = quon_base::os_error_text(errno);
      return 0;
    }
    return bytes;
  }
  if (sink->body.empty()) {
    // One allocation of the announced size, so a large payload is held once and not regrown.
    curl_off_t announced = -1;
    // The length stays negative when the server announces none, and the body then grows as it
    // comes. An announcement above the cap reserves nothing.
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) <= sink->max_bytes) {
      sink->body.reserve(static_cast<std::size_t>(announced));
    }
  }
  sink->body.insert(sink->body.end(), data, data + bytes);
  return bytes;
}

// Sockets closed on exec: a restart that replaces the program while a check runs hands none to the new image.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// Checks the syntax only; which schemes may be fetched is decided by `allowed` when a request is
// made.
std::expected<void, std::string> parse_url(const std::string& address) {
  const std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(code)));
  }
  return {};
}

namespace {

// The GET itself, following allowed redirects, with the body going to `sink` (emptied before each try).
std::expected<void, std::string> fetch(const std::string& start, std::chrono::seconds timeout, Sink& sink) {
  global_init();
  std::string address = start;
  for (int redirects = 0;; ++redirects) {
    // Runs for each redirect target as well as the start, so a redirect cannot lead to an address
    // that would be refused at first hand.
    if (auto ok = allowed(address); !ok) return std::unexpected(std::move(ok.error()));
    const std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string("could not start a request"));
    sink.easy = easy.get();
    // A redirect answer can have a body of its own, which went through the same callback. Without
    // this reset it would stand in front of the real payload and use up part of the cap.
    sink.body.clear();
    sink.received = 0;
    if (sink.file >= 0 && (::ftruncate(sink.file, 0) != 0 || ::lseek(sink.file, 0, SEEK_SET) != 0)) {
      return std::unexpected(quon_base::os_error_text(errno));
    }
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy.get(), CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    // curl must not follow redirects itself, or the next address would not pass through `allowed`.
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Set on each new handle, so every redirect starts the time again.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    // Lets curl refuse early when the announced length is over the cap; `write_body` still counts,
    // for answers that announce none.
    curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_bytes));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, "quon-updater");
    curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETFUNCTION, open_socket);
    const CURLcode code = curl_easy_perform(easy.get());
    // Tested before the general failure below, since a transfer ended by `write_body` also leaves
    // an error code, with a less useful text.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected("the download from " + address + " is larger than allowed");
    }
    if (!sink.write_error.empty()) return std::unexpected(sink.write_error);
    if (code != CURLE_OK) {
      return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      // curl has already resolved a relative target against the current address. The text belongs
      // to the handle, which is freed at the end of this round, so it is copied into `address`
      // first.
      curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) return std::unexpected("a redirect from " + address + " names no address");
      if (redirects == kMaxRedirects) return std::unexpected(std::string("too many redirects"));
      address = location;
      continue;
    }
    if (status != 200) {
      return std::unexpected("the update server answered " + std::to_string(status) + " for " + address);
    }
    return {};
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> get(const std::string& start,
                                                          std::chrono::seconds timeout,
                                                          std::uint64_t max_bytes) {
  Sink sink;
  sink.max_bytes = max_bytes;
  if (auto fetched = fetch(start, timeout, sink); !fetched)
    return std::unexpected(std::move(fetched.error()));
  // The move is spelled out because a member of a local is not moved on return by itself; without
  // it the whole body would be copied.
  return std::move(sink.body);
}

std::expected<std::uint64_t, std::string> get_to_file(const std::string& start, std::chrono::seconds timeout,
                                                      std::uint64_t max_bytes, int file) {
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.file = file;
  if (auto fetched = fetch(start, timeout, sink); !fetched)
    return std::unexpected(std::move(fetched.error()));
  return sink.received;
}

}  // namespace quon_platform::updater::http
