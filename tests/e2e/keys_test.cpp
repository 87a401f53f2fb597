// Keys that URLs and XML make hard: each reaches exactly its own object, as the server's
// journal shows, and comes back unchanged from a listing.
#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

struct KeyCase {
    std::string key;
    std::string path;  // the request path the server must see
};

TEST_F(E2E, AwkwardKeysReachExactlyTheirOwnObject) {
    // 2 + 1021 = 1023 bytes, the longest object name OSS accepts.
    std::string longKey = "k/" + std::string(1021, 'L');
    // Slashes stay as they are, while bytes outside ASCII are escaped one by one. A bare ? or #
    // would end the path, and a bare + may be read as a space.
    const KeyCase cases[] = {
        {"k/with space", "/demo/k/with%20space"},
        {"k/plus+sign", "/demo/k/plus%2Bsign"},
        {"k/100%", "/demo/k/100%25"},
        {"k/what?x=1", "/demo/k/what%3Fx%3D1"},
        {"k/hash#frag", "/demo/k/hash%23frag"},
        {"k/a&b", "/demo/k/a%26b"},
        {"k/\xC3\xA9t\xC3\xA9-\xE6\x97\xA5", "/demo/k/%C3%A9t%C3%A9-%E6%97%A5"},
        {"k/a/../b", "/demo/k/a/../b"},
        {"k/./x", "/demo/k/./x"},
        {"k/a//b", "/demo/k/a//b"},
        {longKey, "/demo/" + longKey},
    };
    OssFileSystem *fs = open();
    for (const KeyCase &c : cases) {
        server().control().clearJournal();
        // The content names its key, so a write that landed on another key's object shows when
        // that object is read.
        ASSERT_EQ(writeFile(fs, c.key, "content of " + c.key), 0) << c.key << ": " << lastError();
        auto j = journal();
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].path, c.path);
    }
    // Reads begin only after every write, so a later key that overwrote an earlier one is caught.
    // The 11 is the length of "content of " with its last space: k/a&b gives 5 + 11 = 16.
    for (const KeyCase &c : cases) {
        std::string got;
        EXPECT_EQ(readOnce(fs, c.key, got, 4096), static_cast<int32_t>(c.key.size() + 11)) << c.key;
        EXPECT_EQ(got, "content of " + c.key);
    }
    // Dot segments were not squashed on the way: these objects do not exist.
    for (const char *squashed : {"k/b", "k/x", "k/a/b"}) EXPECT_EQ(vrelExists(fs, squashed), 0) << squashed;

    int32_t count = 0;
    VrelFileInfo *info = vrelListDirectory(fs, "k/", &count);
    // Equal counts, with each key found below, leave no room for an extra or repeated entry.
    ASSERT_EQ(count, static_cast<int32_t>(std::size(cases)));
    std::vector<std::string> listed;
    for (int32_t i = 0; i < count; ++i) listed.push_back(info[i].name);
    vrelFreeFileInfo(info, count);
    for (const KeyCase &c : cases) EXPECT_NE(std::find(listed.begin(), listed.end(), c.key), listed.end()) << c.key;
    EXPECT_EQ(vrelDelete(fs, "k/", 1), 0);
    count = 0;
    EXPECT_EQ(vrelListDirectory(fs, "k/", &count), nullptr);
}

TEST_F(E2E, SecurityTokenOnlyWhenGiven) {
    OssFileSystem *withToken = open("demo", kTokenKey);
    OssFileSystem *without = open("demo", kKey);
    EXPECT_EQ(vrelCreateDirectory(withToken, "tok/a"), 0) << lastError();
    EXPECT_EQ(vrelCreateDirectory(without, "tok/b"), 0) << lastError();
    auto j = journal();
    // One request per call, in call order, so entry 0 belongs to the handle with the token.
    ASSERT_EQ(j.size(), 2u);
    EXPECT_TRUE(j[0].hasHeader("x-oss-security-token"));
    EXPECT_FALSE(j[1].hasHeader("x-oss-security-token"));
}

TEST_F(E2E, WrongCredentialsAreRefusedWithTheServicesMessage) {
    struct Case {
        vrel::testing::Credential key;
        const char *code;
    };
    const Case cases[] = {
        {{kKey.id, "not-the-secret-at-all-0123", ""}, "SignatureDoesNotMatch"},
        {{"no-such-key-id", kKey.secret, ""}, "InvalidAccessKeyId"},
    };
    for (const Case &c : cases) {
        // The service's own words for this refusal, asked for directly.
        vrel::testing::SignedClient direct(server().hostPort(), c.key);
        // Signed with the same wrong key, so the server refuses it for the same reason; its
        // message is then the one expected from the library.
        auto answer = direct.acl("demo", "cred/x");
        ASSERT_EQ(answer.errorCode(), c.code);
        std::string message = answer.xmlText("Message");
        ASSERT_FALSE(message.empty());

        OssFileSystem *fs = open("demo", c.key);
        EXPECT_EQ(vrelCreateDirectory(fs, "cred/x"), 403);
        EXPECT_EQ(lastError(), "Error code 403 : " + message);
        // In the second case the key id is wrong but the secret is the one from kKey, so the check
        // also covers a secret that is in use.
        EXPECT_EQ(lastError().find(c.key.secret), std::string::npos);
    }
}

}  // namespace
}  // namespace vrel::e2e
