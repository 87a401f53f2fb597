// One-level listings against the local server, in a bucket of 100,000 keys: a directory's
// level costs that level's pages only, whatever lies beside or below it, and the page
// form walks a directory of 50,000 keys a page per call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

constexpr int kDirectObjects = 1500;  // big/target/o00000 ...
constexpr int kSubdirectories = 500;  // big/target/s000/, two keys each
constexpr int kDeep = 50000;          // big/target/deep/k00000 ...
// Beside the target, before and after it in byte order, so a flat listing would page
// through them: 100,000 keys in all (the directory's marker big/target/ besides).
constexpr int kBeside = 100000 - kDirectObjects - 2 * kSubdirectories - kDeep;

std::string numbered(const char *format, int i) {
    char text[64];
    std::snprintf(text, sizeof text, format, i);
    return text;
}

std::vector<std::string> allKeys() {
    std::vector<std::string> keys;
    keys.reserve(100001);
    keys.push_back("big/target/");
    for (int i = 0; i < kDirectObjects; ++i) keys.push_back(numbered("big/target/o%05d", i));
    for (int i = 0; i < kSubdirectories; ++i) {
        keys.push_back(numbered("big/target/s%03d/a", i));
        keys.push_back(numbered("big/target/s%03d/b/c", i));
    }
    for (int i = 0; i < kDeep; ++i) keys.push_back(numbered("big/target/deep/k%05d", i));
    for (int i = 0; i < kBeside; ++i) keys.push_back(numbered(i % 2 ? "big/a/%06d" : "big/z/%06d", i));
    return keys;
}

class Level : public E2E {
protected:
    // Stored once for the program, by four file systems at once.
    static void SetUpTestSuite() {
        const std::vector<std::string> keys = allKeys();
        const int threads = 4;
        std::vector<int> failures(threads, 0);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                OssFileSystem *fs = vrelCreateTokenOSSFS(server().endpoint().c_str(), kKey.id.c_str(),
                                                         kKey.secret.c_str(), nullptr, "level");
                if (fs == nullptr) {
                    failures[t] = 1;
                    return;
                }
                for (size_t i = static_cast<size_t>(t); i < keys.size(); i += threads) {
                    const std::string &k = keys[i];
                    const int32_t r = k.back() == '/' ? vrelCreateDirectory(fs, k.c_str())
                                                      : vrelStoreEmptyFile(fs, k.c_str());
                    if (r != 0) ++failures[t];
                }
                vrelCloseFS(fs);
            });
        }
        for (std::thread &w : workers) w.join();
        for (int f : failures) ASSERT_EQ(f, 0) << "the bucket could not be filled";
    }

    // The listing requests the server saw since the journal was cleared.
    std::vector<vrel::testing::JournalEntry> listings() {
        std::vector<vrel::testing::JournalEntry> out;
        for (const auto &e : journal())
            if (e.method == "GET" && e.query.find("prefix=") != std::string::npos) out.push_back(e);
        return out;
    }
};

// "o:" an object, "d:" a directory, then the name.
std::vector<std::string> shown(const VrelDirEntry *entries, int32_t count) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; ++i)
        out.push_back(std::string(entries[i].kind == VREL_ENTRY_DIRECTORY ? "d:" : "o:") + entries[i].name);
    return out;
}

