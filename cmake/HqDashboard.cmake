# The dashboard's built files and the program's icon, packed into the
# program so that an installed Hollowquill needs no front-end folder beside it.
#
#   hq_embedded_assets(<target>)   a static library with
#     hq::app::embedded_dashboard()  (app/dashboard_files.hpp), from the
#       dashboard's build folder (HQ_DASHBOARD_BUILD), packed with Brotli by
#       tools/embed_dashboard.cpp on every build; unchanged files leave it as is.
#       The default folder, frontend/build, is built first (tools/dashboard)
#       whenever the dashboard's sources or locked packages change; another
#       folder is packed as it is;
#     hq::app::app_icon_png()        (app/app_context.hpp), from the
#       dashboard's site icon, read when CMake configures.
#
# The dashboard's table of confusable characters, HQ_CONFUSABLES, is made
# from ICU's spoof checker by tools/confusables.cpp (hq_confusables) and kept
# with the sources, so that the dashboard builds and its tests run without
# ICU or a build tree; the target dashboard_confusables writes it anew, and
# the test dashboard_confusables_current (tests/app) fails while it is not
# the table the installed ICU gives.

include_guard(GLOBAL)

set(HQ_DASHBOARD_BUILD "${PROJECT_SOURCE_DIR}/frontend/build" CACHE PATH
    "The dashboard's build folder that is packed into the program")
set(HQ_APP_ICON "${PROJECT_SOURCE_DIR}/frontend/static/favicon.png" CACHE FILEPATH
    "The PNG image of the window and tray icon")

add_executable(hq_embed_dashboard ${CMAKE_CURRENT_LIST_DIR}/tools/embed_dashboard.cpp)
target_compile_features(hq_embed_dashboard PRIVATE cxx_std_20)
target_link_libraries(hq_embed_dashboard PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
set_target_properties(hq_embed_dashboard PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
set(HQ_CONFUSABLES "${PROJECT_SOURCE_DIR}/frontend/src/lib/util/confusables.json" CACHE INTERNAL
    "The dashboard's table of confusable characters")
add_executable(hq_confusables ${CMAKE_CURRENT_LIST_DIR}/tools/confusables.cpp)
target_compile_features(hq_confusables PRIVATE cxx_std_20)
target_link_libraries(hq_confusables PRIVATE ICU::i18n ICU::uc)
set_target_properties(hq_confusables PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
hq_warnings(hq_confusables)
add_custom_target(dashboard_confusables
  COMMAND hq_confusables ${HQ_CONFUSABLES}
  COMMENT "Writing the dashboard's table of confusable characters from ICU"
  VERBATIM)

function(hq_embedded_assets target)
  set(_dir ${CMAKE_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${_dir})
  set(_files_cpp ${_dir}/dashboard_files.cpp)
  set(_files_bin ${_dir}/dashboard_files.bin)
  set(_built)
  set(_frontend ${PROJECT_SOURCE_DIR}/frontend)
  if(HQ_DASHBOARD_BUILD STREQUAL "${_frontend}/build" AND EXISTS ${_frontend}/package.json)
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${_frontend}/src/* ${_frontend}/static/*)
    file(GLOB _settings CONFIGURE_DEPENDS ${_frontend}/*.json ${_frontend}/*.config.*)
    set(_built ${HQ_DASHBOARD_BUILD}/index.html)
    add_custom_command(OUTPUT ${_built}
      COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tools/dashboard build ${_frontend}
      DEPENDS ${_sources} ${_settings} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tools/dashboard
      COMMENT "Building the dashboard"
      USES_TERMINAL
      VERBATIM)
  endif()
  add_custom_target(${target}_pack ALL
    COMMAND hq_embed_dashboard ${HQ_DASHBOARD_BUILD} ${_files_cpp} ${_files_bin}
    DEPENDS ${_built}
    BYPRODUCTS ${_files_cpp} ${_files_bin}
    COMMENT "Packing the dashboard's files"
    VERBATIM)

  file(READ ${HQ_APP_ICON} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  set(_icon_cpp ${_dir}/app_icon.cpp)
  file(WRITE ${_icon_cpp}.tmp
    "// The icon image, from ${HQ_APP_ICON}; written by CMake.\n"
    "#include \"app/app_context.hpp\"\n\n"
    "namespace hq::app {\n\nnamespace {\nconst unsigned char kIcon[] = {${_bytes}};\n}  // namespace\n\n"
    "std::string_view app_icon_png() { return {reinterpret_cast<const char*>(kIcon), sizeof kIcon}; }\n\n"
    "}  // namespace hq::app\n")
  configure_file(${_icon_cpp}.tmp ${_icon_cpp} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HQ_APP_ICON})

  add_library(${target} STATIC ${_files_cpp} ${_icon_cpp})
  add_dependencies(${target} ${target}_pack)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC hq_web)
endfunction()
