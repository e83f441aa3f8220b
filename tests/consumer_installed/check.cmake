# Script mode: the installed package as its users see it. MODE is one of
#   install       install BUILD_DIR into WORK_DIR/prefix; check the files it wrote, that no
#                 package file names an absolute path, the version rule, and run the installed
#                 self-check;
#   find_package  configure, build and run this folder's project against WORK_DIR/prefix;
#   pkg_config    compile a consumer with the compiler, CXX_FLAGS and only the flags
#                 `pkg-config --cflags --libs qelt` gives, and run it;
#   relocated     install into one folder, move it, and run both consumers from the new place.
# Other inputs: SOURCE_DIR, CXX, CXX_FLAGS (the build's CMAKE_CXX_FLAGS, which the consumers
# need too, e.g. the sanitizers), GENERATOR, PKG_CONFIG, and LIBDIR, INCLUDEDIR, BINDIR (the
# install folders relative to the prefix).
cmake_minimum_required(VERSION 3.25)
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
set(consumer_dir ${SOURCE_DIR}/tests/consumer_installed)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "failed (${status}): ${line}")
  endif()
endfunction()

function(install_into prefix)
  file(REMOVE_RECURSE ${prefix})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endfunction()

# The exact set of files the install writes: a header or library more or less is a change of
# the package's surface.
function(check_listing prefix)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
  list(SORT files)
  # The targets file of the build's configuration is named after it.
  list(TRANSFORM files REPLACE "qeltTargets-[a-z]+\\.cmake$" "qeltTargets-CONFIG.cmake")
  set(want
    ${BINDIR}/arena-selfcheck
    ${INCLUDEDIR}/qelt/arena/arena.hpp
    ${INCLUDEDIR}/qelt/arena/gate.hpp
    ${INCLUDEDIR}/qelt/arena/psro.hpp
    ${INCLUDEDIR}/qelt/arena/winrate.hpp
    ${INCLUDEDIR}/qelt/atomicfile/atomic_file.hpp
    ${INCLUDEDIR}/qelt/league/allocation.hpp
    ${INCLUDEDIR}/qelt/league/maxent.hpp
    ${INCLUDEDIR}/qelt/league/payoff_table.hpp
    ${INCLUDEDIR}/qelt/league/pfsp.hpp
    ${INCLUDEDIR}/qelt/league/ratings.hpp
    ${INCLUDEDIR}/qelt/league/table_file.hpp
    ${INCLUDEDIR}/qelt/league/zero_sum.hpp
    ${INCLUDEDIR}/qelt/mapelites/fields.hpp
    ${INCLUDEDIR}/qelt/mapelites/grid.hpp
    ${INCLUDEDIR}/qelt/mapelites/grid_file.hpp
    ${INCLUDEDIR}/qelt/mapelites/heatmap.hpp
    ${INCLUDEDIR}/qelt/mapelites/niche_index.hpp
    ${INCLUDEDIR}/qelt/prng/generator.hpp
    ${INCLUDEDIR}/qelt/prng/generator_file.hpp
    ${INCLUDEDIR}/qelt/runfile/run_file.hpp
    ${LIBDIR}/cmake/qelt/qeltConfig.cmake
    ${LIBDIR}/cmake/qelt/qeltConfigVersion.cmake
    ${LIBDIR}/cmake/qelt/qeltTargets-CONFIG.cmake
    ${LIBDIR}/cmake/qelt/qeltTargets.cmake
    ${LIBDIR}/libqelt_arena.a
    ${LIBDIR}/libqelt_format.a
    ${LIBDIR}/libqelt_league.a
    ${LIBDIR}/libqelt_mapelites.a
    ${LIBDIR}/libqelt_prng.a
    ${LIBDIR}/libqelt_runfile.a
    ${LIBDIR}/pkgconfig/qelt.pc)
  list(SORT want)
  if(NOT files STREQUAL want)
    list(JOIN files "\n  " files)
    list(JOIN want "\n  " want)
    message(FATAL_ERROR "installed files:\n  ${files}\nwant:\n  ${want}")
  endif()
