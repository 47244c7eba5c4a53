# Every outside package the build uses, found once here so that each library
# folder only names the imported targets it links.

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(ZLIB REQUIRED)

# Image decoding and encoding: OpenCV decodes pixels; the codec libraries read
# headers, profiles and the formats OpenCV lacks, and write metadata. The image
# kernels also align images by features (SIFT, FLANN, RANSAC), clone
# seamlessly, follow dense optical flow and stitch tiles. The video analysis
# nodes read and seek frames of rendered clips through videoio's FFmpeg backend.
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs features2d flann calib3d photo video stitching videoio)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(GIF REQUIRED)
pkg_check_modules(TESSARY_WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux libwebpmux)
pkg_check_modules(TESSARY_HEIF REQUIRED IMPORTED_TARGET libheif)

# Video text overlays are laid out with Pango (bidi, font fallback, line
# alignment) and drawn with cairo; fontconfig finds the fonts.
pkg_check_modules(TESSARY_PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo pangofc fontconfig)

# Storyboard PDFs are raster pages on cairo's PDF surface.
pkg_check_modules(TESSARY_CAIRO_PDF REQUIRED IMPORTED_TARGET cairo-pdf)

# Compositor and storyboard text: FreeType reads and draws the font files,
# HarfBuzz measures runs, FriBidi splits lines into direction runs. The
# built-in face is DejaVu Sans, compiled into the program.
pkg_check_modules(TESSARY_TEXT_STACK REQUIRED IMPORTED_TARGET freetype2 harfbuzz fribidi)
set(TESSARY_BUILTIN_FACE_FILE /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf)
if(NOT EXISTS ${TESSARY_BUILTIN_FACE_FILE})
  message(FATAL_ERROR "The built-in text face ${TESSARY_BUILTIN_FACE_FILE} is missing: run scripts/setup")
endif()

# The video tests check the FCPXML documents the interchange export writes
# against the format's document type with libxml2 (tests only).
pkg_check_modules(TESSARY_LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)

