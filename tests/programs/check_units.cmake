# The unit file pair in examples/systemd as systemd-analyze verify reads it, with the service
# started from the Server just built instead of the installed one: no error and no warning.
#     cmake -DANALYZE=systemd-analyze -DSERVER=path -DUNITS=dir -DWORK=dir -P check_units.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${UNITS}/sockets-server.socket" DESTINATION "${WORK}")
file(READ "${UNITS}/sockets-server.service" service)
string(REPLACE "ExecStart=/usr/local/bin/Server" "ExecStart=${SERVER}" started "${service}")
if(started STREQUAL service)
    message(FATAL_ERROR "sockets-server.service does not start /usr/local/bin/Server")
endif()
file(WRITE "${WORK}/sockets-server.service" "${started}")
execute_process(
    COMMAND "${ANALYZE}" verify sockets-server.socket sockets-server.service
    WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
    TIMEOUT 60)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify (${result}):\n${output}")
endif()
