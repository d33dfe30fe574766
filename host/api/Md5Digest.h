#pragma once
// compute_MD5: the MD5 digest (RFC 1321) of a byte string, as the text the fingerprint
// actions store.
//
// Writes exactly 22 UTF-16 code units into `out`: the base64url form (RFC 4648 section 5,
// alphabet A-Z a-z 0-9 '-' '_') of the 16 digest bytes, without '=' padding. Nothing else is
// written (no terminator, no length prefix).
// REQUIRES: `bytes` holds `length` bytes (may be null when length is 0; a negative length is
// taken as 0); `out` has room for 22 code units and need not be aligned.
// Thread-safe: no shared state.

inline constexpr int kMd5TextUnits = 22;

void compute_MD5(const char* bytes, int length, char16_t* out);

// Writes the base64url form (no padding) of `count` bytes into `out` as UTF-16 code units;
// returns the code units written: 4 per 3 bytes, 2 for a last single byte, 3 for a last pair.
int writeBase64Url(const unsigned char* bytes, int count, char16_t* out);
