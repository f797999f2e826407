// Device add and cleanup through the loaded module: every row of device add's
// failure table, the image directory read, and what removal leaves behind.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/firmware_versions.h"
#include "platform/wdf/recording_device.h"
#include "platform/win32/faults.h"
#include "tests/support/module_fixture.h"
#include "trace/trace.h"

namespace hidcfu::testing {
namespace {

namespace faults = platform::faults;

// Drives device add and removal against a recorded lower device and checks three things: the
// status returned, the trace events in order, and what the host still holds. The fixture starts
// tracing, then loads the module, so the trace opens with the driver entry event that the shared
// helper strips off. Time comes from a clock the tests advance themselves, which lets them assert
// exact waits. Some tests arm a fault before adding the device; others vary the registry contents
// or the length of the image path. The failure table rebuilds the base fixture for each row
// instead of relying on the per-test set-up.
class DeviceLifecycleTest : public ModuleTest {
protected:
    // Tracing has to be on before the module loads, or the driver entry event that
    // events_after_entry expects at the front would be lost.
    void SetUp() override {
        ModuleTest::SetUp();
        start_trace();
        load_module();
        lower = std::make_shared<wdf::RecordingLowerDevice>();
    }

    // The events after the driver entry, which every test of this suite sees first.
    Numbers events_after_entry() const {
        Numbers numbers = trace_numbers();
        EXPECT_FALSE(numbers.empty());
        // The checks above do not stop the function, and front() or erase() on an empty vector is
        // undefined, so an empty trace is returned as it is.
        if (!numbers.empty()) {
            EXPECT_EQ(numbers.front(), TRACE_DRIVER_ENTRY);
            numbers.erase(numbers.begin());
        }
        return numbers;
    }

