// MD5, HMAC-SHA1, base64 and hex against published values.
#include "wire/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace vrel::wire {
namespace {

// Each test walks a table of inputs and expected texts and compares the results row by row. Raw
// digests pass through hexLower or base64Encode first, so a wrong encoder also fails the MD5 or
// MAC rows. The checks are EXPECT_*, so one bad row does not stop the rest. A refused decode is
// std::nullopt, which differs from the empty string that empty text decodes to.
TEST(Digest, Md5OneShotAndStreamed) {
    struct Case {
        std::string data, base64, hex;
    } cases[] = {
        {"abc", "kAFQmDzST7DWlj99KOF/cg==", "900150983cd24fb0d6963f7d28e17f72"},
        {"", "1B2M2Y8AsgTpgAmY7PhCfg==", "d41d8cd98f00b204e9800998ecf8427e"},
        {"The quick brown fox jumps over the lazy dog", "nhB9nTcrtoJr2B01QqQZ1g==",
         "9e107d9d372bb6826bd81d3542a419d6"},
    };
    // Lives outside the loop, so state left over from one row would spoil the digest of the next.
    Md5Stream stream;
    for (const auto &c : cases) {
        Md5 d = md5(c.data);
        EXPECT_EQ(base64Encode(asBytes(d)), c.base64) << c.data;
        EXPECT_EQ(hexLower(asBytes(d)), c.hex) << c.data;
        // Fed in uneven pieces; the same stream is reused after each finish.
        for (size_t at = 0, step = 1; at < c.data.size(); at += step, ++step)
            stream.update(c.data.data() + at, std::min(step, c.data.size() - at));
        // "abc" went in as 1 and then 2 bytes (at runs 0, 1, 3). For the empty row the loop does
        // not run, so this finishes a stream that got no update.
        EXPECT_EQ(stream.finish(), d) << c.data;
    }
}

TEST(Digest, HmacSha1) {
    struct Case {
        std::string key, data, hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"key", "The quick brown fox jumps over the lazy dog", "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9"},
        // A key longer than the block is hashed first.
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    };
    for (const auto &c : cases) {
        auto mac = hmacSha1(c.key, c.data);
        EXPECT_EQ(hexLower({reinterpret_cast<const char *>(mac.data()), mac.size()}), c.hex) << c.data;
        // The pre-keyed form gives the same MAC, and again for a second message.
        HmacSha1Key keyed(c.key);
        for (int twice = 0; twice < 2; ++twice) {
            auto again = keyed.mac(c.data);
            EXPECT_EQ(hexLower({reinterpret_cast<const char *>(again.data()), again.size()}), c.hex) << c.data;
        }
    }
}

TEST(Digest, Base64RoundTrips) {
    struct Case {
        std::string raw, text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"}, {std::string("\0\0", 2), "AAA="},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(base64Encode(c.raw), c.text);
        EXPECT_EQ(base64Decode(c.text), c.raw) << c.text;
    }
    std::string all;
    // 256 bytes are 85 groups of three and one byte over, so the text in between ends in "==".
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Digest, Base64RefusesWhatIsNotStrictBase64) {
    // "Zh==" and "Zm9=" have the right shape but set bits that the padding leaves unused: 'g' is
    // 100000, while 'h' is 100001.
    for (const char *bad : {"Zg", "Zg=", "Zm9vY", "Zm9v\n", " Zm9v", "Zm9-", "Zm$v", "=Zg=", "Z===",
                            "====", "Zg==Zg==", "Zh==", "Zm9=", "Zg=a"})
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

TEST(Digest, Hex) {
    // The length is given because the first byte is zero, which would end a C string at once.
    std::string bytes("\x00\x0f\xa5\xff", 4);
    EXPECT_EQ(hexUpper(bytes), "000FA5FF");
    EXPECT_EQ(hexLower(bytes), "000fa5ff");
    EXPECT_EQ(hexUpper(""), "");
}

}  // namespace
}  // namespace vrel::wire
