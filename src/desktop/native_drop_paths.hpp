// native_drop_paths.hpp — the native paths of the files dropped on the web
// view, handed to the page's drop that carried them.
//
// A browser file object carries no path. The toolkit sees the same drop
// first: GTK's "drag-data-received" on the web view brings a "text/uri-list"
// of the dragged files as the pointer enters the view, and "drag-drop" says
// when the user let go. `NativeDropPaths` keeps the latest list, for 1 s from
// the drop (a drag may hover over the view for any time before it; a list
// whose drag never dropped counts from its arrival); when the page's trusted
// drop reaches the native side, its files are matched to that list by count
// and by names, in order, and each gets its native path under
// NATIVE_FILE_PATH_KEY (page_contract.hpp). WebKitGTK withholds file objects
// from a page's drop (its drop types are "text/uri-list" without files, its
// data empty): a drop without files takes the whole list, named by its final
// components. A list is matched at most once; a drop that does not match
// keeps no path, so the broker refuses it as a drop without native paths. At
// most one more path than a gesture may carry is kept.
//
// One mutex guards the kept list; `record_uri_list` runs on the GTK main
// thread, `attach_paths` on any.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tessary::desktop {

inline constexpr double DROP_MATCH_SECONDS = 1.0;

class NativeDropPaths {
 public:
  // `monotonic` in seconds; empty: the monotonic clock.
  explicit NativeDropPaths(std::function<double()> monotonic = {});

  void record_uri_list(std::string_view uri_list);
  // The user let go over the view: the kept list's second starts now.
  void mark_dropped();
  // The page's drop message ({type, isTrusted, altKey, dataTransfer: {files:
  // [{name, ...}]}}) with the native paths attached when it matches; an
  // empty file list gets one entry per kept path.
  core::Json attach_paths(const core::Json& message);

 private:
  std::function<double()> monotonic_;
  std::mutex lock_;
  std::vector<std::string> paths_;
  double recorded_at_ = 0.0;
};

// Feeds `paths` from the web view's drops; the widget holds a reference to
// it. Main thread only.
void connect_native_drop_paths(GtkWidget* web_view, std::shared_ptr<NativeDropPaths> paths);

}  // namespace tessary::desktop
