# The optional parts of the build: the test suite, the benchmarks, the examples and the API
# reference. Each is a cache variable that is ON (built; configuring fails without its tools),
# OFF, or AUTO, the default: built in a top-level build where its tools are found and left out,
# with a message that says so, where they are not. AUTO never builds a part when this project is
# a subdirectory of another: there only the libraries are built.

# sockets_part(VAR DOC): declares the cache variable VAR, AUTO unless set.
function(sockets_part var doc)
    set(${var} AUTO CACHE STRING
        "${doc}: ON, OFF or AUTO (in a top-level build, where its tools are found)")
    set_property(CACHE ${var} PROPERTY STRINGS AUTO ON OFF)
endfunction()

# sockets_part_wanted(VAR OUT): OUT is true where VAR may be built, so its tools are worth looking
# for.
function(sockets_part_wanted var out)
    if("${${var}}" STREQUAL "AUTO")
        set(${out} ${PROJECT_IS_TOP_LEVEL} PARENT_SCOPE)
    elseif(${var})
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# sockets_resolve_part(VAR FOUND PART MISSING): turns VAR into ON or OFF for the rest of the
# build. FOUND says whether the part's tools were found, PART names the part and MISSING says what
# is missing, for the message.
function(sockets_resolve_part var found part missing)
    sockets_part_wanted(${var} wanted)
    if(NOT wanted)
        set(${var} OFF PARENT_SCOPE)
    elseif(found)
        set(${var} ON PARENT_SCOPE)
    elseif("${${var}}" STREQUAL "AUTO")
        message(STATUS "Sockets: leaving out ${part}: ${missing}; ${var}=ON requires it")
        set(${var} OFF PARENT_SCOPE)
    else()
        message(FATAL_ERROR "Sockets: ${var} is ${${var}}, but ${missing}")
    endif()
endfunction()