# Provider keys live in the desktop keyring through the freedesktop Secret Service.
pkg_check_modules(TESSARY_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# The local HTTP service: Debian's cpp-httplib is a compiled library; its
# pkg-config file carries the defines the library was built with, which every
# file that includes httplib.h must share.
pkg_check_modules(TESSARY_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# The provider input schemas' patterns are PCRE2 searches (UTF-8, Unicode classes).
pkg_check_modules(TESSARY_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Host names of public references in their ASCII (IDNA 2008) form.
pkg_check_modules(TESSARY_IDN2 REQUIRED IMPORTED_TARGET libidn2)

# Every outside HTTPS request goes through libcurl (src/net only).
find_package(CURL REQUIRED)

# The optional error reports' outbox is a small SQLite database.
find_package(SQLite3 REQUIRED)

# Feedback reports: ZIP archives through libzip.
find_package(libzip REQUIRED)

# Completion notifications go through the freedesktop notification service.
pkg_check_modules(TESSARY_LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
# The desktop's choosers and clipboard (GTK 3) and its web view (WebKitGTK
# 4.1, which brings GStreamer: only what shows the web view links it).
pkg_check_modules(TESSARY_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(TESSARY_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

# The desktop window: GTK 3 with a WebKitGTK 4.1 web view, only in the
# window module of src/desktop/window/internal/; the program posts to its
# main loop through GLib.
pkg_check_modules(TESSARY_WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(TESSARY_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# The window tests close the window as a window manager would, through Xlib.
pkg_check_modules(TESSARY_X11 REQUIRED IMPORTED_TARGET x11)

# The local image models run on CPU libtorch. Debian's TorchConfig.cmake spends
# about 20 s probing Caffe2 at every configure; its libraries and headers sit in
# fixed places, so one imported target is declared here instead. Only the
# local networks' module of models/ (and the tests and benchmarks of the
# networks themselves) link it: no program loads it at start.
find_library(TESSARY_TORCH_LIBRARY torch REQUIRED)
find_library(TESSARY_TORCH_CPU_LIBRARY torch_cpu REQUIRED)
find_library(TESSARY_C10_LIBRARY c10 REQUIRED)
find_path(TESSARY_TORCH_API_INCLUDE torch/nn/module.h PATHS /usr/include/torch/csrc/api/include REQUIRED)
# libtorch binds many more of OpenBLAS's functions than OpenCV's core library
# calls (cmake/lazy_blas.cmake), so whatever links libtorch names OpenBLAS
# itself, where they are found.
find_library(TESSARY_BLAS_LINK_LIBRARY blas REQUIRED)
get_filename_component(_blas_folder ${TESSARY_BLAS_LINK_LIBRARY} DIRECTORY)
find_file(TESSARY_OPENBLAS_LIBRARY libopenblas.so.0 PATHS ${_blas_folder} NO_DEFAULT_PATH REQUIRED)
add_library(tessary_torch INTERFACE IMPORTED)
target_include_directories(tessary_torch SYSTEM INTERFACE ${TESSARY_TORCH_API_INCLUDE})
target_link_libraries(tessary_torch INTERFACE ${TESSARY_TORCH_LIBRARY} ${TESSARY_TORCH_CPU_LIBRARY} ${TESSARY_C10_LIBRARY}
                      -Wl,--push-state,--no-as-needed ${TESSARY_OPENBLAS_LIBRARY} -Wl,--pop-state)

# What only some work calls is loaded at its first call (lazy_library.cmake):
# the program's libraries link these in the place of the packages above, so a
# start maps none of their dependency trees. The libraries every start calls
# (ICU, FreeType, SQLite, OpenSSL, GLib) stay linked as they are; tests that
# call a package themselves link it directly.
find_library(TESSARY_FREETYPE_LIBRARY freetype REQUIRED)
pkg_check_modules(TESSARY_GOBJECT REQUIRED IMPORTED_TARGET gobject-2.0 glib-2.0)
pkg_check_modules(TESSARY_GIO REQUIRED IMPORTED_TARGET gio-2.0 gobject-2.0 glib-2.0)
tessary_lazy_library(tessary_lazy_curl OUTPUT_NAME libtessary_lazy_curl.so LIBRARIES libcurl.so.4
                     UNAVAILABLE "Outside requests cannot be made here"
                     INTERFACE tessary_curl_on_first_use HEADERS_OF CURL::libcurl)
tessary_lazy_library(tessary_lazy_heif OUTPUT_NAME libtessary_lazy_heif.so LIBRARIES libheif.so.1
                     UNAVAILABLE "HEIF images cannot be decoded or encoded here"
                     INTERFACE tessary_heif_on_first_use HEADERS_OF PkgConfig::TESSARY_HEIF)
tessary_lazy_library(tessary_lazy_tiff OUTPUT_NAME libtessary_lazy_tiff.so LIBRARIES libtiff.so.6
                     UNAVAILABLE "TIFF images cannot be decoded or encoded here"
                     INTERFACE tessary_tiff_on_first_use HEADERS_OF TIFF::TIFF)
tessary_lazy_library(tessary_lazy_gif OUTPUT_NAME libtessary_lazy_gif.so LIBRARIES libgif.so.7
                     UNAVAILABLE "GIF images cannot be decoded here"
                     INTERFACE tessary_gif_on_first_use HEADERS_OF GIF::GIF)
tessary_lazy_library(tessary_lazy_webp OUTPUT_NAME libtessary_lazy_webp.so
                     LIBRARIES libwebp.so.7 libwebpmux.so.3 libwebpdemux.so.2
                     UNAVAILABLE "WebP images cannot be decoded or encoded here"
                     INTERFACE tessary_webp_on_first_use HEADERS_OF PkgConfig::TESSARY_WEBP)
# Storyboard PDFs need cairo alone, compositor text HarfBuzz and FriBidi
# alone: each group is loaded by itself.
tessary_lazy_library(tessary_lazy_cairo OUTPUT_NAME libtessary_lazy_cairo.so LIBRARIES libcairo.so.2
                     UNAVAILABLE "Pages and text cannot be drawn here"
                     INTERFACE tessary_cairo_pdf_on_first_use HEADERS_OF PkgConfig::TESSARY_CAIRO_PDF)
tessary_lazy_library(tessary_lazy_shaping OUTPUT_NAME libtessary_lazy_shaping.so
                     LIBRARIES libharfbuzz.so.0 libfribidi.so.0 UNAVAILABLE "Text cannot be shaped here"
                     INTERFACE tessary_text_stack_on_first_use HEADERS_OF PkgConfig::TESSARY_TEXT_STACK
                     KEEP ${TESSARY_FREETYPE_LIBRARY})
tessary_lazy_library(tessary_lazy_pango OUTPUT_NAME libtessary_lazy_pango.so
                     LIBRARIES libpangocairo-1.0.so.0 libpangoft2-1.0.so.0 libpango-1.0.so.0 libfontconfig.so.1
                     UNAVAILABLE "Text cannot be laid out here"
                     INTERFACE tessary_pango_cairo_on_first_use HEADERS_OF PkgConfig::TESSARY_PANGOCAIRO
                     KEEP tessary_lazy_cairo tessary_lazy_shaping PkgConfig::TESSARY_GOBJECT ${TESSARY_FREETYPE_LIBRARY})
tessary_lazy_library(tessary_lazy_notify OUTPUT_NAME libtessary_lazy_notify.so LIBRARIES libnotify.so.4
                     UNAVAILABLE "Notifications cannot be shown here"
                     INTERFACE tessary_notify_on_first_use HEADERS_OF PkgConfig::TESSARY_LIBNOTIFY
                     KEEP PkgConfig::TESSARY_GIO)
tessary_lazy_library(tessary_lazy_secret OUTPUT_NAME libtessary_lazy_secret.so LIBRARIES libsecret-1.so.0
                     UNAVAILABLE "Secure storage cannot be reached here"
                     INTERFACE tessary_secret_on_first_use HEADERS_OF PkgConfig::TESSARY_LIBSECRET
                     KEEP PkgConfig::TESSARY_GIO)
tessary_lazy_library(tessary_lazy_zip OUTPUT_NAME libtessary_lazy_zip.so LIBRARIES libzip.so.4
                     UNAVAILABLE "ZIP archives cannot be read or written here"
                     INTERFACE tessary_zip_on_first_use HEADERS_OF libzip::zip)

if(TESSARY_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TESSARY_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
