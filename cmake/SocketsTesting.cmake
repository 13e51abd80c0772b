# GoogleTest for the test suite, and running the tests of a cross build.

# sockets_find_gtest(OUT): OUT is true where GoogleTest is found. The installed package where
# there is one. A cross build has none for its target, so there GoogleTest is built from its
# source, which Debian's package googletest installs in /usr/src/googletest;
# SOCKETS_GTEST_SOURCE_DIR names another copy.
function(sockets_find_gtest out)
    find_package(GTest QUIET)
    if(GTest_FOUND)
        set(${out} TRUE PARENT_SCOPE)
        return()
    endif()
    set(SOCKETS_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
        "GoogleTest source tree, built when no installed GoogleTest package is found")
    if(EXISTS ${SOCKETS_GTEST_SOURCE_DIR}/CMakeLists.txt)
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# sockets_setup_testing(): GoogleTest as sockets_find_gtest found it, for the suites to link
# GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main; and the emulator of a cross
# build.
macro(sockets_setup_testing)
    find_package(GTest QUIET)
    if(NOT GTest_FOUND)
        message(STATUS "Building GoogleTest from ${SOCKETS_GTEST_SOURCE_DIR}")
        set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with this project" FORCE)
        # SYSTEM: its headers raise no warnings in the suites; EXCLUDE_FROM_ALL: only what they use.
        add_subdirectory(${SOCKETS_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                         EXCLUDE_FROM_ALL SYSTEM)
    endif()

    if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
        # Test executables run under the emulator; their cases are listed when ctest starts, not at
        # build time, so a build does not wait for the emulator.
        set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
        # Before ctest lists any cases, let the emulator prepare itself (Wine sets up its prefix).
        set(prepare ${CMAKE_BINARY_DIR}/prepare_emulator.cmake)
        file(WRITE ${prepare}
             "execute_process(COMMAND \"${CMAKE_CROSSCOMPILING_EMULATOR}\" --prepare\n"
             "                RESULT_VARIABLE result)\n"
             "if(NOT result EQUAL 0)\n"
             "    message(WARNING \"The test emulator could not prepare itself: \${result}\")\n"
             "endif()\n")
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${prepare})
    endif()
endmacro()
