# The front end embedded into pm_app: frontend/ and the command names of src/ipc/command_table.cpp,
# compressed with Brotli into a generated table.
find_program(PM_NODE node REQUIRED)
file(GLOB_RECURSE PM_FRONTEND_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/frontend/*)
set(PM_EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${PM_EMBEDDED_ASSETS_CPP}
  COMMAND ${PM_NODE} ${PROJECT_SOURCE_DIR}/cmake/gen_assets.mjs ${PROJECT_SOURCE_DIR}/frontend
          ${PROJECT_SOURCE_DIR}/src/ipc/command_table.cpp ${PM_EMBEDDED_ASSETS_CPP}
  DEPENDS ${PM_FRONTEND_FILES} ${PROJECT_SOURCE_DIR}/src/ipc/command_table.cpp ${PROJECT_SOURCE_DIR}/cmake/gen_assets.mjs
  COMMENT "Embedding the front end"
  VERBATIM)
target_sources(pm_app PRIVATE ${PM_EMBEDDED_ASSETS_CPP})
# One large table: the precompiled header would only cost time here.
set_source_files_properties(${PM_EMBEDDED_ASSETS_CPP} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
