# Cross-compiles for 64-bit ARM Linux with Debian's cross toolchain; the tests
# run under qemu-user with the toolchain's libraries as the guest's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BRONTAL_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
