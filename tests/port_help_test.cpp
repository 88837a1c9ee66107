// The help around an open on this system, on real devices (pseudo-terminals)
// and on /dev/serial and sysfs trees made by the tests.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "port_help.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// What body writes on standard error.
std::string stderr_of(const std::function<void()>& body) {
    std::fflush(stderr);
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) return "(no temporary file)";
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(sink), STDERR_FILENO);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(sink);
    return text;
}

struct usb_device {
    const char* port;  // 1-2: where it is plugged in
    const char* vendor;
    const char* product_id;
    const char* maker;    // null: the device does not say
    const char* product;  // null: the device does not say
};

// A system root of the test's own: /dev/serial and /sys as the kernel and
// udev lay them out, with only what a case puts there.
class SystemTree : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brontal-tree-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        platform::posix::set_system_root(root.c_str());
    }
    void TearDown() override {
        platform::posix::set_system_root("");
        if (pty.master >= 0) close(pty.master);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void file(const fs::path& path, const std::string& line) {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << line << "\n";
    }
    void link(const fs::path& path, const std::string& target) {
        fs::create_directories((root / path).parent_path());
        fs::create_symlink(target, root / path);
    }
    // A ttyUSB hangs below its port device, a ttyACM right below the USB
    // interface; either way the USB device is further up. Returns the tty's
    // folder under /sys/devices.
    fs::path usb_tty(const std::string& tty, const usb_device& usb) {
        const fs::path device = fs::path("sys/devices/pci0000:00/0000:00:14.0/usb1") / usb.port;
        file(device / "idVendor", usb.vendor);
        file(device / "idProduct", usb.product_id);
        if (usb.maker != nullptr) file(device / "manufacturer", usb.maker);
        if (usb.product != nullptr) file(device / "product", usb.product);
        const fs::path interface = device / (std::string(usb.port) + ":1.0");
        const bool acm = tty.rfind("ttyACM", 0) == 0;
        const fs::path parent = acm ? interface : interface / tty;
        const fs::path folder = parent / "tty" / tty;
        fs::create_directories(root / folder);
        link(folder / "device", acm ? "../../../" + std::string(usb.port) + ":1.0" : "../../../" + tty);
        link(fs::path("sys/class/tty") / tty, "../../" + folder.lexically_relative("sys").string());
        return folder;
    }
    // A ttyS as the 8250 driver makes it: below the device it was found on,
    // with the type the probe found (0: no UART there). The phantoms have a
    // device link and a driver too. type null: no type file.
    void serial_tty(const std::string& tty, const fs::path& device, const char* type) {
        const fs::path folder = device / "tty" / tty;
        fs::create_directories(root / folder);
        if (type != nullptr) file(folder / "type", type);
        link(folder / "device", "../..");
        if (!fs::is_symlink(root / device / "driver")) link(device / "driver", "/sys/bus/platform/drivers/serial8250");
        link(fs::path("sys/class/tty") / tty, "../../" + folder.lexically_relative("sys").string());
    }
    // Standard error of the help after an open that failed with error.
    std::string help(const char* device, platform::error_code error) {
        return stderr_of([&] { platform::print_open_help(device, error); });
    }

    fs::path root;
    test_support::pty_pair pty;
};

const usb_device ftdi{"1-2", "0403", "6001", "FTDI", "FT232R USB UART"};

