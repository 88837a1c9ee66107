# What an operator installs: a .deb of the programs, their man pages and the
# operator's guide on Linux, a .zip of brontal.exe, brontal-check.exe,
# brontal-station.exe and the guide as README.txt (CR LF line ends) on
# Windows. `make package` builds both. The developer's README.md stays in the
# repository.
set(CPACK_PACKAGE_NAME brontal)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "brontal developers")
set(CPACK_PACKAGE_CONTACT "brontal maintainers <maintainers@users.noreply.c-seed-50b63408.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update of a Quorvel device over a serial line")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME brontal-${PROJECT_VERSION}-win64)
  install(TARGETS brontal brontal-check brontal-station RUNTIME DESTINATION .)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/operator-guide.md readme)
  string(REPLACE "\r\n" "\n" readme "${readme}")
  string(REPLACE "\n" "\r\n" readme "${readme}")
  file(WRITE ${CMAKE_BINARY_DIR}/README.txt "${readme}")
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # dpkg would name the build machine's architecture; a cross build names its own.
  if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
    else()
      message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    # The target's libraries are those of Debian's cross toolchain, whose
    # shlibs and symbols name them with the architecture ("libc6:arm64",
    # "libgcc-s1-armhf-cross"): the package's Depends come from dpkg-shlibdeps
    # when cpack runs, with the plain names.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(shlibdeps_dir ${CMAKE_BINARY_DIR}/shlibdeps)
    file(WRITE ${shlibdeps_dir}/debian/control "Source: brontal\n\nPackage: brontal\nArchitecture: any\n")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/cross-depends.cmake CONTENT "\
execute_process(COMMAND dpkg-shlibdeps -O -l${CMAKE_FIND_ROOT_PATH}/lib -e$<TARGET_FILE:brontal> \
                -e$<TARGET_FILE:brontal-check> -e$<TARGET_FILE:brontal-station> \
                -e$<TARGET_FILE:quorvel-sim> WORKING_DIRECTORY ${shlibdeps_dir} \
                OUTPUT_VARIABLE depends RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR \"dpkg-shlibdeps failed\")
endif()
string(REGEX REPLACE \"^shlibs:Depends=|:${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}|-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-cross|\\n\" \"\"
       depends \"\${depends}\")
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"\${depends}\")
")
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cross-depends.cmake)
  endif()
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "brontal wakes the device's console, sends three text load files line by line\nand starts the programming step, with an exact message and exit code for\nevery failure. brontal-station runs one brontal per device, many at once,\nand writes a report of every update. quorvel-sim simulates the device on a\npseudo-terminal, so that an update can be rehearsed without hardware.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Debian wants man pages and the changelog compressed, reproducibly.
  set(compressed ${CMAKE_BINARY_DIR}/compressed)
  file(MAKE_DIRECTORY ${compressed})
  foreach(source ${CMAKE_BINARY_DIR}/man/brontal.1 ${CMAKE_BINARY_DIR}/man/brontal-check.1
                 ${CMAKE_BINARY_DIR}/man/brontal-station.1 ${CMAKE_BINARY_DIR}/man/quorvel-sim.1
                 ${PROJECT_SOURCE_DIR}/packaging/changelog)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${compressed}/${name}.gz
                       COMMAND gzip -9nc ${source} > ${compressed}/${name}.gz
                       DEPENDS ${source})
    list(APPEND compressed_files ${compressed}/${name}.gz)
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed_files})
  install(FILES ${compressed}/brontal.1.gz ${compressed}/brontal-check.1.gz ${compressed}/brontal-station.1.gz
                ${compressed}/quorvel-sim.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${compressed}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/operator-guide.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README)
endif()
include(CPack)
