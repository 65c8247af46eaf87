# 64-bit ARM (Filogic, Raspberry Pi class routers).
set(QM_CROSS_TRIPLE aarch64-linux-gnu)
set(QM_CROSS_PROCESSOR aarch64)
set(QM_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
