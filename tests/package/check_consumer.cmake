# Builds the consumer project against the library and runs it.
#   MODE=package       installs this build into a fresh prefix and uses find_package; then builds
#                      the same main.cpp with plain compiler calls and pkg-config's flags: as C++20
#                      and as C++23, which it must keep, and as C++17, which must stop at the
#                      headers' message
#   MODE=installer     configures the source tree afresh as an installer on a machine with only a
#                      compiler and CMake would (no GoogleTest, Google Benchmark or doxygen, no
#                      flags of its own), builds and installs it, and uses find_package
#   MODE=subdirectory  uses add_subdirectory of the source tree
#   MODE=fetchcontent  uses FetchContent from the source tree
#   MODE=installed     uses the package installed on the system (the Debian package, from
#                      scripts/debian-package.sh) through find_package and pkg-config, and checks
#                      that the programs run on its shared libraries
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

function(require_text text what)
    string(FIND "${text}" "${what}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "lacks '${what}':\n${text}")
    endif()
endfunction()

# The value of __cplusplus that the compiler gives for a -std= flag.
function(standard_value flag out)
    run(${CXX_COMPILER} ${flag} -dM -E -x c++ /dev/null)
    if(NOT output MATCHES "#define __cplusplus ([0-9]+)L")
        message(FATAL_ERROR "no __cplusplus for ${flag}:\n${output}")
    endif()
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

if(MODE STREQUAL "installer")
    set(CXX_FLAGS "")
    set(EXE_LINKER_FLAGS "")
    set(BUILD_TYPE Release)
    set(library ${WORK_DIR}/library)
    run(${CMAKE_COMMAND} -S ${SOCKETS_SOURCE_DIR} -B ${library} -G ${GENERATOR}
        -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON
        -DSOCKETS_GTEST_SOURCE_DIR=${WORK_DIR}/no-googletest)
    foreach(part "the test suite" "the benchmarks" "the API reference")
        require_text("${output}" "Sockets: leaving out ${part}")
    endforeach()
    # Warnings stay warnings outside the project's own presets.
    file(READ ${library}/compile_commands.json commands)
    string(FIND "${commands}" "-Werror" found)
    if(NOT found EQUAL -1)
        message(FATAL_ERROR "an installer's build makes warnings errors:\n${commands}")
    endif()
    run(${CMAKE_COMMAND} --build ${library} --parallel 4)
    run(${CMAKE_COMMAND} --install ${library} --prefix ${prefix})
    set(SOCKETS_BUILD_DIR ${library})
endif()

set(configure ${CMAKE_COMMAND} -S ${SOCKETS_SOURCE_DIR}/tests/package/consumer
    -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)

if(MODE STREQUAL "installed")
    run(${configure} -DSOCKETS_VIA=package)
    require_text("${output}" "from /usr/lib/")
elseif(MODE STREQUAL "package" OR MODE STREQUAL "installer")
    if(MODE STREQUAL "package")
        run(${CMAKE_COMMAND} --install ${SOCKETS_BUILD_DIR} --prefix ${prefix}
            --config ${BUILD_TYPE})
    endif()
    foreach(file
            include/logging/logger.h
            include/logging/requires_cxx20.h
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
    run(${configure} -DSOCKETS_VIA=package -DCMAKE_PREFIX_PATH=${prefix})
    require_text("${output}" "from ${prefix}/")
elseif(MODE STREQUAL "subdirectory" OR MODE STREQUAL "fetchcontent")
    run(${configure} -DSOCKETS_VIA=${MODE} -DSOCKETS_SOURCE_DIR=${SOCKETS_SOURCE_DIR})
else()
    message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()

# Runs a consumer program and checks that it held its echo, compiled as the standard whose
# __cplusplus is `standard`.
function(check_consumer program standard)
    execute_process(COMMAND ${program} TIMEOUT 60
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    message("${out}")
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${program} failed (${result})")
    endif()
    foreach(line "-- server accepted connection" "consumer rcvd: Hello from a consumer"
            "consumer: echo matched" "consumer: __cplusplus ${standard}\n")
        require_text("${out}" "${line}")
    endforeach()
endfunction()

standard_value(-std=c++23 cxx23)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 2)
check_consumer(${WORK_DIR}/build/consumer ${cxx23})

if(MODE STREQUAL "package" OR MODE STREQUAL "installed")
    # A build that does not use CMake: g++ -std=c++20 main.cpp $(pkg-config --cflags --libs
    # sockets). Left out, with a message, where pkg-config is missing; .ci/run installs it.
    find_program(PKG_CONFIG pkg-config)
    if(NOT PKG_CONFIG)
        message("pkg-config is missing (apt-get install pkg-config): its build is left out")
        return()
    endif()
    if(MODE STREQUAL "package")
        set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
    endif()
    run(${PKG_CONFIG} --cflags --libs sockets)
    string(STRIP "${output}" flags)
    if(flags MATCHES "-std=")
        message(FATAL_ERROR "pkg-config's flags choose a language standard: ${flags}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    separate_arguments(build_flags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
    set(main ${SOCKETS_SOURCE_DIR}/tests/package/consumer/main.cpp)
    foreach(standard 20 23)
        standard_value(-std=c++${standard} cxx${standard})
        run(${CXX_COMPILER} -std=c++${standard} ${build_flags} ${main} ${flags}
            -o ${WORK_DIR}/consumer_cxx${standard})
        check_consumer(${WORK_DIR}/consumer_cxx${standard} ${cxx${standard}})
    endforeach()
    # Older C++ stops at the headers' own message.
    execute_process(COMMAND ${CXX_COMPILER} -std=c++17 ${build_flags} ${main} ${flags}
            -o ${WORK_DIR}/consumer_cxx17
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(result EQUAL 0)
        message(FATAL_ERROR "a C++17 build of the consumer compiled")
    endif()
    require_text("${out}" "Sockets needs C++20 or later")
endif()

# The installed package's shared libraries are the ones the programs run on.
if(MODE STREQUAL "installed")
    foreach(program ${WORK_DIR}/build/consumer ${WORK_DIR}/consumer_cxx20)
        run(ldd ${program})
        foreach(library libsockets.so.1 libsockets_logging.so.1)
            require_text("${output}" "${library} => /")
        endforeach()
    endforeach()
    # The static archives of the -dev package link a program of their own.
    run(${CXX_COMPILER} -std=c++20 ${main} -l:libsockets.a -l:libsockets_logging.a -pthread
        -o ${WORK_DIR}/consumer_static)
    check_consumer(${WORK_DIR}/consumer_static ${cxx20})
    run(ldd ${WORK_DIR}/consumer_static)
    string(FIND "${output}" "libsockets" found)
    if(NOT found EQUAL -1)
        message(FATAL_ERROR "the static build links a shared library of its own:\n${output}")
    endif()
endif()
