# Link checks of libvorda.so.

# Every symbol of the library must be defined by its own objects or by the libraries it links.
# A sanitizer build leaves its runtime's symbols to the executable, so the check is off there.
option(VORDA_NO_UNDEFINED "Link libvorda.so with -Wl,--no-undefined" ON)
if(VORDA_NO_UNDEFINED AND NOT VORDA_SANITIZE)
  target_link_options(vorda PRIVATE -Wl,--no-undefined)
endif()
