# What `cmake --install` puts where:
#   bin/hidcfu                                 the command
#   lib/hidcfu/hidcfu_driver.so                the driver module it loads
#   lib/hidcfu/libhidcfu_platform.so           the platform the module and command link
#   share/man/man1/hidcfu.1                    the manual page (with help2man)
#   share/bash-completion/completions/hidcfu   bash completion
# The module and the platform library are private to the command, so they go
# into a folder of their own rather than the linker's search path; run paths
# relative to $ORIGIN let the installed tree be moved as a whole.
include(GNUInstallDirs)

set(HIDCFU_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/hidcfu)
# The module folder as seen from the command's folder, compiled into the
# session so the installed command finds its module without any setting.
file(RELATIVE_PATH HIDCFU_INSTALLED_MODULE_DIR
    /${CMAKE_INSTALL_BINDIR} /${HIDCFU_INSTALL_PRIVATE_LIBDIR})
target_compile_definitions(hidcfu_session
    PRIVATE HIDCFU_INSTALLED_MODULE_DIR="${HIDCFU_INSTALLED_MODULE_DIR}")

set_target_properties(hidcfu PROPERTIES
    INSTALL_RPATH "$ORIGIN/${HIDCFU_INSTALLED_MODULE_DIR}")
set_target_properties(hidcfu_module PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS hidcfu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS hidcfu_platform hidcfu_module
    LIBRARY DESTINATION ${HIDCFU_INSTALL_PRIVATE_LIBDIR})
