// MD5 and HMAC-SHA1 through OpenSSL's EVP interface, and the strict base64 and hex forms
// that headers carry them in.
#include "wire/digest.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>

#include <cstring>
#include <new>

namespace vrel::wire {
namespace {

// OpenSSL fails only when it cannot allocate. Its error queue is emptied, so that the
// entries (and the memory they hold) do not pile up on the thread and no later reader of
// the queue (libcurl's TLS messages) takes them for its own.
[[noreturn]] void openSslFailed() {
    ERR_clear_error();
    throw std::bad_alloc();
}

}  // namespace

Md5 md5(std::string_view data) {
    Md5 out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
        len != out.size())
        openSslFailed();
    return out;
}

namespace {
EVP_MD_CTX *md5Context(void *ctx) { return static_cast<EVP_MD_CTX *>(ctx); }
}  // namespace

Md5Stream::Md5Stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(md5Context(ctx_), EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(md5Context(ctx_));
        openSslFailed();
    }
}

Md5Stream::~Md5Stream() { EVP_MD_CTX_free(md5Context(ctx_)); }

void Md5Stream::update(const void *data, size_t size) {
    if (size) EVP_DigestUpdate(md5Context(ctx_), data, size);
}

// Leaves the stream ready for a new message.
Md5 Md5Stream::finish() {
    Md5 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(md5Context(ctx_), out.data(), &len);
    EVP_DigestInit_ex(md5Context(ctx_), EVP_md5(), nullptr);
    return out;
}

std::array<uint8_t, 20> hmacSha1(std::string_view key, std::string_view data) {
    std::array<uint8_t, 20> out{};
    unsigned int len = 0;
    // HMAC() with an empty key still needs a non-null pointer.
    static const unsigned char kEmpty = 0;
    const void *k = key.empty() ? static_cast<const void *>(&kEmpty) : key.data();
    if (!HMAC(EVP_sha1(), k, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(data.data()), data.size(), out.data(), &len) ||
        len != out.size())
        openSslFailed();
    return out;
}

namespace {

EVP_MD_CTX *shaContext(void *ctx) { return static_cast<EVP_MD_CTX *>(ctx); }

}  // namespace

HmacSha1Key::HmacSha1Key(std::string_view key)
    : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()), scratch_(EVP_MD_CTX_new()) {
    constexpr size_t kBlock = 64;
    uint8_t k0[kBlock] = {};
    bool ok = inner_ && outer_ && scratch_;
    if (ok && key.size() > kBlock) {
        unsigned int len = 0;
        ok = EVP_Digest(key.data(), key.size(), k0, &len, EVP_sha1(), nullptr) == 1;
    } else if (ok) {
        std::memcpy(k0, key.data(), key.size());
    }
    uint8_t ipad[kBlock], opad[kBlock];
    for (size_t i = 0; i < kBlock; ++i) {
        ipad[i] = static_cast<uint8_t>(k0[i] ^ 0x36);
        opad[i] = static_cast<uint8_t>(k0[i] ^ 0x5c);
    }
    ok = ok && EVP_DigestInit_ex(shaContext(inner_), EVP_sha1(), nullptr) == 1 &&
         EVP_DigestUpdate(shaContext(inner_), ipad, kBlock) == 1 &&
         EVP_DigestInit_ex(shaContext(outer_), EVP_sha1(), nullptr) == 1 &&
         EVP_DigestUpdate(shaContext(outer_), opad, kBlock) == 1;
    OPENSSL_cleanse(k0, kBlock);
    OPENSSL_cleanse(ipad, kBlock);
    OPENSSL_cleanse(opad, kBlock);
    if (!ok) {
        EVP_MD_CTX_free(shaContext(inner_));
        EVP_MD_CTX_free(shaContext(outer_));
        EVP_MD_CTX_free(shaContext(scratch_));
        openSslFailed();
    }
}

HmacSha1Key::~HmacSha1Key() {
    // EVP_MD_CTX_free clears the states, which are as good as the key.
    EVP_MD_CTX_free(shaContext(inner_));
    EVP_MD_CTX_free(shaContext(outer_));
    EVP_MD_CTX_free(shaContext(scratch_));
}

std::array<uint8_t, 20> HmacSha1Key::mac(std::string_view data) {
    std::array<uint8_t, 20> inner{}, out{};
    unsigned int len = 0;
    EVP_MD_CTX *w = shaContext(scratch_);
    if (EVP_MD_CTX_copy_ex(w, shaContext(inner_)) != 1 || EVP_DigestUpdate(w, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(w, inner.data(), &len) != 1 || EVP_MD_CTX_copy_ex(w, shaContext(outer_)) != 1 ||
        EVP_DigestUpdate(w, inner.data(), inner.size()) != 1 || EVP_DigestFinal_ex(w, out.data(), &len) != 1)
        openSslFailed();
    return out;
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t j) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[j])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict: whole quads only, padding only at the end, no whitespace, and the bits the
// padding drops must be zero, so each value has exactly one accepted text.
std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        size_t pad = 0;
        if (last) pad = (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=');
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            int d = j < 4 - pad ? base64Value(static_cast<unsigned char>(text[i + j])) : 0;
            if (d < 0) return std::nullopt;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return std::nullopt;
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

namespace {
std::string hex(std::string_view bytes, const char *digits) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
}  // namespace

std::string hexUpper(std::string_view bytes) { return hex(bytes, "0123456789ABCDEF"); }
std::string hexLower(std::string_view bytes) { return hex(bytes, "0123456789abcdef"); }

}  // namespace vrel::wire
