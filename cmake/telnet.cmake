# libtelnet (Debian package libtelnet-dev): the telnet protocol's state
# machine under the line layer's telnet codec. Defines the imported target
# telnet::telnet.
find_path(LIBTELNET_INCLUDE_DIR libtelnet.h)
find_library(LIBTELNET_LIBRARY telnet)
if(NOT LIBTELNET_INCLUDE_DIR OR NOT LIBTELNET_LIBRARY)
  message(FATAL_ERROR "libtelnet not found: install the Debian package libtelnet-dev (make deps does it as root)")
endif()
add_library(telnet::telnet UNKNOWN IMPORTED)
set_target_properties(telnet::telnet PROPERTIES
  IMPORTED_LOCATION ${LIBTELNET_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBTELNET_INCLUDE_DIR})
