# The install rules of the libraries, their headers, the CMake package and the pkg-config
# file. Included from the top CMakeLists.txt once the library targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Everything of the package lives under these, relative to the prefix.
set(QELT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qelt)
set(QELT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qelt)
set(QELT_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Exported as qelt::arena, qelt::mapelites, qelt::league, qelt::prng, qelt::format and
# qelt::runfile; the last three come along because the static arena and league link them.
set_target_properties(qelt_arena PROPERTIES EXPORT_NAME arena)
set_target_properties(qelt_mapelites PROPERTIES EXPORT_NAME mapelites)
set_target_properties(qelt_league PROPERTIES EXPORT_NAME league)
set_target_properties(qelt_prng PROPERTIES EXPORT_NAME prng)
set_target_properties(qelt_format PROPERTIES EXPORT_NAME format)
set_target_properties(qelt_runfile PROPERTIES EXPORT_NAME runfile)
install(TARGETS qelt_arena qelt_mapelites qelt_league qelt_prng qelt_format qelt_runfile
  EXPORT qeltTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${QELT_INSTALL_INCLUDEDIR})
install(EXPORT qeltTargets NAMESPACE qelt:: DESTINATION ${QELT_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/qeltConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qeltConfig.cmake
  INSTALL_DESTINATION ${QELT_INSTALL_CMAKEDIR})
# Before 1.0 a minor version may break the interface: 0.1 accepts 0.1.x only.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qeltConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qeltConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/qeltConfigVersion.cmake
        DESTINATION ${QELT_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the .pc file's own folder (${pcfiledir}), so the file
# names no absolute path unless the install folders themselves are absolute.
function(qelt_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${QELT_INSTALL_PKGCONFIGDIR}")
  set(QELT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _qelt_up "/root/${QELT_INSTALL_PKGCONFIGDIR}" "/root")
  string(REGEX REPLACE "/$" "" _qelt_up "${_qelt_up}")
  set(QELT_PC_PREFIX "\${pcfiledir}/${_qelt_up}")
endif()
qelt_pc_dir(QELT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
qelt_pc_dir(QELT_PC_INCLUDEDIR "${QELT_INSTALL_INCLUDEDIR}")
configure_file(cmake/qelt.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qelt.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qelt.pc DESTINATION ${QELT_INSTALL_PKGCONFIGDIR})
