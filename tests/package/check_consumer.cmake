# Builds the consumer project against this build's library and runs it.
#   MODE=package       installs the build into a fresh prefix and uses find_package; then builds
#                      the same main.cpp with a plain compiler call and pkg-config's flags
#   MODE=subdirectory  uses add_subdirectory of the source tree
# Expects SOCKETS_SOURCE_DIR, SOCKETS_BUILD_DIR, WORK_DIR, GENERATOR, BUILD_TYPE, CXX_COMPILER,
# CXX_FLAGS and EXE_LINKER_FLAGS (the consumer is built with the flags of the library it links).
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

set(configure ${CMAKE_COMMAND} -S ${SOCKETS_SOURCE_DIR}/tests/package/consumer
    -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)

if(MODE STREQUAL "package")
    run(${CMAKE_COMMAND} --install ${SOCKETS_BUILD_DIR} --prefix ${prefix} --config ${BUILD_TYPE})
    foreach(file
            include/logging/logger.h
            include/sockets/sockets.h
            include/sockets/platform/platform.h
            lib/cmake/Sockets/SocketsConfig.cmake
            lib/cmake/Sockets/SocketsConfigVersion.cmake
            lib/pkgconfig/sockets.pc
            bin/Server
            bin/Client)
        if(NOT EXISTS ${prefix}/${file})
            message(FATAL_ERROR "not installed: ${file}")
        endif()
    endforeach()
    if(EXISTS ${prefix}/include/tests)
        message(FATAL_ERROR "test headers were installed")
    endif()
    run(${configure} -DCMAKE_PREFIX_PATH=${prefix})
    string(FIND "${output}" "from ${prefix}/" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "the package was not taken from ${prefix}:\n${output}")
    endif()
elseif(MODE STREQUAL "subdirectory")
    run(${configure} -DSOCKETS_SOURCE_DIR=${SOCKETS_SOURCE_DIR})
else()
    message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()

# Runs a consumer program and checks that it held its echo.
function(check_consumer program)
    execute_process(COMMAND ${program} TIMEOUT 60
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    message("${out}")
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${program} failed (${result})")
    endif()
    foreach(line "-- server accepted connection" "consumer rcvd: Hello from a consumer"
            "consumer: echo matched")
        string(FIND "${out}" "${line}" found)
        if(found EQUAL -1)
            message(FATAL_ERROR "${program}: output lacks '${line}'")
        endif()
    endforeach()
endfunction()

run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 2)
check_consumer(${WORK_DIR}/build/consumer)

if(MODE STREQUAL "package")
    # A build that does not use CMake: g++ main.cpp $(pkg-config --cflags --libs sockets).
    # Left out, with a message, where pkg-config is missing; .ci/run installs it.
    find_program(PKG_CONFIG pkg-config)
    if(NOT PKG_CONFIG)
        message("pkg-config is missing (apt-get install pkg-config): its build is left out")
        return()
    endif()
    set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
    run(${PKG_CONFIG} --cflags --libs sockets)
    string(STRIP "${output}" flags)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    separate_arguments(build_flags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
    run(${CXX_COMPILER} ${build_flags} ${SOCKETS_SOURCE_DIR}/tests/package/consumer/main.cpp
        ${flags} -o ${WORK_DIR}/consumer_pkg_config)
    check_consumer(${WORK_DIR}/consumer_pkg_config)
endif()
