// One GET over libcurl for the updater: https anywhere, plain http only to a loopback address, a few
// redirects under the same rule, a time limit per request and a cap on the body's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quon_platform::updater::http {

// The body of a 200 answer, or the failure's display text.
std::expected<std::vector<std::uint8_t>, std::string> get(const std::string& start,
                                                          std::chrono::seconds timeout,
                                                          std::uint64_t max_bytes);

// The body of a 200 answer written to `file` (open for writing; emptied first and again after each
// redirect) as it arrives, the cap checked on the way, so memory stays flat whatever the server sends. The
// body's size, or the failure's display text; after a failure the file holds some bytes or none.
std::expected<std::uint64_t, std::string> get_to_file(const std::string& start, std::chrono::seconds timeout,
                                                      std::uint64_t max_bytes, int file);

// Whether `address` parses as a URL; the parser's message otherwise.
std::expected<void, std::string> parse_url(const std::string& address);

}  // namespace quon_platform::updater::http
