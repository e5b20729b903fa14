/*
 * Keeps the replication states that responses carry and puts them on later requests.
 * Client::recordState hands the response header to the store, which merges it with what it holds;
 * the merge parses and compares states to drop those that the new one covers. Client::requireState
 * adds every stored state to a request. The client's lock is held only to copy the pointer to the
 * store, and the store guards its list with its own lock.
 */
#include "lib/cellarix/api/replication.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <mutex>

#include "lib/base/gofmt.h"
#include "lib/cellarix/api/client.h"
#include "lib/cellarix/strutil/strutil.h"

namespace zvk::cellarix::api {
namespace {

// Standard base64 with padding.
Result<std::string> DecodeBase64(std::string_view s) {
  auto valid = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  // Counts at most two trailing '='. Any other '=' falls into the loop below and is rejected as an
  // invalid character.
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock reports a failure only as -1, so the offending position has to be found here.
  for (std::size_t i = 0; i + pad < s.size(); ++i) {
    if (!valid(s[i])) return Fail(fmt::format("illegal base64 data at input byte {}", i));
  }
  // The length includes the padding: "abc" fails at byte 3.
  if (s.size() % 4 != 0) return Fail(fmt::format("illegal base64 data at input byte {}", s.size()));
  std::string out(s.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return Fail("illegal base64 data at input byte 0");
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" decodes to n = 3 with pad = 2, which
  // leaves the single byte "M".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Result<std::string> DecodeHex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // All characters are checked before the length, so a bad one is reported even when the length is
  // odd too.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (nibble(s[i]) < 0) {
      return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'",
                              static_cast<unsigned char>(s[i]), s[i]));
    }
  }
  if (s.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  for (std::size_t i = 0; i < s.size(); i += 2) {
    // High digit first: "4f" gives 4 << 4 | 15 = 79.
    out.push_back(static_cast<char>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  }
  return out;
}

Result<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  // from_chars takes neither a plus sign nor leading blanks, and no minus for an unsigned type, so
  // "+5" and "-1" are syntax errors.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("strconv.ParseUint: parsing {}: value out of range", Quote(s)));
  }
  // The check on p rejects trailing characters: "12x" parses 12 but stops before the x.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", Quote(s)));
  }
  return v;
}

// -1 when `a` is older than `b`, 1 when newer or equal, 0 when neither.
Result<int> CompareReplicationStates(const std::string& a, const std::string& b) {
  auto sa = ParseReplicationState(a, std::nullopt);
  if (!sa) return Fail(sa.error());
  auto sb = ParseReplicationState(b, std::nullopt);
  if (!sb) return Fail(sb.error());
  // Indexes are only comparable within one cluster.
  if (sa->ClusterID != sb->ClusterID) {
    return Fail("can't compare replication states with different ClusterIDs");
  }
  // Equal states satisfy both tests, so this one must come first to give 1. As (local,
  // replicated), (5,3) against (4,3) gives 1, while (5,3) against (4,6) gives 0.
  if (sa->LocalIndex >= sb->LocalIndex && sa->ReplicatedIndex >= sb->ReplicatedIndex) return 1;
  if (sa->LocalIndex <= sb->LocalIndex && sa->ReplicatedIndex <= sb->ReplicatedIndex) return -1;
  return 0;
}

}  // namespace

Result<WALState> ParseReplicationState(std::string_view raw,
                                       std::optional<std::string_view> hmac_key) {
  auto decoded = DecodeBase64(raw);
  if (!decoded) return Fail(decoded.error());
  // This view and those cut from it point into `decoded`, which has to outlive them.
  const std::string_view s = *decoded;
  // The HMAC is the last field, and it covers the text before this colon.
  const std::size_t last = s.rfind(':');
  if (last == std::string_view::npos) return Fail("invalid full state header format");
  const std::string_view state = s.substr(0, last);
  const std::string_view hmac_text = s.substr(last + 1);
  auto hmac = DecodeHex(hmac_text);
  if (!hmac) {
    return Fail(Errorf("invalid state header HMAC: {}, {}", std::string(hmac_text), hmac.error()));
  }
  if (hmac_key) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), hmac_key->data(), static_cast<int>(hmac_key->size()),
         reinterpret_cast<const unsigned char*>(state.data()), state.size(), mac, &mac_len);
    // The length is compared first because CRYPTO_memcmp reads mac_len bytes from both sides. Its
    // running time does not depend on where the bytes differ.
    if (hmac->size() != mac_len || CRYPTO_memcmp(mac, hmac->data(), mac_len) != 0) {
      return Fail("invalid state header HMAC (mismatch)");
    }
  }
  std::vector<std::string_view> parts;
  // Empty fields are kept: "v1::1:2" splits into four parts and is then rejected for its empty
  // cluster.
  for (std::size_t at = 0;;) {
    const std::size_t end = state.find(':', at);
    parts.push_back(state.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (parts.size() != 4 || parts[0] != "v1" || parts[1].empty()) {
    return Fail("invalid state header format");
  }
  auto local = ParseUint(parts[2]);
  if (!local) return Fail(Errorf("invalid local index in state header: {}", local.error()));
  auto replicated = ParseUint(parts[3]);
  if (!replicated) {
    return Fail(Errorf("invalid replicated index in state header: {}", replicated.error()));
  }
  return WALState{std::string(parts[1]), *local, *replicated};
}

std::vector<std::string> MergeReplicationStates(const std::vector<std::string>& old,
                                                const std::string& new_state) {
  // With nothing stored, or more than two states, the new state alone becomes the list.
  if (old.empty() || old.size() > 2) return {new_state};
  std::vector<std::string> kept;
  for (const std::string& o : old) {
    auto c = CompareReplicationStates(o, new_state);
    // A state that cannot be parsed, or one from another cluster, discards the old list and starts
    // over from the new state.
    if (!c) return {new_state};
    if (*c == -1) {
      kept.push_back(new_state);
    } else if (*c == 0) {
      // Neither state covers the other, so both must be kept.
      kept.push_back(o);
      kept.push_back(new_state);
    } else {
      kept.push_back(o);
    }
  }
  // The new state can be added once per old one. Old (5,3) and (4,6) with new (5,6) add it twice,
  // and one copy remains.
  return strutil::RemoveDuplicates(kept, false);
}

void replicationStateStore::recordState(const std::string& state) {
  // Exclusive for the whole read, merge and write, so that two responses arriving together cannot
  // lose each other's state.
  std::unique_lock lock(m);
  store = MergeReplicationStates(store, state);
}

std::vector<std::string> replicationStateStore::states() const {
  std::shared_lock lock(m);
  // Returns a copy, which callers can walk without the lock.
  return store;
}

void Client::requireState(Request& r) const {
  std::shared_ptr<replicationStateStore> s;
  {
    std::shared_lock lock(modifyLock_);
    s = replicationStateStore_;
  }
  // A client without a store neither sends nor records states.
  if (!s) return;
  // Add, not Set: with two stored states the second must not replace the first.
  for (const std::string& state : s->states()) r.Headers.Add("X-Cellarix-Index", state);
}

void Client::recordState(const Response& resp) {
  std::shared_ptr<replicationStateStore> s;
  {
    std::shared_lock lock(modifyLock_);
    s = replicationStateStore_;
  }
  if (!s) return;
  const std::string state = resp.http().Header.Get("X-Cellarix-Index");
  // A response without the header leaves the stored states as they are.
  if (!state.empty()) s->recordState(state);
}

}  // namespace zvk::cellarix::api