TEST_F(SystemTree, AMissingPortListsTheStableNamesAndTheUsbDevicesInNaturalOrder) {
    link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
    link("dev/serial/by-id/usb-Example_Bridge_0001-if00", "../../ttyACM0");
    link("dev/serial/by-id/usb-Example_Absolute-if00", "/dev/ttyACM1");
    usb_tty("ttyUSB0", ftdi);
    usb_tty("ttyACM0", {"1-3", "1234", "5678", "Example", nullptr});
    usb_tty("ttyUSB10", {"1-4", "abcd", "0001", nullptr, "Bridge"});
    fs::create_directories(root / "sys/class/tty/ttyUSB2");  // no USB device to be found above it
    fs::create_directories(root / "sys/class/tty/ttyS0");
    fs::create_directories(root / "sys/class/tty/tty1");
    const std::string listing =
        "brontal: serial ports on this machine:\n"
        "  /dev/serial/by-id/usb-Example_Absolute-if00 -> /dev/ttyACM1\n"
        "  /dev/serial/by-id/usb-Example_Bridge_0001-if00 -> /dev/ttyACM0\n"
        "  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 -> /dev/ttyUSB0\n"
        "  /dev/ttyACM0: USB 1234:5678 Example\n"
        "  /dev/ttyUSB0: USB 0403:6001 FTDI FT232R USB UART\n"
        "  /dev/ttyUSB2\n"
        "  /dev/ttyUSB10: USB abcd:0001 Bridge\n";
    // A device node with no device behind it fails with ENXIO or ENODEV.
    for (const int error : {ENOENT, ENXIO, ENODEV}) EXPECT_EQ(help("/dev/ttyUSB1", error), listing) << error;
    for (const int error : {EIO, EINVAL}) EXPECT_EQ(help("/dev/ttyUSB1", error), "") << error;
}

TEST_F(SystemTree, AMissingPortWithNoPortAroundSaysSo) {
    fs::create_directories(root / "sys/class/tty/ttyS0");
    serial_tty("ttyS1", "sys/devices/platform/serial8250", "0");
    fs::create_directories(root / "sys/class/tty/console");
    const std::string none =
        "brontal: no serial port was found (nothing in /dev/serial/by-id, no ttyUSB or ttyACM, no ttyS with a "
        "UART)\n";
    EXPECT_EQ(help("/dev/ttyUSB0", ENOENT), none);
    fs::create_directories(root / "dev/serial/by-id");
    EXPECT_EQ(help("/dev/ttyUSB0", ENOENT), none);
}

// ttyS0 to ttyS3 are there on most PCs whether or not a UART is: only those
// with a probed UART are listed, with the port number that selects them.
TEST_F(SystemTree, AMissingPortListsTheUartsThatAreThereWithTheirPortNumbers) {
    const fs::path pnp = "sys/devices/pnp0/00:04";
    const fs::path phantoms = "sys/devices/platform/serial8250";
    serial_tty("ttyS0", pnp, "4");
    serial_tty("ttyS1", phantoms, "0");
    serial_tty("ttyS2", phantoms, "0");
    serial_tty("ttyS3", phantoms, nullptr);
    serial_tty("ttyS4", phantoms, "unknown");
    serial_tty("ttyS12", "sys/devices/pci0000:00/0000:00:16.3", "4");
    serial_tty("ttyS255", "sys/devices/pci0000:00/0000:00:16.4", "4");  // past what a number selects
    serial_tty("ttyS01", pnp, "4");                                     // no name of the kernel's
    usb_tty("ttyUSB0", ftdi);
    EXPECT_EQ(help("/dev/ttyS6", ENOENT),
              "brontal: serial ports on this machine:\n"
              "  /dev/ttyS0: UART, port number 1\n"
              "  /dev/ttyS12: UART, port number 13\n"
              "  /dev/ttyS255: UART\n"
              "  /dev/ttyUSB0: USB 0403:6001 FTDI FT232R USB UART\n");
}

// The advice after a good open, for a real device (a pseudo-terminal) that
// sysfs describes as a USB adapter with the given latency timer.
struct latency_case {
    const char* name;
    const char* timer;  // null: no latency_timer file
    bool driver_known;
    std::string advice;  // DEVICE stands for the device's path
};

void PrintTo(const latency_case& c, std::ostream* os) { *os << c.name; }

class LatencyTimer : public SystemTree, public testing::WithParamInterface<latency_case> {};

TEST_P(LatencyTimer, IsNamedOnceWhenAboveOneMillisecond) {
    const latency_case& c = GetParam();
    pty = test_support::open_pty();
    ASSERT_GE(pty.master, 0);
    struct stat info {};
    ASSERT_EQ(stat(pty.device_path.c_str(), &info), 0);
    const fs::path tty = usb_tty("ttyUSB0", ftdi);
    const std::string number = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    link(fs::path("sys/dev/char") / number, "../../" + tty.lexically_relative("sys").string());
    const fs::path port = tty.parent_path().parent_path();
    if (c.timer != nullptr) file(port / "latency_timer", c.timer);
    if (c.driver_known) link(port / "driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");

    std::string expected = c.advice;
    for (std::size_t at = expected.find("DEVICE"); at != std::string::npos; at = expected.find("DEVICE")) {
        expected.replace(at, 6, pty.device_path);
    }
    EXPECT_EQ(stderr_of([&] { platform::print_port_advice(pty.device_path.c_str()); }), expected);
}

