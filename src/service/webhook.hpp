// Webhook delivery: one HTTP POST of a JSON body, on libcurl's multi interface
// driven by one thread of its own ("ResultWebhook"), so no event loop ever waits
// for the network. Each send has one overall time limit, follows no redirect,
// takes no proxy from the environment, speaks http and https only and verifies
// TLS peers against the platform's trust store.
#pragma once
#include <string>
#include <string_view>

#include "core/async.hpp"

namespace vk::webhook {

// Starts the POST of `body` (Content-Type: application/json) to `url`. done gets
// the response's status code as an integer, or the error (text as curl words it:
// connection refused, time-out, malformed URL, refused scheme). The returned hook
// aborts the transfer at once; done is then not called.
CancelFn post_json(const std::string& url, std::string body, double timeout_seconds, Done done);

// The URL as lines and log records show it: the user-info of its authority
// (a name and password before an '@') replaced by "***", the rest unchanged.
// The client still sends the credentials; only their display is masked.
std::string shown_url(std::string_view url);

}  // namespace vk::webhook
