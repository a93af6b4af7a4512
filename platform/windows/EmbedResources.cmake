# deploy_embed_resources(TARGET NAME symbol [BITMAPS id file ...] [ICONS id file ...])
# Embeds BMP and ICO files of the tree in TARGET at build time, as the EmbeddedFiles
# object `symbol` (namespace scope, declared by the user as
# `extern const platform::EmbeddedFiles symbol;`), ready for a ResourceTable.
set(DEPLOY_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFiles.cmake CACHE INTERNAL "")

function(deploy_embed_resources target)
  cmake_parse_arguments(E "" "NAME" "BITMAPS;ICONS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}.cpp)
  set(items)
  set(files)
  foreach(kind BITMAPS ICONS)
    set(list ${E_${kind}})
    list(LENGTH list n)
    if(n GREATER 0)
      math(EXPR last "${n} - 1")
      foreach(i RANGE 0 ${last} 2)
        math(EXPR j "${i} + 1")
        list(GET list ${i} id)
        list(GET list ${j} file)
        get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND items "${kind}:${id}:${file}")
        list(APPEND files ${file})
      endforeach()
    endif()
  endforeach()
  string(REPLACE ";" "|" items_arg "${items}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNAME=${E_NAME} -DOUT=${out} "-DITEMS=${items_arg}" -P ${DEPLOY_EMBED_SCRIPT}
    DEPENDS ${files} ${DEPLOY_EMBED_SCRIPT}
    COMMENT "Embedding ${E_NAME}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
