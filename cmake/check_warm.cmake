cmake_minimum_required(VERSION 3.25)
# Checks the warm path's object (OBJECT, with the nm program NM): every
# symbol it refers to must be its own (prefixed lumbrel_warm_ and defined
# in it) except the C library's _start, which it continues into; and its
# entry point must be there. Run by the build, in script mode.
execute_process(COMMAND ${NM} -u ${OBJECT}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -u ${OBJECT} failed")
endif()
string(REGEX REPLACE "[ \t]*U[ \t]+" "" undefined "${undefined}")
string(REPLACE "\n" ";" undefined "${undefined}")
list(REMOVE_ITEM undefined "" "_start")
if(undefined)
  message(FATAL_ERROR
    "The warm path refers to symbols outside itself, which are not usable "
    "before the C library's start-up: ${undefined}")
endif()
execute_process(COMMAND ${NM} --defined-only ${OBJECT}
                OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT defined MATCHES " T lumbrel_warm_entry\n")
  message(FATAL_ERROR "The warm path's object has no entry lumbrel_warm_entry")
endif()
