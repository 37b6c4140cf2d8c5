# cmake -DNM=<nm> -DMODULE=<library> -DEXPECTED=<name,name,...> -P CheckExports.cmake
# Fails unless the library's defined dynamic symbols are exactly the expected entry points. The markers that the
# linker puts into every shared object are not the module's own, and local symbols (lower-case types other than
# the special global ones u, v and w) bind nothing outside: both are left out.
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${MODULE}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *[A-Zuvw] +([^ ]+)$")
        set(symbol ${CMAKE_MATCH_1})
        if(NOT symbol MATCHES "^(_edata|_end|__bss_start|_init|_fini)$")
            list(APPEND found ${symbol})
        endif()
    endif()
endforeach()
string(REPLACE "," ";" expected "${EXPECTED}")
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
    list(JOIN found "\n    " shown)
    message(FATAL_ERROR "${MODULE} exports\n    ${shown}\nbut only ${EXPECTED} are its entry points")
endif()
message(STATUS "${MODULE} exports only ${EXPECTED}")
