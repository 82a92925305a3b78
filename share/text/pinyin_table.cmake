# The pinyin table is generated from Debian's data on every fresh build, so
# it is never edited by hand and follows the packages when they change.
# Included from share/text/CMakeLists.txt; adds the table to korvadel_text.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KORVADEL_GO_PINYIN_DICT
    /usr/share/gocode/src/github.com/mozillazg/go-pinyin/pinyin_dict.go
    CACHE FILEPATH "go-pinyin's dictionary (golang-github-mozillazg-go-pinyin-dev)")
set(KORVADEL_UNIHAN_READINGS
    /usr/share/unicode/Unihan_Readings.txt.bz2
    CACHE FILEPATH "Unihan readings (unicode-data)")

set(_pinyin_generator ${PROJECT_SOURCE_DIR}/tools/pinyin/gen_pinyin_table.py)
set(_pinyin_table_cc ${CMAKE_CURRENT_BINARY_DIR}/pinyin_table.cc)
add_custom_command(
  OUTPUT ${_pinyin_table_cc}
  COMMAND Python3::Interpreter ${_pinyin_generator}
          --go-dict ${KORVADEL_GO_PINYIN_DICT}
          --unihan ${KORVADEL_UNIHAN_READINGS}
          --output ${_pinyin_table_cc}
  DEPENDS ${_pinyin_generator} ${KORVADEL_GO_PINYIN_DICT} ${KORVADEL_UNIHAN_READINGS}
  COMMENT "Generating the pinyin table"
  VERBATIM)
target_sources(korvadel_text PRIVATE ${_pinyin_table_cc})
