# Build facts for --build-version that follow the actual build: the commit
# and the time at which the program was last rebuilt.
#
# twa_build_stamp(<executable>) compiles a small generated source into the
# executable. It is regenerated when the checked-out commit changes or when
# any module library or source of the executable was rebuilt, so a build
# after new commits names them, and a build with nothing to do relinks
# nothing. Libraries see the facts through weak symbols (twa_build_time,
# twa_build_commit): binaries without the stamp (tests) read them as absent.
set(TWA_BUILDSTAMP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/buildstamp_gen.cmake)

function(twa_build_stamp exe)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${exe}_stamp)
  set(commit ${dir}/commit.txt)
  set(stamp ${dir}/build_stamp.cc)
  # Cheap on every build: rewrites commit.txt only when the commit changed.
  add_custom_target(${exe}_commit
    COMMAND ${CMAKE_COMMAND} -DMODE=commit -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${commit}
            -P ${TWA_BUILDSTAMP_SCRIPT}
    BYPRODUCTS ${commit}
    COMMENT "Checking the source commit"
    VERBATIM)
  get_property(libs GLOBAL PROPERTY TWA_LIBRARIES)
  get_target_property(exeSrcs ${exe} SOURCES)
  set(srcs "")
  foreach(src IN LISTS exeSrcs)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    list(APPEND srcs ${src})
  endforeach()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMODE=stamp -DCOMMIT=${commit} -DOUT=${stamp} -P ${TWA_BUILDSTAMP_SCRIPT}
    DEPENDS ${commit} ${TWA_BUILDSTAMP_SCRIPT} ${libs} ${srcs}
    COMMENT "Stamping ${exe} with the build time and commit"
    VERBATIM)
  target_sources(${exe} PRIVATE ${stamp})
  add_dependencies(${exe} ${exe}_commit)
endfunction()
