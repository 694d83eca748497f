# Fails when IMAGE loads user32 at start: every user32 function it calls must be in
# src/entry/user32.def, which binds them on first use.
execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot read the imports of ${IMAGE}")
endif()
string(TOLOWER "${headers}" headers)
if(headers MATCHES "dll name: user32\\.dll")
  message(FATAL_ERROR "${IMAGE} imports user32 at start: add the functions it calls to src/entry/user32.def")
endif()
