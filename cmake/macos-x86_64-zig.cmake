# Cross-builds the tools for x86_64 macOS 11 with zig, the Intel half of the
# universal archive (make dist); otherwise as macos-arm64-zig.cmake. zig signs
# no x86_64 output, so the link leaves room for the signature that
# scripts/macho-sign adds.
include(${CMAKE_CURRENT_LIST_DIR}/macos-arm64-zig.cmake)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig-x86_64-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig-x86_64-c++)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-headerpad,0x1000")