    std::shared_ptr<wdf::RecordingLowerDevice> lower;
};

TEST_F(DeviceLifecycleTest, ArrivalStartsTheWorkerAndRemovalEndsIt) {
    const auto added = add_device(lower);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    ASSERT_NE(added.device, 0u);
    EXPECT_EQ(host().interface_count(FIRMWARE_UPDATE_INTERFACE_GUID), 1u);

    // No HID collection below: the worker's discovery fails and it idles.
    run_for(ms(1000));
    ASSERT_TRUE(host().remove_device(added.device));
    // The clock still reads the 1000 ms that run_for advanced it by, so removal added no waiting
    // time of its own.
    EXPECT_EQ(platform::now(), ms(1000)) << "an idle worker ends at once on removal";

    // The two filtered lists below hold five events each and share the two cleanup events: 5 + 5 -
    // 2 = 8. A total of 8 therefore shows that nothing was traced outside them.
    EXPECT_EQ(events_after_entry().size(), 8u);
    EXPECT_EQ(trace_numbers(kDeviceEvents),
              (Numbers{TRACE_DEVICE_ADD_BEGIN, TRACE_DIRECTORY_READ, TRACE_DEVICE_ADD_END,
                       TRACE_CLEANUP_BEGIN, TRACE_CLEANUP_END}));
    // The stop event must fall between cleanup begin and end, which shows that the worker finishes
    // while cleanup is still running. Keeping this list apart from the device one leaves open
    // whether the worker starts before or after device add ends.
    EXPECT_EQ(trace_numbers(kWorkerEvents),
              (Numbers{TRACE_WORKER_START, TRACE_WORKER_DISCOVERY_FAILED, TRACE_CLEANUP_BEGIN,
                       TRACE_WORKER_STOP_EVENT, TRACE_CLEANUP_END}));
    EXPECT_EQ(trace_events(TRACE_DIRECTORY_READ).at(0).data(), text_bytes(image_directory()));
    EXPECT_EQ(trace_events(TRACE_DEVICE_ADD_END).at(0).data(), status_bytes(STATUS_SUCCESS));
    EXPECT_EQ(host().interface_count(FIRMWARE_UPDATE_INTERFACE_GUID), 0u);
}

// Each failing step of device add: the status it returns, the events it
// leaves in order, and a cleanup that has nothing to wait for.
TEST_F(DeviceLifecycleTest, EveryFailingStepReturnsItsStatusAndLeavesNothing) {
    struct Row {
        const char* name;
        const char* site; // fault site, or nullptr
        // Which call at the site fails, counted from 1. The three CreateEventW rows use 1, 2 and 3
        // to hit three separate creations.
        std::uint64_t nth;
        // False leaves the image path out of the registry, so that row fails without an injected
        // fault.
        bool seed_path;
        NTSTATUS status;
        Numbers events;
        // Must also appear in the row's events, because the loop reads the first such event with
        // at(0), which throws if there is none.
        std::uint16_t status_event; // the event carrying the status, or 0
    };
    // Numbers are in trace order, without the driver entry event. Rows that get past device
    // creation end in 36, 37; the first row has no device to clean up and stops at 27.
    const Row rows[] = {
        {"device not created",
         "WdfDeviceCreate",
         1,
         true,
         STATUS_INSUFFICIENT_RESOURCES,
         {26, 27},
         27},
        {"queue not created",
         "WdfIoQueueCreate",
         1,
         true,
         STATUS_INSUFFICIENT_RESOURCES,
         {26, 28, 36, 37},
         28},
        {"device key not opened",
         "WdfDeviceOpenRegistryKey",
         1,
         true,
         STATUS_INSUFFICIENT_RESOURCES,
         {26, 30, 36, 37},
         30},
        {"subkey not opened",
         "WdfRegistryOpenKey",
         1,
         true,
         STATUS_INSUFFICIENT_RESOURCES,
         {26, 30, 36, 37},
         30},
        {"no CFU subkey", nullptr, 0, false, STATUS_OBJECT_NAME_NOT_FOUND, {26, 30, 36, 37}, 30},
        {"stop event not created",
         "CreateEventW",
         1,
         true,
         STATUS_INSUFFICIENT_RESOURCES,
         {26, 31, 33, 36, 37},
         33},
        {"update event not created",
         "CreateEventW",
         2,
         true,
         STATUS_INSUFFICIENT_RESOURCES,
         {26, 31, 33, 36, 37},
         33},
        {"initialise event not created",
         "CreateEventW",
         3,
         true,
         STATUS_INSUFFICIENT_RESOURCES,
         {26, 31, 33, 36, 37},
         33},
        {"thread not created",
         "CreateThread",
         1,
         true,
         STATUS_INSUFFICIENT_RESOURCES,
         {26, 31, 32, 33, 36, 37},
         33},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own clock, trace and object count, so the base fixture is torn down
        // and set up again. Calling ModuleTest directly skips this class's SetUp, hence the
        // repeated trace start and module load. The last set-up is left for the framework's own
        // TearDown.
        ModuleTest::TearDown();
        ModuleTest::SetUp();
        start_trace();
        load_module();
        // Faults are armed only after loading, so a call made by the module load cannot use one
        // up.
        faults::reset();
        if (row.site != nullptr) {
            faults::reset();
            faults::fail_nth(row.site, row.nth);
        }
        const auto added =
            add_device(std::make_shared<wdf::RecordingLowerDevice>(),
                       row.seed_path ? std::optional(image_directory()) : std::nullopt);
        EXPECT_EQ(added.status, row.status);
        EXPECT_EQ(added.device, 0u);
        // Exactly one injection proves that the named site was reached and that no later call
        // failed as well.
        if (row.site != nullptr) {
            EXPECT_EQ(faults::injected(), 1u);
        }
        EXPECT_EQ(events_after_entry(), row.events);
        EXPECT_EQ(trace_events(row.status_event).at(0).data(), status_bytes(row.status));
        EXPECT_TRUE(trace_events(TRACE_WORKER_START).empty()) << "no worker ran";
        EXPECT_EQ(platform::now(), 0) << "the cleanup waited for nothing";
        EXPECT_EQ(host().live_object_count(), 1u) << "only the driver object is left";
        EXPECT_TRUE(host().devices().empty());
    }
}

// Unlike the steps in the table, a failed interface does not fail device add: the directory is
// still read and the status is success. The failure shows only in its trace event and in the
// interface being absent.
TEST_F(DeviceLifecycleTest, InterfaceFailureStillStartsTheDevice) {
    faults::reset();
    faults::fail_nth("WdfDeviceCreateDeviceInterface", 1);
    const auto added = add_device(lower);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    EXPECT_EQ(host().interface_count(FIRMWARE_UPDATE_INTERFACE_GUID), 0u);
    EXPECT_EQ(host().open_interface(FIRMWARE_UPDATE_INTERFACE_GUID).status,
              STATUS_OBJECT_NAME_NOT_FOUND);

    // Requests from above still go down.
    const auto forwarded = host().send_from_above(added.device, IOCTL_HID_GET_FEATURE, {}, 17);
    EXPECT_EQ(forwarded.status, STATUS_SUCCESS);

    EXPECT_EQ(trace_numbers(kDeviceEvents),
              (Numbers{TRACE_DEVICE_ADD_BEGIN, TRACE_INTERFACE_CREATE_FAILED, TRACE_DIRECTORY_READ,
                       TRACE_DEVICE_ADD_END}));
    EXPECT_EQ(trace_events(TRACE_INTERFACE_CREATE_FAILED).at(0).data(),
              status_bytes(STATUS_INSUFFICIENT_RESOURCES));
}

TEST_F(DeviceLifecycleTest, ImageDirectoryOfExactly128CharactersIsReadWhole) {
    std::u16string path(128, u'd');
    // Swaps three characters for three, so the length stays 128: the drive prefix plus 125
    // letters. Comparing the whole text afterwards would expose a cut-off path.
    path.replace(0, 3, u"C:\\");
    const auto added = add_device(lower, path);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    EXPECT_EQ(trace_events(TRACE_DIRECTORY_READ).at(0).data(), text_bytes(path));
}

TEST_F(DeviceLifecycleTest, ImageDirectoryLongerThan128CharactersIsRefused) {
    // One character over the limit, the other side of the boundary tested above. The path is
    // refused outright, not shortened.
    const std::u16string path(129, u'd');
    const auto added = add_device(lower, path);
    EXPECT_EQ(added.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(events_after_entry(), (Numbers{TRACE_DEVICE_ADD_BEGIN, TRACE_DIRECTORY_READ_FAILED,
                                             TRACE_CLEANUP_BEGIN, TRACE_CLEANUP_END}));
    EXPECT_EQ(trace_events(TRACE_DIRECTORY_READ_FAILED).at(0).data(),
              status_bytes(STATUS_BUFFER_OVERFLOW));
}

TEST_F(DeviceLifecycleTest, MissingPathValueUnderTheSubkeyIsRefused) {
    auto setup = device_setup(lower, std::nullopt);
    // A value under another name makes the CFU subkey exist, so opening it succeeds and the lookup
    // of the path value is what fails. The status matches the table's missing subkey row, but the
    // step is different.
    setup.registry.push_back({"CFU", "Other", std::u16string(u"C:\\fw")});
    const auto added = host().add_device(setup);
    EXPECT_EQ(added.status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(events_after_entry(), (Numbers{TRACE_DEVICE_ADD_BEGIN, TRACE_DIRECTORY_READ_FAILED,
                                             TRACE_CLEANUP_BEGIN, TRACE_CLEANUP_END}));
}

// A device that arrives again gets a fresh context and a fresh worker.
TEST_F(DeviceLifecycleTest, SecondArrivalGetsItsOwnWorker) {
    for (int arrival = 0; arrival < 2; ++arrival) {
        SCOPED_TRACE(arrival);
        const auto added = add_device(std::make_shared<wdf::RecordingLowerDevice>());
        ASSERT_EQ(added.status, STATUS_SUCCESS);
        // Gives the worker time to reach its failed discovery before removal, which the count of
        // two below depends on.
        run_for(ms(200));
        ASSERT_TRUE(host().remove_device(added.device));
    }
    // Both arrivals share one loaded module and one trace, so the counts add up: one of each event
    // per arrival.
    EXPECT_EQ(trace_events(TRACE_WORKER_START).size(), 2u);
    EXPECT_EQ(trace_events(TRACE_WORKER_STOP_EVENT).size(), 2u);
    EXPECT_EQ(trace_events(TRACE_WORKER_DISCOVERY_FAILED).size(), 2u);
}

// The fixture's own image directory goes into "Path", so it has to fit the
// driver's 128 characters whatever the test is called: a parameterised test
// can make its name far longer than that.
class LongNamedArrivalTest : public DeviceLifecycleTest,
                             public ::testing::WithParamInterface<int> {};

TEST_P(LongNamedArrivalTest, ArrivesWithTheFixturesImageDirectory) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Guards the test itself: with shorter names it would pass without exercising the limit.
    ASSERT_GT(std::string(info->test_suite_name()).size() + std::string(info->name()).size(), 128u);

    const auto added = add_device(lower);
    ASSERT_EQ(added.status, STATUS_SUCCESS);
    EXPECT_EQ(trace_events(TRACE_DIRECTORY_READ).at(0).data(), text_bytes(image_directory()));
    ASSERT_TRUE(host().remove_device(added.device));
}

INSTANTIATE_TEST_SUITE_P(AnyName, LongNamedArrivalTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& case_info) {
                             // The fixed text is 56 characters, so with 100 fillers and one digit
                             // this part alone is 157, already past 128. The parameter at the end
                             // keeps the two names distinct, as the framework requires.
                             return "ImageDirectoryNamedAfterThisTestWouldPassTheDriversLimit" +
                                    std::string(100, 'x') + std::to_string(case_info.param);
                         });

} // namespace
} // namespace hidcfu::testing