TEST_F(Level, ADirectorysLevelCostsItsOwnPagesOnly) {
    OssFileSystem *fs = open("level");
    ASSERT_NE(fs, nullptr);
    std::vector<std::string> expected;
    for (int i = 0; i < kSubdirectories; ++i) expected.push_back(numbered("d:big/target/s%03d/", i));
    expected.insert(expected.begin(), "d:big/target/deep/");
    for (int i = 0; i < kDirectObjects; ++i) expected.push_back(numbered("o:big/target/o%05d", i));
    std::sort(expected.begin(), expected.end(),
              [](const std::string &a, const std::string &b) { return a.substr(2) < b.substr(2); });

    server().control().clearJournal();
    int32_t count = 0;
    VrelDirEntry *level = vrelListLevel(fs, "big/target/", &count, VREL_LIST_NAME | VREL_LIST_SIZE | VREL_LIST_MTIME);
    ASSERT_NE(level, nullptr) << lastError();
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(shown(level, count), expected) << "the directory's own marker is not in its level";
    for (int32_t i = 0; i < count; ++i) {
        if (level[i].kind == VREL_ENTRY_OBJECT) {
            EXPECT_EQ(level[i].size, 8) << level[i].name;  // an empty file's container
            EXPECT_GT(level[i].mtime, 0) << level[i].name;
        }
    }
    vrelFreeDirEntries(level, count);

    // 2,001 entries: three pages of at most 999, each asked with the delimiter, and no
    // request for the 97,999 keys below or beside the level.
    const auto pages = listings();
    ASSERT_EQ(pages.size(), 3u);
    for (const auto &p : pages) {
        EXPECT_NE(p.query.find("prefix=big%2Ftarget%2F"), std::string::npos) << p.query;
        EXPECT_NE(p.query.find("delimiter=%2F"), std::string::npos) << p.query;
        EXPECT_NE(p.query.find("max-keys=999"), std::string::npos) << p.query;
    }

    // A maximum asks for no more than it needs: the directory's marker takes a place on
    // the first page of 10, so one more entry is asked for after it.
    server().control().clearJournal();
    count = 10;
    level = vrelListLevel(fs, "big/target/", &count, VREL_LIST_NAME);
    EXPECT_EQ(shown(level, count), std::vector<std::string>(expected.begin(), expected.begin() + 10));
    vrelFreeDirEntries(level, count);
    const auto limited = listings();
    ASSERT_EQ(limited.size(), 2u);
    EXPECT_NE(limited[0].query.find("max-keys=10"), std::string::npos) << limited[0].query;
    EXPECT_NE(limited[1].query.find("max-keys=1&"), std::string::npos) << limited[1].query;

    // A level with nothing in it, and a directory with only its marker: empty, no message.
    ASSERT_EQ(vrelCreateDirectory(fs, "big/empty"), 0);
    for (const char *prefix : {"big/none/", "big/empty/"}) {
        count = 0;
        EXPECT_EQ(vrelListLevel(fs, prefix, &count, VREL_LIST_NAME), nullptr) << prefix;
        EXPECT_EQ(count, 0);
        EXPECT_EQ(lastError(), "");
    }
}

// The page form walks 50,000 keys a page per call, each call one request that starts
// where the last one ended.
TEST_F(Level, ThePageFormWalksALargeDirectoryAPagePerRequest) {
    OssFileSystem *fs = open("level");
    ASSERT_NE(fs, nullptr);
    server().control().clearJournal();
    int seen = 0, calls = 0;
    bool inOrder = true;
    char *marker = nullptr;
    do {
        int32_t count = 0;
        char *next = nullptr;
        VrelDirEntry *page = vrelListLevelPage(fs, "big/target/deep/", marker, &count, VREL_LIST_NAME, &next);
        ++calls;
        ASSERT_EQ(lastError(), "");
        ASSERT_LE(count, 999);
        for (int32_t i = 0; i < count; ++i) {
            inOrder = inOrder && page[i].kind == VREL_ENTRY_OBJECT && page[i].name == numbered("big/target/deep/k%05d", seen);
            ++seen;
        }
        vrelFreeDirEntries(page, count);
        if (next != nullptr) {
            EXPECT_STREQ(next, numbered("big/target/deep/k%05d", seen - 1).c_str());
        }
        if (marker != nullptr) VREL_FREE(marker);
        marker = next;
        ASSERT_LT(calls, 100) << "the walk must end";
    } while (marker != nullptr);
    EXPECT_EQ(seen, kDeep);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(calls, (kDeep + 998) / 999);
    const auto pages = listings();
    ASSERT_EQ(static_cast<int>(pages.size()), calls) << "one request per call";
    EXPECT_NE(pages[1].query.find("marker=big%2Ftarget%2Fdeep%2Fk00998"), std::string::npos) << pages[1].query;
}

}  // namespace
}  // namespace vrel::e2e
