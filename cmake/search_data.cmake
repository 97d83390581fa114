# The word segmenter's data: converted at build time from python3-jieba's dictionary and HMM
# tables into one file the program maps (build/Resources/search/), with the package's licence.
# The converter runs again only when its inputs change.
# python3-jieba's interpreter, found directly: FindPython3's probing cost about 1.3 s of each
# fresh configure (a third of it).
find_program(PM_PYTHON3 python3 REQUIRED)
set(PM_JIEBA_DIR /usr/lib/python3/dist-packages/jieba CACHE PATH "python3-jieba's package folder")
set(PM_JIEBA_COPYRIGHT /usr/share/doc/python3-jieba/copyright CACHE FILEPATH "python3-jieba's copyright file")
set(PM_SEGMENTER_DATA ${PM_RESOURCES_DIR}/search/segmenter.dat)
add_custom_command(
  OUTPUT ${PM_SEGMENTER_DATA} ${PM_RESOURCES_DIR}/search/jieba-copyright
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PM_RESOURCES_DIR}/search
  COMMAND ${PM_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/convert-segmenter-data.py ${PM_JIEBA_DIR} ${PM_SEGMENTER_DATA}
  COMMAND ${CMAKE_COMMAND} -E copy ${PM_JIEBA_COPYRIGHT} ${PM_RESOURCES_DIR}/search/jieba-copyright
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/convert-segmenter-data.py ${PM_JIEBA_DIR}/dict.txt
          ${PM_JIEBA_DIR}/finalseg/prob_start.py ${PM_JIEBA_DIR}/finalseg/prob_trans.py
          ${PM_JIEBA_DIR}/finalseg/prob_emit.py ${PM_JIEBA_COPYRIGHT}
  COMMENT "Converting the segmenter data"
  VERBATIM)
add_custom_target(pm_search_data ALL DEPENDS ${PM_SEGMENTER_DATA})
add_dependencies(pellomarix pm_search_data)
