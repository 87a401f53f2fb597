// The control token: its file, and the check of each control request against it.
#include "control_access.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "wire/chars.h"
#include "wire/digest.h"

namespace vrel::server {
namespace {

constexpr size_t kTokenBytes = 32;
// The lengths count token characters, after the line ending is taken off. A generated token is 32
// bytes in hex, 64 characters, so it lies well inside both bounds.
constexpr size_t kShortestToken = 16;
constexpr size_t kLongestToken = 1024;

// A failed digest throws instead of returning the zeroed array, so a caller never compares or
// stores a digest that was not computed.
std::array<uint8_t, 32> sha256(std::string_view text) {
    std::array<uint8_t, 32> out{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != out.size())
        throw std::runtime_error("cannot compute a SHA-256 digest");
    return out;
}

[[noreturn]] void refuse(const std::string &file, const std::string &why) {
    throw std::runtime_error("the control token file " + file + " " + why);
}

// Makes FILE with a new token; false when it exists already.
bool createTokenFile(const std::string &file) {
    // O_EXCL makes creation and the existence test one step: of two servers starting together, one
    // creates the file and the other gets EEXIST. A symbolic link at this name, even a dangling
    // one, also gives EEXIST and is left for the caller's open to refuse.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        refuse(file, std::string("cannot be created: ") + std::strerror(errno));
    }
    char random[kTokenBytes];
    bool ok = ::getrandom(random, sizeof random, 0) == static_cast<ssize_t>(sizeof random);
    std::string line = wire::hexLower(std::string_view(random, sizeof random)) + "\n";
    // The mode given to open is narrowed by the umask, so fchmod sets exactly 0600. The chain
    // stops at the first failure, yet the descriptor is closed and both buffers are wiped on
    // either outcome.
    ok = ok && ::fchmod(fd, 0600) == 0 && wire::writeAll(fd, line.data(), line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    OPENSSL_cleanse(random, sizeof random);
    OPENSSL_cleanse(line.data(), line.size());
    // The file goes away on failure, since the next start would otherwise find it, take it as
    // already made and read a token that is empty or cut short.
    if (!ok) {
        ::unlink(file.c_str());
        refuse(file, "could not be written");
    }
    return true;
}

}  // namespace

std::string loadControlToken(const std::string &file) {
    // The result is not needed: a file just made and one that was there before go through the same
    // checks below.
    createTokenFile(file);
    // Not through a link, and without waiting: a FIFO opens at once, and is refused below.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) refuse(file, "is a symbolic link: name the file itself");
    if (fd < 0) refuse(file, std::string("cannot be read: ") + std::strerror(errno));
    struct stat st {};
    // The checks use the open descriptor, not the name, so they hold for the very file that is
    // read even if the name is pointed elsewhere meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(file, "is not a regular file");
    }
    // Whoever owns the file chose the token, and so could use the control port.
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        refuse(file, "belongs to user " + std::to_string(st.st_uid) + ", not to the server's user " +
                         std::to_string(::geteuid()));
    }
    // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 leaves nothing.
    if (st.st_mode & 077) {
        ::close(fd);
        refuse(file, "may be read or written by others than its owner: make it mode 600");
    }
    // Room for the longest token and a CRLF. A longer first line still leaves more than 1024
    // characters after the cut, so it is refused below and not silently shortened.
    std::string text(kLongestToken + 2, '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n < 0) refuse(file, "cannot be read");
    text.resize(static_cast<size_t>(n));
    // Without a newline, find gives npos and the whole text is the token.
    std::string token = text.substr(0, text.find('\n'));
    if (!token.empty() && token.back() == '\r') token.pop_back();
    OPENSSL_cleanse(text.data(), text.size());
    if (token.empty()) refuse(file, "has an empty first line");
    bool printable = true;
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    for (char c : token) printable = printable && c > 0x20 && c < 0x7f;
    if (!printable) refuse(file, "holds a character outside printable ASCII (or a blank) in its first line");
    if (token.size() < kShortestToken) refuse(file, "holds a token shorter than 16 characters");
    if (token.size() > kLongestToken) refuse(file, "holds a token longer than 1024 characters");
    return token;
}

Response plainAnswer(int status, std::string text) {
    return bodyAnswer(status, "text/plain; charset=utf-8", std::move(text));
}

// Only the digest is kept, at a fixed 32 bytes whatever the token's length.
ControlAccess::ControlAccess(std::string_view token) : tokenDigest_(sha256(token)) {}

std::optional<Response> ControlAccess::refusal(const Request &request) const {
    const std::string *given = nullptr;
    int count = 0;
    // Every header is looked at, not just the first match, so that a second Authorization header
    // is counted and refuses the request even when one of the two holds the right token.
    for (const auto &[name, value] : request.headers)
        if (wire::equalsNoCase(name, "Authorization") && ++count == 1) given = &value;
    if (count == 1) {
        std::string_view v = *given;
        size_t space = v.find(' ');
        // The scheme matches in any letter case, and further spaces after it are skipped. A token
        // never holds a blank, so skipping them cannot change which credential is meant.
        if (space != std::string_view::npos && wire::equalsNoCase(v.substr(0, space), "Bearer")) {
            std::string_view credential = v.substr(space + 1);
            while (!credential.empty() && credential.front() == ' ') credential.remove_prefix(1);
            // Digests of equal length, compared in constant time: neither the token's
            // bytes nor its length show in how long a refusal takes.
            auto digest = sha256(credential);
            if (CRYPTO_memcmp(digest.data(), tokenDigest_.data(), digest.size()) == 0) return std::nullopt;
        }
    }
    Response r = plainAnswer(401, count > 1 ? "refused: more than one Authorization header\n"
                                            : "refused: the control port needs the header Authorization: Bearer "
                                              "TOKEN, TOKEN being the first line of the server's "
                                              "--control-token-file\n");
    // HTTP requires a 401 to carry this header, naming the scheme the client should use.
    r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"vrel-oss-server control\"");
    return r;
}

}  // namespace vrel::server
