/*
 * Runs the wake lock against a fake bus that records each call and the inhibitors still active.
 * The tests follow a lock from acquiring to release, by destruction or by hand, with one service
 * or both on offer, and then the failures: a refusal, no service, no bus. The recorded calls show
 * which service was chosen.
 */
#include "fakes/inhibitor_fake.hpp"
#include "platform/wake_lock.hpp"

#include <gtest/gtest.h>

namespace platform = pm::platform;
using pm::test::InhibitorFake;

namespace {

TEST(SessionBusWakeLock, PrefersGnomesSessionManagerAndReleasesOnDestruction) {
    InhibitorFake bus(InhibitorFake::Services::Both);
    ASSERT_TRUE(bus.ready());
    // The length is spelled out because a plain literal would end at the NUL: 9 characters, the
    // NUL and 5 more make 15.
    auto held = platform::PlatformImpl::acquire({.address = bus.address()}, std::string("active AI\0 turn", 15));
    ASSERT_TRUE(held) << held.error();
    auto active = bus.active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active.begin()->first, (*held)->id());
    EXPECT_EQ(active.begin()->second, "active AI turn");  // the NUL is dropped
    EXPECT_EQ(bus.calls()[0].service, "gnome");
    EXPECT_EQ(bus.calls()[0].flags, 4u);  // suspend
    // Destroying the lock has to send the release itself; nothing else here asks for it.
    held->reset();
    EXPECT_TRUE(bus.active().empty());
    EXPECT_EQ(bus.calls().back().method, "Uninhibit");
}

TEST(SessionBusWakeLock, FallsBackOnPowerManagementAndReportsRefusals) {
    InhibitorFake bus(InhibitorFake::Services::PowerManagement);
    ASSERT_TRUE(bus.ready());
    auto held = platform::PlatformImpl::acquire({.address = bus.address()}, "pelloMarix force wake-lock");
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(bus.calls()[0].service, "freedesktop");
    ASSERT_TRUE((*held)->release());
    EXPECT_TRUE(bus.active().empty());
    // This service spells the method with a capital I, unlike the other one.
    EXPECT_EQ(bus.calls().back().method, "UnInhibit");
    ASSERT_TRUE((*held)->release());  // once only
    // One call to inhibit and one to release: the second release succeeded without reaching the
    // bus.
    EXPECT_EQ(bus.calls().size(), 2u);

    bus.refuse(true);
    auto refused = platform::PlatformImpl::acquire({.address = bus.address()}, "x");
    ASSERT_FALSE(refused);
    // The reason given by the service must survive into the error text.
    EXPECT_NE(refused.error().find("inhibiting is not allowed"), std::string::npos);
}

TEST(SessionBusWakeLock, FailsWithoutAnInhibitorOrWithoutABus) {
    {
        InhibitorFake bus(InhibitorFake::Services::None);
        ASSERT_TRUE(bus.ready());
        EXPECT_FALSE(platform::PlatformImpl::acquire({.address = bus.address()}, "x"));
    }
    // No address (or an empty one), and no runtime folder or none with a bus socket.
    for (const platform::SessionBusLocation& none_there : {platform::SessionBusLocation{},
                                                           platform::SessionBusLocation{std::string(), "/nonexistent"}}) {
        auto none = platform::PlatformImpl::acquire(none_there, "x");
        ASSERT_FALSE(none);
        EXPECT_NE(none.error().find("no session bus"), std::string::npos);
    }
}

} // namespace
