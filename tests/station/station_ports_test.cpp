// brontal-station --list, on a device tree of the test's own: the same lister
// as brontal's help after a failed open, pointed at the tree by a function.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "port_help.h"
#include "run_program.h"
#include "station_system.h"

namespace {

namespace fs = std::filesystem;

// Opens a temporary stream, truncating any existing file; the stream is flushed and closed at the
// end of the statement, and write errors go unchecked.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// --list on a device tree made here: a USB adapter with its stable name, held
// by this test; a built-in UART; a reserved ttyS without one, left out.
TEST(StationPorts, ListsThePortsOfASysfsTree) {
    std::string tmpl = (fs::temp_directory_path() / "brontal-station-ports-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place, which is why tmpl is a mutable string; the
    // returned name becomes the tree's parent folder.
    const std::string dir = mkdtemp(tmpl.data());
    const test_support::pty_pair pty = test_support::open_pty();
    struct stat info {};
    // The pty's st_rdev is written below as ttyUSB0's dev number, so the fake adapter stands for
    // the real pty that the holder opens.
    ASSERT_EQ(stat(pty.device_path.c_str(), &info), 0);
    // Held by another process: the lister leaves its own out.
    std::array<int, 2> ready{};
    // The child writes one byte on this pipe once its open has been tried, so the listing cannot
    // run before the pty is held.
    ASSERT_EQ(pipe(ready.data()), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int held = open(pty.device_path.c_str(), O_RDWR | O_NOCTTY);
        (void)!write(ready[1], held >= 0 ? "y" : "n", 1);
        // pause keeps the descriptor open until the SIGKILL further down; _exit leaves without
        // running the parent's exit handlers.
        pause();
        _exit(0);
    }
    char opened = 0;
    // An 'n' means the child's open failed, and the test stops here instead of expecting a holder
    // that does not exist.
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    ASSERT_EQ(opened, 'y');

    const fs::path root = dir + "/root";
    const fs::path usb = root / "sys/devices/pci0000:00/usb1/1-2";
    const fs::path port = usb / "1-2:1.0/ttyUSB0";
    fs::create_directories(port / "tty/ttyUSB0");
    fs::create_directories(root / "sys/bus/usb-serial/drivers/ftdi_sio");
    fs::create_directories(root / "sys/class/tty");
    fs::create_directories(root / "dev/serial/by-id");
    write_text((usb / "idVendor").string(), "0403\n");
    write_text((usb / "idProduct").string(), "6001\n");
    write_text((usb / "manufacturer").string(), "FTDI\n");
    write_text((usb / "product").string(), "FT232R USB UART\n");
    write_text((usb / "serial").string(), "A50285BI\n");
    // The six ".." climb from the ttyUSB0 folder back to sys, so the link resolves inside the
    // tree; its last part, ftdi_sio, is the driver the listing shows.
    fs::create_directory_symlink("../../../../../../bus/usb-serial/drivers/ftdi_sio", port / "driver");
    // Written as "major:minor", the same form used for the UART's dev files below.
    write_text((port / "tty/ttyUSB0/dev").string(),
               std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev)) + "\n");
    fs::create_directory_symlink(port / "tty/ttyUSB0", root / "sys/class/tty/ttyUSB0");
    fs::create_directory_symlink(port, port / "tty/ttyUSB0/device");
    // Resolves from dev/serial/by-id to dev/ttyUSB0; the listing shows this link both as the port
    // and as its stable name.
    fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    // The UART's driver sits above the serial core's "port" and "ctrl" devices.
    const fs::path uart = root / "sys/devices/platform/serial8250";
    const std::pair<fs::path, const char*> drivers[] = {
        {uart, "platform/drivers/serial8250"},
        {uart / "serial8250:0", "serial-base/drivers/ctrl"},
        {uart / "serial8250:0/serial8250:0.0", "serial-base/drivers/port"}};
    for (const auto& [device, driver] : drivers) {
        fs::create_directories(device);
        fs::create_directories(root / "sys/bus" / driver);
        fs::create_directory_symlink(root / "sys/bus" / driver, device / "driver");
    }
    // ttyS0 gets type 4; ttyS1 has type 0 and tty1 has no device link, and neither of them appears
    // in the expected listing.
    for (const char* name : {"ttyS0", "ttyS1", "tty1"}) {
        const fs::path tty = uart / "tty" / name;
        fs::create_directories(tty);
        // Each ttyS links to the deepest device, the serial core's "port", so the lister must walk
        // up past "ctrl" to reach serial8250.
        if (std::string(name) != "tty1") fs::create_directory_symlink(drivers[2].first, tty / "device");
        write_text((tty / "type").string(), std::string(name) == "ttyS0" ? "4\n" : "0\n");
        write_text((tty / "dev").string(), "4:64\n");
        fs::create_directory_symlink(tty, root / "sys/class/tty" / name);
    }

    platform::posix::set_system_root(root.c_str());
    testing::internal::CaptureStdout();
    station::list_ports();
    const std::string listed = testing::internal::GetCapturedStdout();
    // Reset right after the listing, so the redirected root does not outlast this call.
    platform::posix::set_system_root("");
    // The name the system gives the holder: under qemu-user, the emulator's.
    std::string holder_name;
    // comm is read before the kill, while the holder's /proc entry still exists.
    std::getline(std::ifstream("/proc/" + std::to_string(holder) + "/comm"), holder_name);
    kill(holder, SIGKILL);
    // Reaps the child so that no zombie is left behind.
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    close(pty.master);
    fs::remove_all(dir);
    // Only ttyS0 and ttyUSB0 are expected, in that order, and the holder is named by the comm and
    // pid read above.
    EXPECT_EQ(listed,
              "/dev/ttyS0\n"
              "  port:        1 or /dev/ttyS0\n"
              "  driver:      serial8250\n"
              "  in use:      no\n"
              "/dev/ttyUSB0\n"
              "  port:        /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
              "  stable name: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
              "  driver:      ftdi_sio\n"
              "  USB:         0403:6001 FTDI FT232R USB UART, serial number A50285BI\n"
              "  in use:      yes, by " +
                  holder_name + " (pid " + std::to_string(holder) + ")\n");
}

}  // namespace
