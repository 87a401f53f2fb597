// The main of every test program: GoogleTest's own, plus one rule of this suite. A
// fixture whose SetUpTestSuite fails (a server that does not start, say) makes
// GoogleTest skip the suite's tests, and CTest counts a skip as no failure; here such
// tests fail instead, so a suite that cannot set itself up turns the run red.
#include <gtest/gtest.h>

namespace {

class SuiteSetUpMustSucceed : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override {
        const ::testing::TestSuite *suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        if (suite && suite->ad_hoc_test_result().Failed())
            ADD_FAILURE() << "the test suite could not set itself up: see its failure above";
    }
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpMustSucceed);
    return RUN_ALL_TESTS();
}
