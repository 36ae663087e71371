# Cross build for 32-bit ARM (hard-float, Debian's arm-linux-gnueabihf): long, pointers, size_t,
# time_t and off_t are 32 bits there. Libraries and headers come from Debian's multiarch paths
# (/usr/lib/arm-linux-gnueabihf, /usr/include/arm-linux-gnueabihf), installed as <pkg>:armhf.
# Test executables run through qemu-arm-static, which ctest and test discovery use on their own;
# only a build of the tests needs it (tests/CMakeLists.txt), the library alone does not.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# CMAKE_LIBRARY_ARCHITECTURE makes find_library and find_package look in /usr/lib/arm-linux-gnueabihf
# before /usr/lib; the host's own libraries live in /usr/lib/x86_64-linux-gnu and are never seen.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)

# The emulator finds the target's loader and libraries through the multiarch paths by itself.
# Never give it -L (or QEMU_LD_PREFIX) pointing at a cross sysroot: every thread creation then
# crashes.
find_program(VORDA_ARMHF_EMULATOR qemu-arm-static)
if(VORDA_ARMHF_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORDA_ARMHF_EMULATOR})
endif()
