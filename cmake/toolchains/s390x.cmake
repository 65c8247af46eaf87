# 64-bit big-endian: the byte order of big-endian MIPS routers, on the one
# big-endian architecture Debian 12 carries.
set(QM_CROSS_TRIPLE s390x-linux-gnu)
set(QM_CROSS_PROCESSOR s390x)
set(QM_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
