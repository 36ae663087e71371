# Every public or protected enumerator of the documented headers has a comment: Doxygen warns
# about undocumented classes, members, functions, typedefs, variables and macros, but not about
# an enumerator, so this reads its XML output. Each enumerator without a comment is reported in
# the form of Doxygen's warnings.
#
#   cmake -DXML_DIR=BUILD/docs/xml [-DFAIL=ON] -P check_enumerator_docs.cmake
#
# With FAIL the script fails when it reported one.

cmake_minimum_required(VERSION 3.16)

if(NOT XML_DIR OR NOT IS_DIRECTORY "${XML_DIR}")
  message(FATAL_ERROR "check_enumerator_docs: no Doxygen XML output in '${XML_DIR}'")
endif()

file(GLOB compounds "${XML_DIR}/*.xml")
set(missing 0)
foreach(compound IN LISTS compounds)
  file(READ "${compound}" xml)
  # One enumeration (memberdef kind="enum") after the other: its enumerators come before its
  # location.
  while(TRUE)
    string(FIND "${xml}" "<memberdef kind=\"enum\"" start)
    if(start EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${xml}" ${start} -1 xml)
    string(FIND "${xml}" "</memberdef>" end)
    string(SUBSTRING "${xml}" 0 ${end} enum)
    string(SUBSTRING "${xml}" ${end} -1 xml)
    # Private enumerations are no part of the documentation.
    if(enum MATCHES "^<memberdef kind=\"enum\"[^>]* prot=\"private\"")
      continue()
    endif()

    string(REGEX MATCH "<qualifiedname>([^<]*)</qualifiedname>" unused "${enum}")
    set(enum_name "${CMAKE_MATCH_1}")
    string(REGEX MATCH "<location file=\"([^\"]*)\" line=\"([0-9]+)\"" unused "${enum}")
    set(where "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}")

    while(TRUE)
      string(FIND "${enum}" "<enumvalue " value_start)
      if(value_start EQUAL -1)
        break()
      endif()
      string(SUBSTRING "${enum}" ${value_start} -1 enum)
      string(FIND "${enum}" "</enumvalue>" value_end)
      string(SUBSTRING "${enum}" 0 ${value_end} value)
      string(SUBSTRING "${enum}" ${value_end} -1 enum)
      # A comment, brief or detailed, gives the enumerator a paragraph.
      if(NOT value MATCHES "<para>")
        string(REGEX MATCH "<name>([^<]*)</name>" unused "${value}")
        message("${where}: warning: enumerator ${CMAKE_MATCH_1} of ${enum_name} is not documented.")
        math(EXPR missing "${missing} + 1")
      endif()
    endwhile()
  endwhile()
endforeach()

if(missing GREATER 0 AND FAIL)
  message(FATAL_ERROR "enumerators without a comment: ${missing}")
endif()
