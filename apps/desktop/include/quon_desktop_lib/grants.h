// Command grants: which window's pages may call which of the shell's and its plug-ins' commands, and the
// opener's URL scope. The tables are constants built with the application context and only read later.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quon_desktop_lib::grants {

// The name under which the credential-store plug-in is registered; the pages use the same name.
inline constexpr std::string_view kCredentialPlugin = "credentials";

// A glob over whole texts: `*` stands for any run of characters ("/" included); case-sensitive.
class Glob {
 public:
  explicit Glob(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  std::vector<std::string> pieces_;  // the pattern split at every "*"
};

struct CallContext {
  bool local = true;                // the calling page lies under the application's own origin
  std::optional<Glob> remote_urls;  // for a remote context: the page URLs it admits
};

struct GrantEntry {
  CallContext context;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope;
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct CommandAuthority {
  std::map<std::string, std::vector<GrantEntry>> grants;
  std::map<std::string, std::vector<GrantEntry>> denials;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> plugin_scopes;
  bool has_app_manifest = false;
};

// The resolved tables of this program.
CommandAuthority command_authority();

struct Call {
  std::string_view command;  // as sent, e.g. "plugin:window|close" or "start_recording"
  std::string_view window;
  std::string_view webview;
  bool local = false;
  std::string_view page_url;
};

// How a call that passed the check goes on.
struct Passed {
  bool plugin = false;         // false: an application command for the dispatcher
  std::string plugin_name;     // for plug-in commands
  std::string plugin_command;  // for plug-in commands
  std::vector<const GrantEntry*> entries;
};

// The call check: refused with "Command {} not allowed by ACL".
std::expected<Passed, std::string> check(const CommandAuthority& authority, const Call& call);

// The opener's scope for `open_url`: refused with "Not allowed to open url {url}{ with program}".
std::expected<void, std::string> check_open_url(const CommandAuthority& authority, std::string_view url,
                                                std::optional<std::string_view> with);

}  // namespace quon_desktop_lib::grants
