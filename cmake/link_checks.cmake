# Link checks of libvorda.so.

# Every symbol of the library must be defined by its own objects or by the libraries it links.
# Off until every source unit exists.
option(VORDA_NO_UNDEFINED "Link libvorda.so with -Wl,--no-undefined" OFF)
if(VORDA_NO_UNDEFINED)
  target_link_options(vorda PRIVATE -Wl,--no-undefined)
endif()
