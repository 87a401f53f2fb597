// Digests and encodings the protocol needs: MD5 for Content-MD5 and ETag, HMAC-SHA1 for
// signatures, base64 and hex.
#ifndef VREL_WIRE_DIGEST_H
#define VREL_WIRE_DIGEST_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::wire {

using Md5 = std::array<uint8_t, 16>;

Md5 md5(std::string_view data);
// Incremental MD5 for bodies that arrive in pieces.
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream &) = delete;
    Md5Stream &operator=(const Md5Stream &) = delete;
    void update(const void *data, size_t size);
    Md5 finish();

private:
    void *ctx_;
};

std::array<uint8_t, 20> hmacSha1(std::string_view key, std::string_view data);

// HMAC-SHA1 under one key, with the key's inner and outer pads hashed once: each message
// then costs two digest finishes, not a fresh MAC set-up. The same results as hmacSha1;
// one object serves one thread at a time.
class HmacSha1Key {
public:
    explicit HmacSha1Key(std::string_view key);
    ~HmacSha1Key();
    HmacSha1Key(const HmacSha1Key &) = delete;
    HmacSha1Key &operator=(const HmacSha1Key &) = delete;
    std::array<uint8_t, 20> mac(std::string_view data);

private:
    void *inner_;    // SHA-1 state after key ^ ipad
    void *outer_;    // SHA-1 state after key ^ opad
    void *scratch_;
};

std::string base64Encode(std::string_view bytes);
// nullopt for text that is not valid base64.
std::optional<std::string> base64Decode(std::string_view text);

std::string hexUpper(std::string_view bytes);
std::string hexLower(std::string_view bytes);

inline std::string_view asBytes(const Md5 &d) {
    return {reinterpret_cast<const char *>(d.data()), d.size()};
}

}  // namespace vrel::wire

#endif
