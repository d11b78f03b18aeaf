#pragma once
// Hiding a webhook address's secrets in a text that its server sent back: the robots' keys
// travel in the address (query values, path tokens), and a server may echo them.
#include <string>
#include <string_view>

namespace tarvelin {

// Replaces by "***" the whole address and every form of its secret parts, each as written in
// the address, URL-decoded, and JSON-escaped. Secret are: a path segment or query value that
// looks like a token (16 characters or more, or 8 or more with a digit); a query value of 4
// characters or more whose name speaks of a key, token, secret, signature, password or auth;
// the user name and password, and the base64 form of "user:password" that goes out in the
// Authorization header. Short, common values ("v=2") are not secrets, so nothing else of the text
// changes.
std::string hide_address_secrets(std::string text, std::string_view url);

}  // namespace tarvelin
