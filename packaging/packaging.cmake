# Installing like any Debian tool: man pages made from the programs' own help, the files Debian
# wants beside every package, and `cpack -G DEB` making one package per component:
#   hilvan               hilvan-cli, the desktop program, its help pages, desktop entry and icons
#   hilvan-mpi           hilvan-mpi (Open MPI)
#   python3-hilvan       the Python module, in Debian's path of Python packages
#   qgis-plugin-hilvan   the Processing provider, in QGIS's own plugin folder
# Dependencies on libraries are worked out from the binaries (dpkg-shlibdeps, in dpkg-dev).

set(hilvan_components hilvan)
if(HILVAN_MPI)
  list(APPEND hilvan_components hilvan-mpi)
endif()
if(HILVAN_PYTHON)
  list(APPEND hilvan_components python3-hilvan qgis-plugin-hilvan)
endif()

# Man pages: help2man (Debian: help2man) runs each program, or one of its commands, with --help.
# Without it the build goes on and installs none.
find_program(HILVAN_HELP2MAN help2man)
set(hilvan_man_dir ${CMAKE_BINARY_DIR}/man)
set(hilvan_man_pages)
# hilvan_man_page(PAGE TARGET COMPONENT SUMMARY [WORDS...]): PAGE.1.gz from `TARGET WORDS... --help`.
# A command gets a page named after it (hilvan-cli-ls): help2man takes the name from the program it
# runs, so it runs a small script of that name.
function(hilvan_man_page page target component summary)
  set(runner ${hilvan_man_dir}/bin/${page})
  file(GENERATE OUTPUT ${runner} CONTENT "#!/bin/sh\nexec \"$<TARGET_FILE:${target}>\" ${ARGN} \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(include ${PROJECT_SOURCE_DIR}/packaging/see_also.h2m)
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/${page}.h2m)
    set(include ${PROJECT_SOURCE_DIR}/packaging/${page}.h2m)
  endif()
  set(out ${hilvan_man_dir}/${page}.1)
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen
            ${HILVAN_HELP2MAN} --no-info --version-string=${PROJECT_VERSION}
            --name=${summary} --include=${include} --output=${out} ${runner}
    COMMAND gzip -n -9 -f ${out}
    DEPENDS ${target} ${include} ${runner}
    COMMENT "Man page ${page}(1)"
    VERBATIM)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  set(hilvan_man_pages ${hilvan_man_pages} ${out}.gz PARENT_SCOPE)
endfunction()

if(HILVAN_HELP2MAN)
  hilvan_man_page(hilvan-cli hilvan-cli hilvan "LS factor and upslope area from a DEM and a parcel map")
  foreach(pair "ls;LS factor of the two-dimensional USLE" "upslope;upslope contributing area"
               "convert;convert a raster between Idrisi and Surfer formats" "render;draw a raster as a PNG picture"
               "generate;generate a synthetic DEM and parcel map")
    list(GET pair 0 command)
    list(GET pair 1 summary)
    hilvan_man_page(hilvan-cli-${command} hilvan-cli hilvan "${summary} (hilvan-cli ${command})" ${command})
  endforeach()
  if(HILVAN_GUI)
    hilvan_man_page(hilvan hilvan hilvan "LS factor and upslope area from a DEM and a parcel map (desktop program)")
  endif()
  if(HILVAN_MPI)
    hilvan_man_page(hilvan-mpi hilvan-mpi hilvan-mpi "LS factor and upslope area tile by tile over the processes of an MPI job")
  endif()
  add_custom_target(hilvan_man_pages ALL DEPENDS ${hilvan_man_pages})
else()
  message(STATUS "help2man not found: no man pages (Debian: help2man)")
endif()

# Every package carries the copyright and a changelog in /usr/share/doc/PACKAGE.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component IN LISTS hilvan_components)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hilvan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Hilvan developers")
set(CPACK_PACKAGE_CONTACT "Hilvan developers <hilvan@hilvan.example>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install rules see the real prefix (/usr) and the staging folder only as DESTDIR: the
# installation record and the Python folder are chosen from the prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${hilvan_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE hilvan)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://hilvan.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_HILVAN_PACKAGE_NAME hilvan)
if(HILVAN_GUI)
  # Qt's libraries only recommend the platform plugins a window needs (xcb, wayland, offscreen).
  set(CPACK_DEBIAN_HILVAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
set(CPACK_COMPONENT_HILVAN_DESCRIPTION "LS factor and upslope area from a DEM and a parcel map
Hilvan computes the upslope contributing area (Steepest Descent, Flux
Decomposition or Multiple Flow routing, with field parcels and optional pit
correction) and the LS factor of the two-dimensional USLE from a DEM raster
and a raster of field parcels. It reads and writes Idrisi16, Idrisi32 and
Surfer ASCII rasters, and through GDAL GeoTIFF and the other GIS rasters.

This package has the command-line program hilvan-cli and the desktop program
hilvan with its raster viewer and help pages.")

set(CPACK_DEBIAN_HILVAN-MPI_PACKAGE_NAME hilvan-mpi)
set(CPACK_DEBIAN_HILVAN-MPI_PACKAGE_DEPENDS "openmpi-bin")
set(CPACK_COMPONENT_HILVAN-MPI_DESCRIPTION "LS factor and upslope area of large DEMs on an MPI cluster
hilvan-mpi runs the LS factor and upslope area commands of Hilvan tile by tile
over the processes of an MPI job (Open MPI), with the options of hilvan-cli
and results equal to its stable order to the bit.")

# Debian's python3 of this release imports the module; it is built for that Python.
math(EXPR python_next "${Python3_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PYTHON3-HILVAN_PACKAGE_NAME python3-hilvan)
set(CPACK_DEBIAN_PYTHON3-HILVAN_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON3-HILVAN_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${python_next}), python3-numpy")
set(CPACK_COMPONENT_PYTHON3-HILVAN_DESCRIPTION "LS factor and upslope area on numpy arrays (Python 3)
The Python module hilvan computes the upslope contributing area and the LS
factor of the two-dimensional USLE on numpy arrays, with the engine of
hilvan-cli and its results to the bit, and reads and writes the rasters
Hilvan reads (Idrisi, Surfer, GeoTIFF and other GDAL rasters).")

set(CPACK_DEBIAN_QGIS-PLUGIN-HILVAN_PACKAGE_NAME qgis-plugin-hilvan)
set(CPACK_DEBIAN_QGIS-PLUGIN-HILVAN_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_QGIS-PLUGIN-HILVAN_PACKAGE_DEPENDS "python3-hilvan (= ${PROJECT_VERSION}), python3-qgis")
set(CPACK_DEBIAN_QGIS-PLUGIN-HILVAN_PACKAGE_RECOMMENDS "qgis")
set(CPACK_COMPONENT_QGIS-PLUGIN-HILVAN_DESCRIPTION "QGIS Processing provider for the LS factor and upslope area
This QGIS plugin puts the Hilvan algorithms (LS factor, upslope area and
raster conversion) in the Processing toolbox, the graphical modeler and
qgis_process. It computes with the Python module of python3-hilvan.")

include(CPack)
