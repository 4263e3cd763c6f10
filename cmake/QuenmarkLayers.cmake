# The module layers, lowest first: one line per module with its layer, its name and its files (a
# folder with everything below it that no other line claims, or a pattern of files in one
# folder). A file may include its own module's headers and those of modules on lower layers,
# never those of a module on its own layer or above; every source file belongs to one line.
# Whatever a lower layer needs to know of a higher one it is given as a value.
set(QUENMARK_LAYERS
  "0 support         src/support"          # results, logging, state files, HTTP, JSON records, versions, threads, platform
  "1 identity        src/identity"         # the identifier, the engine port and address, the data folder
  "2 crypto          src/crypto"           # SHA-256 and Ed25519 checks of engine archives
  "2 shell           src/shell"            # the web-view shell interface, single instance, page messages
  "2 page_api        src/shell/page_api"   # the page API scripts
  "3 update_service  src/update_service"   # the launcher's update feed, package and installation
  "3 shell_headless  src/shell/headless"   # the shell backend that tests drive
  "3 shell_gtk       src/shell/gtk"        # the shell backend on GTK 3 and WebKitGTK
  "3 launcher        launcher"             # the compiled-in launcher page
  "3 bundle_manager  src/bundle_manager"   # engine bundles: the store on disk and the network side
  "3 windows         src/windows"          # the main window and its saved geometry
  "4 api_bridge      src/api_bridge"       # the engine server process on the engine port
  "4 config          config"               # configuration, the page permission table, the application context
  "4 tray            src/tray"             # the tray icon and its menu
  "5 app_updater     src/app_updater"      # the launcher's self-update schedule and restart
  "6 startup         src/startup"          # the launcher status, boot, engine check and engine update
  "7 lib             src/*.cpp src/*.hpp"  # the application assembly and the program
)

# The folders whose files are checked, and the folders an include is looked up in after the
# including file's own folder.
set(QUENMARK_LAYER_ROOTS src config launcher)
set(QUENMARK_INCLUDE_ROOTS src .)
