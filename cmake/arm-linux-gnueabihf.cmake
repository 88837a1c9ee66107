# Cross-compiles for 32-bit ARM Linux (armhf) with Debian's cross toolchain;
# the tests run under qemu-user with the toolchain's libraries as the guest's
# root. The build where 32-bit long, size_t and time_t show.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(BRONTAL_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
