// Base64 (RFC 4648, standard alphabet, with padding), for bytes that travel or are stored as
// text. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

// The encoding of `bytes`.
std::string Base64Encode(std::string_view bytes);

// Decodes `text` into *bytes. False, *bytes unchanged, for anything that is not a whole,
// correctly padded encoding.
bool Base64Decode(std::string_view text, std::string* bytes);
