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
std::expected<std::vector<std::uint8_t>, std::string> get(const std::string& url,
                                                          std::chrono::seconds timeout,
                                                          std::uint64_t max_bytes);

// Whether `url` parses as a URL; the parser's message otherwise.
std::expected<void, std::string> parse_url(const std::string& url);

}  // namespace quon_platform::updater::http
