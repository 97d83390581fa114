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
# The shipped npm beside the shipped node: the machine's npm package folder (bin/npm-cli.js in it).
find_program(PM_NPM npm)
if(PM_NPM)
  file(REAL_PATH ${PM_NPM} pm_npm_cli)
  cmake_path(GET pm_npm_cli PARENT_PATH pm_npm_bin)
  cmake_path(GET pm_npm_bin PARENT_PATH pm_npm_package)
  if(EXISTS ${pm_npm_package}/bin/npm-cli.js)
    list(APPEND pm_stage_commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PM_RESOURCES_DIR}/nodejs/lib/node_modules
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${pm_npm_package} ${PM_RESOURCES_DIR}/nodejs/lib/node_modules/npm)
  endif()
endif()
add_custom_target(pm_resources ALL ${pm_stage_commands} COMMENT "Staging build/Resources" VERBATIM)
add_dependencies(pellomarix pm_resources)