const std::string lower =
    "brontal: lower it to 1 ms until the adapter is unplugged: "
    "sudo sh -c 'echo 1 > /sys/class/tty/ttyUSB0/device/latency_timer'\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, LatencyTimer,
    testing::Values(
        latency_case{"TheDefaultSixteen", "16", true,
                     "brontal: DEVICE: the adapter's latency timer is 16 ms; every line sent may wait that long for "
                     "its answer\n" +
                         lower +
                         "brontal: or for good, with this line in /etc/udev/rules.d/99-serial-latency.rules: "
                         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
                         "ATTR{latency_timer}=\"1\"\n"},
        latency_case{"TwoWithoutADriver", "2", false,
                     "brontal: DEVICE: the adapter's latency timer is 2 ms; every line sent may wait that long for "
                     "its answer\n" +
                         lower +
                         "brontal: or for good, with this line in /etc/udev/rules.d/99-serial-latency.rules: "
                         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", ATTR{latency_timer}=\"1\"\n"},
        latency_case{"AlreadyOne", "1", true, ""}, latency_case{"Zero", "0", true, ""},
        latency_case{"NotANumber", "16ms", true, ""}, latency_case{"NoTimer", nullptr, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemTree, NoAdviceForAPathThatIsNoDevice) {
    file("plain", "x");
    EXPECT_EQ(stderr_of([&] { platform::print_port_advice((root / "plain").c_str()); }), "");
    EXPECT_EQ(stderr_of([&] { platform::print_port_advice((root / "none").c_str()); }), "");
}

// Permission denied, as a user without access: the tests run as root, so a
// child gives up root for nobody's user and group first.
struct group_case {
    const char* name;
    mode_t mode;
    bool named_group;  // the device's group has a name (dialout), or is a bare number
    bool advice;
};

void PrintTo(const group_case& c, std::ostream* os) { *os << c.name; }

class PermissionDenied : public testing::TestWithParam<group_case> {};

TEST_P(PermissionDenied, NamesTheDevicesGroupWhenJoiningItHelps) {
    const group_case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the device to a group and then drop to nobody";
    const group* dialout = getgrnam("dialout");
    const gid_t gid = c.named_group && dialout != nullptr ? dialout->gr_gid : 4242;
    const std::string group_name = c.named_group && dialout != nullptr ? "dialout" : "4242";
    if (!c.named_group) {
        ASSERT_EQ(getgrgid(gid), nullptr) << "gid 4242 has a name here";
    }

    test_support::pty_pair pty = test_support::open_pty();
    ASSERT_GE(pty.master, 0);
    ASSERT_EQ(chown(pty.device_path.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(pty.device_path.c_str(), c.mode), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        const gid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(20);
        if (platform::serial_open(pty.device_path.c_str()) != platform::invalid_handle) _exit(21);
        if (platform::serial_error() != EACCES) _exit(22);
        platform::print_open_help(pty.device_path.c_str(), platform::serial_error());
        _exit(0);
    }
    close(out[1]);
    const std::string said = test_support::read_available(out[0], 20000);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    close(pty.master);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "cannot drop to nobody here";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "21: the open worked; 22: it failed for another reason";
    EXPECT_EQ(said, c.advice ? "brontal: the device belongs to group '" + group_name +
                                   "'; add yourself with 'sudo usermod -aG " + group_name + " $USER' and log in again\n"
                             : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PermissionDenied,
                         testing::Values(group_case{"TheGroupMayReadAndWrite", 0660, true, true},
                                         group_case{"AGroupWithoutAName", 0660, false, true},
                                         group_case{"OnlyTheOwnerMay", 0600, true, false},
                                         group_case{"TheGroupMayOnlyRead", 0640, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
