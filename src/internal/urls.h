#pragma once

#include <string>
#include <vector>

// Server URL lists as connect takes them: comma-separated, each URL
// "[scheme://][user[:password]@]host[:port]" or "[scheme://]token@host[:port]".
namespace vek_nats::detail {

// The URLs of a list, blanks around them cut off, empty entries dropped.
std::vector<std::string> split_url_list(const std::string& urls);

// The scheme of one URL in lower case ("nats", "tls", ...); empty when the URL has none.
std::string url_scheme(const std::string& url);

// The URL with its user information percent-decoded (%XX); libnats 3.4 passes it on as
// written, so an encoded password would reach the server encoded.
std::string decode_url_userinfo(const std::string& url);

// Any text (a URL list, an error message) with the password or token of every URL in it
// replaced by "***": "nats://alice:***@host:4222", "nats://***@host". Everything that reaches
// the log or standard error passes through here.
std::string mask_url_secrets(const std::string& text);

// libnats' own text of the calling thread's last error, its "(file.c:123): " origin cut off and
// secrets masked; empty when there is none. The server's reason for refusing a connection
// ("Authorization Violation") is only found there, and libnats echoes pieces of URLs in it.
std::string last_nats_error();

}  // namespace vek_nats::detail
