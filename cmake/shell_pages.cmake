# Packs the shell's own pages (shell/pages) brotli-compressed into the program: the
# packaged asset table served on the packaged scheme and the scripts the window layer injects.
set(QUORVEL_PAGES ${CMAKE_SOURCE_DIR}/shell/pages)
set(QUORVEL_PAGE_ASSETS
  /launcher.html=${QUORVEL_PAGES}/launcher.html
  /launcher.css=${QUORVEL_PAGES}/launcher.css
  /launcher.js=${QUORVEL_PAGES}/launcher.js
  /splash.html=${QUORVEL_PAGES}/splash.html
  /splash.css=${QUORVEL_PAGES}/splash.css
  /splash.js=${QUORVEL_PAGES}/splash.js
  /bridge.js=${QUORVEL_PAGES}/bridge.js
  /icon.png=${QUORVEL_PAGES}/icon.png
  /splash.png=${QUORVEL_PAGES}/splash.png
  inject:page_api.js=${QUORVEL_PAGES}/page_api.js
  inject:drag_region.js=${QUORVEL_PAGES}/drag_region.js
  inject:main_window.js=${QUORVEL_PAGES}/main_window.js)
set(QUORVEL_PAGE_FILES)
foreach(entry IN LISTS QUORVEL_PAGE_ASSETS)
  string(REGEX REPLACE "^[^=]*=" "" file ${entry})
  list(APPEND QUORVEL_PAGE_FILES ${file})
endforeach()

add_executable(asset_pack ${CMAKE_SOURCE_DIR}/cmake/asset_pack.cpp)
target_link_libraries(asset_pack PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(QUORVEL_SHELL_ASSETS_BIN ${QUORVEL_GENERATED}/shell_assets.bin)
set(QUORVEL_SHELL_ASSETS_CPP ${QUORVEL_GENERATED}/shell_assets.cpp)
set(QUORVEL_SHELL_ASSETS_ASM ${QUORVEL_GENERATED}/shell_assets.S)
add_custom_command(
  OUTPUT ${QUORVEL_SHELL_ASSETS_BIN} ${QUORVEL_SHELL_ASSETS_CPP}
  COMMAND asset_pack ${QUORVEL_SHELL_ASSETS_BIN} ${QUORVEL_SHELL_ASSETS_CPP} ${QUORVEL_PAGE_ASSETS}
  DEPENDS asset_pack ${QUORVEL_PAGE_FILES}
  COMMENT "Packing the shell pages"
  VERBATIM)
quorvel_embed_file(quorvel_shell_assets ${QUORVEL_SHELL_ASSETS_BIN} ${QUORVEL_SHELL_ASSETS_ASM})
