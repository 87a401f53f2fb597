// A transfer that stalls beyond the stall timeout is abandoned with -995. The timeout is
// shortened through the layer's hidden knob, which is why this test links the library's
// objects statically.
#include "e2e/e2e_support.h"
#include "http/testing.h"

namespace vrel::e2e {
namespace {

using vrel::testing::Fault;

TEST_F(E2E, StalledTransferTimesOut) {
    vrel::http::setDefaultTimeoutsForTesting(2000, 1000);
    OssFileSystem *fs = open();
    ASSERT_EQ(writeFile(fs, "stall/obj", sampleData(200000, 1)), 0);
    vrelSetRetryTimes(2);
    server().control().addFault(Fault::stall(4000, Fault::When::MidBody).onOp("get").times(2));
    std::string got;
    EXPECT_EQ(readOnce(fs, "stall/obj", got, 200000), -1);
    EXPECT_EQ(lastError().rfind("Error code -995 : ", 0), 0u) << lastError();
    EXPECT_EQ(journal().size(), 3u);  // the put and two attempts
    vrel::http::setDefaultTimeoutsForTesting(0, 0);
}

}  // namespace
}  // namespace vrel::e2e
