#include "core/runtime_launch_guard.hpp"

#include "runtime/runtime.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;
using namespace pm::core;

namespace {

const std::string kExe(64, 'a');
const std::string kOther(64, 'b');

class LaunchGuardTest : public ::testing::Test {
protected:
    pm::test::ScopedRuntime runtime_{0.01};  // the 60 s window lasts 600 ms
    static void pass_window() { std::this_thread::sleep_for(700ms); }
    SdkChildAdmission admit_sdk_child(std::string_view identity) { return circuit_.admit(identity); }
    void settle_sdk_child(std::string_view identity, std::uint64_t epoch, SdkChildOutcome outcome,
                          std::optional<std::string> error_code = std::nullopt) {
        circuit_.settle(identity, epoch, outcome, std::move(error_code));
    }
    SdkChildCircuit circuit_;
};

} // namespace

TEST_F(LaunchGuardTest, RefusalOpensThenTrialsOncePerWindowUntilReady) {
    auto first = admit_sdk_child(kExe);
    EXPECT_TRUE(first.admitted);
    EXPECT_EQ(first.admission_epoch, 1u);
    EXPECT_EQ(first.retry_after_ms, 0u);
    EXPECT_EQ(admit_sdk_child(kExe).admission_epoch, 2u);

    auto launch = admit_sdk_child(kExe);
    settle_sdk_child(kExe, launch.admission_epoch, SdkChildOutcome::SpawnDenied, "EACCES");
    auto denied = admit_sdk_child(kExe);
    EXPECT_FALSE(denied.admitted);
    EXPECT_EQ(denied.error_code, "EACCES");
    EXPECT_GE(denied.retry_after_ms, 1u);
    EXPECT_LE(denied.retry_after_ms, 60000u);

    // A late success of a launch admitted before the refusal changes nothing.
    settle_sdk_child(kExe, first.admission_epoch, SdkChildOutcome::Ready);
    EXPECT_FALSE(admit_sdk_child(kExe).admitted);
    settle_sdk_child(kExe, launch.admission_epoch + 10, SdkChildOutcome::Released);
    EXPECT_FALSE(admit_sdk_child(kExe).admitted);

    pass_window();
    auto trial = admit_sdk_child(kExe);
    EXPECT_TRUE(trial.admitted);
    auto after_trial = admit_sdk_child(kExe);
    EXPECT_FALSE(after_trial.admitted);
    EXPECT_GT(after_trial.retry_after_ms, 40000u);  // a fresh window of about 60 s
    EXPECT_GT(after_trial.admission_epoch + trial.admission_epoch, 0u);

    settle_sdk_child(kExe, trial.admission_epoch, SdkChildOutcome::Ready);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(admit_sdk_child(kExe).admitted);
}

TEST_F(LaunchGuardTest, DefaultReasonAndOtherIdentities) {
    auto launch = admit_sdk_child(kExe);
    settle_sdk_child(kExe, launch.admission_epoch, SdkChildOutcome::SpawnDenied);
    EXPECT_EQ(admit_sdk_child(kExe).error_code, "EPERM");

    // Reports about a program the circuit does not track are ignored.
    settle_sdk_child(kOther, 999, SdkChildOutcome::Ready);
    EXPECT_FALSE(admit_sdk_child(kExe).admitted);

    // Another program is admitted at once and the circuit now tracks it, closed.
    EXPECT_TRUE(admit_sdk_child(kOther).admitted);
    EXPECT_TRUE(admit_sdk_child(kExe).admitted);
    EXPECT_TRUE(admit_sdk_child(kExe).admitted);
}
