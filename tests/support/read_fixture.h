// What the read tests over the service double share: a file's bytes of a fixed pattern,
// the container a flush stores for them, and a fixture run over both layers the seam
// allows (one that fills the caller's pieces, one that hands back pieces of its own),
// whose opened handles must close cleanly.
#ifndef VREL_TESTS_READ_FIXTURE_H
#define VREL_TESTS_READ_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oss/backend.h"
#include "support/backend_fixture.h"
#include "support/service_double.h"
#include "vrel.h"

namespace vrel::testing {

inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// The object this library stores for payload, by the encoder a flush uses.
inline std::string containerOf(const std::string &payload, int32_t type) {
    VrelBuffer in{static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(payload.size()),
                  reinterpret_cast<uint8_t *>(const_cast<char *>(payload.data()))};
    VrelBuffer *out = vrelBufferCompress(&in, type, 3);
    std::string bytes(reinterpret_cast<char *>(out->data), out->len);
    vrelBufferFree(out);
    return bytes;
}

class ReadHandleTest : public BackendTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        ServiceDouble::fillSuppliedPieces(GetParam());
    }
    void TearDown() override {
        for (OssFile *f : open_) EXPECT_EQ(ossCloseFile(f), 0);
        BackendTest::TearDown();
    }
    OssFile *open(int32_t flags = 0) {
        OssFile *f = ossOpenFile(fs_, "data/file.bin", flags, 0);
        EXPECT_NE(f, nullptr);
        open_.push_back(f);
        return f;
    }
    std::vector<OssFile *> open_;
};

inline std::string layerName(const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "SuppliedPiecesFilled" : "SuppliedPiecesLeftEmpty";
}

}  // namespace vrel::testing

#endif
