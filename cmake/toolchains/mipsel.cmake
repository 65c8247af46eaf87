# 32-bit little-endian MIPS (MT7621 and most other OpenWrt routers).
set(QM_CROSS_TRIPLE mipsel-linux-gnu)
set(QM_CROSS_PROCESSOR mipsel)
set(QM_CROSS_QEMU qemu-mipsel-static)
# Debian 12's 32-bit libraries were built with a 32-bit time_t.
set(QM_LIBRARY_TIME_BITS 32)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
