# Libraries from Debian's packages (scripts/install-deps installs them).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url stacktrace_backtrace)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(GTest REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc)
find_package(SQLite3 3.35 REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(date CONFIG REQUIRED)
# Feishu long-connection frames (protoc runs at build time) and Markdown for Feishu posts.
find_package(Protobuf 3.21 REQUIRED)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
# The session bus (power assertions), minisign signatures, update archives.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The desktop window shell (src/shell/gtk) is built where its libraries are installed.
pkg_check_modules(GTKSHELL IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify x11)
# GModule asks for --export-dynamic, which only programs that look their own functions up by name
# (GtkBuilder signal handlers) need; this one does not, and the option makes every program that
# links the shell export all its names, which slows its link and start.
if(TARGET PkgConfig::GTKSHELL)
  get_target_property(pm_gtk_link_options PkgConfig::GTKSHELL INTERFACE_LINK_OPTIONS)
  if(pm_gtk_link_options)
    list(REMOVE_ITEM pm_gtk_link_options "-Wl,--export-dynamic")
    set_target_properties(PkgConfig::GTKSHELL PROPERTIES INTERFACE_LINK_OPTIONS "${pm_gtk_link_options}")
  endif()
endif()
