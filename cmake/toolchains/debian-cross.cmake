# What the per-architecture toolchain files share: Debian 12's cross
# compiler for QM_CROSS_TRIPLE, the target's libraries in a sysroot made by
# tools/cross_sysroot.sh, and qemu-user to run what was built (the test
# binaries, and gtest's discovery of their tests).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/<arch>.cmake -DQM_SYSROOT=<folder> ...
# QM_SYSROOT may come from the environment instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QM_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${QM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QM_CROSS_TRIPLE}-g++)

if(NOT QM_SYSROOT)
  set(QM_SYSROOT "$ENV{QM_SYSROOT}")
endif()
if(NOT QM_SYSROOT OR NOT EXISTS "${QM_SYSROOT}/usr/include")
  message(FATAL_ERROR "QM_SYSROOT must name the ${QM_CROSS_TRIPLE} sysroot that "
                      "tools/cross_sysroot.sh makes (got '${QM_SYSROOT}')")
endif()
# try_compile projects read this file again and need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_SYSROOT)
set(CMAKE_SYSROOT ${QM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QM_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${QM_SYSROOT}/usr/lib/${QM_CROSS_TRIPLE}/pkgconfig:${QM_SYSROOT}/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_CROSS_QEMU} -L ${QM_SYSROOT})
