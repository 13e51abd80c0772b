# Install rules, the exported CMake package and a pkg-config file: find_package(Sockets CONFIG)
# gives Sockets::sockets, which brings Sockets::logging and Threads along; where the TLS library
# was built, find_package(Sockets CONFIG COMPONENTS tls) gives Sockets::tls too, and OpenSSL.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SOCKETS_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sockets)

# sockets is built from the objects of sockets_core, not linked against it, so the object library
# stays out of the export set.
install(TARGETS sockets_logging sockets_sockets
    EXPORT SocketsTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The TLS library has an export set of its own, loaded only when its component is asked for, so
# that a user of the core needs no OpenSSL.
if(TARGET sockets_tls)
    set(SOCKETS_TLS_INSTALLED TRUE)
    install(TARGETS sockets_tls
        EXPORT SocketsTlsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    install(EXPORT SocketsTlsTargets
        NAMESPACE Sockets::
        FILE SocketsTlsTargets.cmake
        DESTINATION ${SOCKETS_PACKAGE_DIR})
else()
    set(SOCKETS_TLS_INSTALLED FALSE)
endif()
if(TARGET Server)
    install(TARGETS Server Client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT SocketsTargets
    NAMESPACE Sockets::
    FILE SocketsTargets.cmake
    DESTINATION ${SOCKETS_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SocketsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/SocketsConfig.cmake
    INSTALL_DESTINATION ${SOCKETS_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SocketsConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/SocketsConfig.cmake
    ${PROJECT_BINARY_DIR}/SocketsConfigVersion.cmake
    DESTINATION ${SOCKETS_PACKAGE_DIR})

# The same libraries for builds that do not use CMake: pkg-config --cflags --libs sockets.
set(SOCKETS_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH SOCKETS_PC_TO_PREFIX /prefix/${SOCKETS_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" SOCKETS_PC_TO_PREFIX "${SOCKETS_PC_TO_PREFIX}")
if(WIN32)
    set(SOCKETS_PC_SYSTEM_LIBS "-lws2_32 -pthread")
else()
    set(SOCKETS_PC_SYSTEM_LIBS "-pthread")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/sockets.pc.in ${PROJECT_BINARY_DIR}/sockets.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sockets.pc DESTINATION ${SOCKETS_PC_DIR})
if(SOCKETS_TLS_INSTALLED)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/sockets-tls.pc.in ${PROJECT_BINARY_DIR}/sockets-tls.pc
        @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/sockets-tls.pc DESTINATION ${SOCKETS_PC_DIR})
endif()
