// Objects the library did not write, or whose header lies: a stored object shorter than
// its header declares, a container with a method byte no decoder knows, and a tiny
// payload declaring a file of 2^31 - 9 bytes. None becomes a good file: every command
// that reads one fails with exit status 3 and leaves no file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace vrel::clitest;

// A container header: magic, version 1, the method byte, the declared length (LE).
std::string header(uint8_t method, uint32_t declared) {
    std::string out = {'\xD0', '\xCF', '\x01', static_cast<char>(method)};
    for (int i = 0; i < 4; ++i) out += static_cast<char>((declared >> (8 * i)) & 0xFF);
    return out;
}

TEST_F(CliTest, ALyingOrForeignObjectNeverBecomesAFile) {
    const struct {
        const char *name;
        std::string bytes;
    } objects[] = {
        {"short", header(0, 50) + "12345"},
        {"unknown-method", header(9, 5) + "hello"},
        {"huge-lz4", header(1, 0x7FFFFFF7u) + std::string(40, '\x11')},
        {"huge-zstd", header(2, 0x7FFFFFF7u) + std::string(40, '\x11')},
    };
    vrel::testing::SignedClient client(*server_);
    for (const auto &object : objects) {
        SCOPED_TRACE(object.name);
        const std::string k = key(std::string(object.name) + "/obj");
        ASSERT_EQ(client.put("demo", k, object.bytes).status, 200);

        RunResult cat = vrel({"cat", k});
        EXPECT_EQ(cat.status, kService) << cat.err;
        EXPECT_EQ(cat.out, "") << "nothing of it reaches standard output";

        TempDir dir;
        RunResult get = vrel({"get", k, dir.file("one")});
        EXPECT_EQ(get.status, kService) << get.err;
        RunResult tree = vrel({"get", "-r", key(object.name), dir.file("tree")});
        EXPECT_EQ(tree.status, kService) << tree.err;
        EXPECT_NE(tree.err.find("1 failed"), std::string::npos) << tree.err;
        RunResult sync = vrel({"sync", remote(key(object.name)), dir.file("synced")});
        EXPECT_EQ(sync.status, kService) << sync.err;
        // Nothing at all is left: no file, no temporary one.
        std::vector<std::string> left;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path()))
            if (!entry.is_directory()) left.push_back(entry.path().string());
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

}  // namespace
