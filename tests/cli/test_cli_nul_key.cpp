// An object whose key holds a NUL byte, stored by anyone who can write to the bucket: the
// tool's listings, sizes, removals and copies of its prefix go on without it and leave it
// where it is, and a removal of the tree says it was left.
#include <gtest/gtest.h>

#include <string>

#include "cli_fixture.h"

namespace {

using namespace vrel::clitest;

TEST_F(CliTest, AKeyWithANulByteIsLeftOutAndLeftAlone) {
    const std::string base = key("nul/");
    const std::string nulKey = base + std::string("bad\0key", 7);
    vrel::testing::SignedClient client(*server_);
    ASSERT_EQ(client.put("demo", nulKey, "hidden").status, 200);
    put(base + "good", "1234");
    const std::string left =
        "vrel: rm -r " + base + ": 1 key under " + base + " could not be named (it holds a NUL byte) and was left\n";

    struct {
        const char *name;
        std::vector<std::string> args;
        std::string out;  // a part of standard output; empty: not checked
        int status = kOk;
        std::string err = {};  // a part of standard error; empty: not checked
    } cases[] = {
        {"ls", {"ls", base}, "good"},
        {"ls -R", {"ls", "-R", base}, base + "good"},
        {"du", {"du", base}, "12\t1\t" + base},
        {"cp -r", {"cp", "-r", base, key("nul-copy/")}, ""},
        // The good object goes; the one it cannot name is said to be left.
        {"rm -r", {"rm", "-r", base}, "", kSkipped, left},
        // A tree that lists as empty but holds such a key is no absent tree, -f or not.
        {"rm -r of what is left", {"rm", "-r", base}, "", kSkipped, left},
        {"rm -r -f of what is left", {"rm", "-r", "-f", base}, "", kSkipped, left},
    };
    for (const auto &c : cases) {
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << ": " << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out.find("bad"), std::string::npos) << c.name << " showed the NUL key: " << r.out;
    }
    // The copy holds the good object only; the NUL key is still where it was.
    EXPECT_EQ(client.get("demo", key("nul-copy/") + "good").status, 200);
    EXPECT_EQ(client.head("demo", key("nul-copy/") + std::string("bad\0key", 7)).status, 404);
    EXPECT_EQ(client.head("demo", base + "good").status, 404);
    EXPECT_EQ(client.get("demo", nulKey).body, "hidden");
}

}  // namespace