endfunction()

# A relocatable package: no package file names the prefix, the source or the build folder.
function(check_no_absolute_paths prefix)
  file(GLOB package_files ${prefix}/${LIBDIR}/cmake/qelt/* ${prefix}/${LIBDIR}/pkgconfig/*)
  foreach(file ${package_files})
    file(READ ${file} text)
    foreach(path ${prefix} ${SOURCE_DIR} ${BUILD_DIR})
      string(FIND "${text}" "${path}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${file} names ${path}")
      endif()
    endforeach()
  endforeach()
endfunction()

# The version file accepts the releases of this minor version only.
function(check_version_rule prefix)
  foreach(case "0.1;TRUE" "0.1.0;TRUE" "0;FALSE" "0.2;FALSE" "1.1;FALSE")
    list(GET case 0 wanted)
    list(GET case 1 expected)
    set(PACKAGE_FIND_VERSION ${wanted})
    string(REPLACE "." ";" parts "${wanted}.0.0")
    list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
    list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
    list(GET parts 2 PACKAGE_FIND_VERSION_PATCH)
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
    include(${prefix}/${LIBDIR}/cmake/qelt/qeltConfigVersion.cmake)
    if(NOT PACKAGE_VERSION_COMPATIBLE STREQUAL expected)
      message(FATAL_ERROR "version ${PACKAGE_VERSION} compatible with a request for "
                          "${wanted}: ${PACKAGE_VERSION_COMPATIBLE}, want ${expected}")
    endif()
  endforeach()
endfunction()

function(consume_with_find_package prefix work)
  file(REMOVE_RECURSE ${work})
  run(${CMAKE_COMMAND} -S ${consumer_dir} -B ${work} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix}
      -DQELT_EXPECTED_PREFIX=${prefix})
  run(${CMAKE_COMMAND} --build ${work})
  run(${work}/consumer)
  run(${work}/grid_consumer)
endfunction()

function(consume_with_pkg_config prefix work)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qelt
    OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config --cflags --libs qelt failed (${status})")
  endif()
  message(STATUS "pkg-config --cflags --libs qelt: ${pc_flags}")
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  run(${CXX} ${cxx_flags} -Wall -Wextra -Wpedantic -Werror ${SOURCE_DIR}/tests/consumer/main.cpp
      ${pc_flags} -o ${work}/consumer)
  run(${work}/consumer)
endfunction()

if(MODE STREQUAL "install")
  set(prefix ${WORK_DIR}/prefix)
  install_into(${prefix})
  check_listing(${prefix})
  check_no_absolute_paths(${prefix})
  check_version_rule(${prefix})
  run(${prefix}/${BINDIR}/arena-selfcheck)
elseif(MODE STREQUAL "find_package")
  consume_with_find_package(${WORK_DIR}/prefix ${WORK_DIR}/find_package)
elseif(MODE STREQUAL "pkg_config")
  if(NOT PKG_CONFIG)
    message("skipped: no pkg-config found")
    return()
  endif()
  consume_with_pkg_config(${WORK_DIR}/prefix ${WORK_DIR}/pkg_config)
elseif(MODE STREQUAL "relocated")
  # Moved, not copied: a path into the old place would now lead nowhere.
  install_into(${WORK_DIR}/relocated/before)
  file(REMOVE_RECURSE ${WORK_DIR}/relocated/after)
  file(RENAME ${WORK_DIR}/relocated/before ${WORK_DIR}/relocated/after)
  run(${WORK_DIR}/relocated/after/${BINDIR}/arena-selfcheck -list Grid)
  consume_with_find_package(${WORK_DIR}/relocated/after ${WORK_DIR}/relocated/find_package)
  if(PKG_CONFIG)
    consume_with_pkg_config(${WORK_DIR}/relocated/after ${WORK_DIR}/relocated/pkg_config)
  else()
    message("the pkg-config consumer skipped: no pkg-config found")
  endif()
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
