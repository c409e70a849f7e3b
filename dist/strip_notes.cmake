# Run by cpack before it packs the staged tree: the programs lose the
# compiler's .comment section, which nothing at run time reads.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(p ${programs})
  execute_process(COMMAND "${CPACK_QDR_OBJCOPY}" --remove-section=.comment "${p}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy --remove-section=.comment ${p} failed")
  endif()
endforeach()
