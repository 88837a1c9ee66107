# The part of the Linux cross toolchain files that only the target triplet
# changes. qemu-user runs the tests; binfmt_misc is not needed.
set(CMAKE_CXX_COMPILER ${BRONTAL_TRIPLET}-g++)
set(CMAKE_C_COMPILER ${BRONTAL_TRIPLET}-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/${BRONTAL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

string(REGEX REPLACE "-.*" "" qemu_arch ${BRONTAL_TRIPLET})
find_program(BRONTAL_QEMU NAMES qemu-${qemu_arch} qemu-${qemu_arch}-static)
if(BRONTAL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRONTAL_QEMU} -L /usr/${BRONTAL_TRIPLET})
endif()
