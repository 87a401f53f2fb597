// A transfer that stalls beyond the stall timeout is abandoned with -995. The timeout is
// shortened through the layer's hidden knob, which is why this test links the library's
// objects statically; only for the stalled read, so no other request of the test can be
// taken for stalled on a slow machine.
#include "e2e/e2e_support.h"
#include "http/testing.h"

namespace vrel::e2e {
namespace {

using vrel::testing::Fault;

TEST_F(E2E, StalledTransferTimesOut) {
    OssFileSystem *fs = open();
    ASSERT_EQ(writeFile(fs, "stall/obj", sampleData(200000, 1)), 0);
    vrelSetRetryTimes(2);
    server().control().addFault(Fault::stall(4000, Fault::When::MidBody).onOp("get").times(2));
    vrel::http::setDefaultTimeoutsForTesting(0, 1000);
    std::string got;
    EXPECT_EQ(readOnce(fs, "stall/obj", got, 200000), -1);
    vrel::http::setDefaultTimeoutsForTesting(0, 0);
    EXPECT_EQ(lastError().rfind("Error code -995 : ", 0), 0u) << lastError();
    EXPECT_EQ(journal().size(), 3u);  // the put and two attempts
}

}  // namespace
}  // namespace vrel::e2e
