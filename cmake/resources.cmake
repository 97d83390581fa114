# Stages build/Resources/ beside build/bin/: the Resources folder the program looks for.
find_program(PM_NODE node REQUIRED)
set(PM_RESOURCES_DIR ${CMAKE_BINARY_DIR}/Resources)
set(pm_stage_commands
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PM_RESOURCES_DIR}/nodejs/bin
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${PM_NODE} ${PM_RESOURCES_DIR}/nodejs/bin/node)
if(EXISTS ${PROJECT_SOURCE_DIR}/resources)
  list(APPEND pm_stage_commands
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources ${PM_RESOURCES_DIR})
endif()
add_custom_target(pm_resources ALL ${pm_stage_commands} COMMENT "Staging build/Resources" VERBATIM)
add_dependencies(pellomarix pm_resources)
